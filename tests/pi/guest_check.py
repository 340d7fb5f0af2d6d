"""The qvsspi module built with the character-device backend, in an emulated
Raspberry Pi 2 or Pi 3 against the kernel's own GPIO driver
(pinctrl-bcm2835); run by the initramfs's /init (scripts/pi.sh makes it) as
guest_check.py BOARD.

First the board: its model, the kernel's machine (a 64-bit kernel on the Pi
3), and that this interpreter and the module are 32-bit ARM code (so that on
the Pi 3 every GPIO call goes through the kernel's 32-bit compatibility
layer), and the GPIO chips the board has: on the Pi 3 the firmware's
expander beside the pin controller, which the module must pass over.

A worker process (qvsspi_worker.py) makes the calls, one step at a time,
under strace; between the steps this process reads the kernel's view of the
lines from outside the worker: debugfs (`gpio`, `pinctrl/*/pins`) for
consumer, direction and level, and the v2 line info for direction and bias.
Afterwards the trace shows that every GPIO call of every step went through
the line-request interface v2 to the chip labelled pinctrl-bcm2835 and was
accepted, and that set_cs and the transfers drove exactly their pin
sequences.  Where the board has more than one chip, the module must take
the pin controller by its label also when another chip comes first in
number order.  Last, a line held by another consumer must make the call
that configures it fail with a clear error.

Nothing here depends on timing: each step is a request and its reply.
Prints one line per check and a summary; exits non-zero if a check failed."""
import ctypes
import errno
import glob
import json
import os
import re
import struct
import subprocess
import sys

import gpio_v2

LABEL = "pinctrl-bcm2835"
EXPANDER = "raspberrypi-exp-gpio"
# What each board shows: its device tree's model, the kernel's machine and
# the labels of its GPIO chips in number order.
BOARDS = {
    "raspi2b": ("Raspberry Pi 2 Model B", "armv7l", [LABEL]),
    "raspi3b": ("Raspberry Pi 3 Model B", "aarch64", [LABEL, EXPANDER]),
}
# The bus by header pin, and the SoC line behind each pin.
CLK, MOSI, MISO, CS0, CS1 = 23, 19, 21, 24, 26
LINE = {CLK: 11, MOSI: 10, MISO: 9, CS0: 8, CS1: 7}
PIN = {line: pin for pin, line in LINE.items()}
TRACE = "/tmp/qvsspi.trace"
HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = [sys.executable, os.path.join(HERE, "qvsspi_worker.py")]


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def report(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)), flush=True)
        else:
            self.passed += 1
            print("ok   %s" % name, flush=True)


class Worker:
    def __init__(self, command):
        self.proc = subprocess.Popen(command, cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True)
        self.steps = 0

    def call(self, expression, bind=None):
        """The worker's reply to one call: {"result": ...} or {"error": ...}."""
        self.steps += 1
        self.proc.stdin.write(json.dumps({"step": self.steps, "call": expression, "bind": bind}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        prefix = "step %d " % self.steps
        if not line.startswith(prefix):
            return {"error": "the worker ended", "message": line.strip()}
        return json.loads(line[len(prefix):])

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


# --- the kernel's view of the lines ----------------------------------------

def debugfs_gpio():
    """base, {offset: (consumer, direction, level)} of the requested lines
    of our chip in /sys/kernel/debug/gpio."""
    base, lines, ours = None, {}, False
    with open("/sys/kernel/debug/gpio") as f:
        for text in f:
            header = re.match(r"gpiochip\d+: GPIOs (\d+)-\d+, .*, (\S+):$", text.strip())
            if header:
                ours = header.group(2) == LABEL
                if ours:
                    base = int(header.group(1))
                continue
            line = re.match(r"\s*gpio-(\d+) \(([^|)]*)\|([^)]*)\) (out|in)\s+(hi|lo|\?)", text)
            if ours and line:
                lines[int(line.group(1)) - base] = (line.group(3).strip(), line.group(4), line.group(5))
    return base, lines


def debugfs_pins():
    """{pin: (function, level)} from the pin controller's debugfs `pins`."""
    pins = {}
    for path in glob.glob("/sys/kernel/debug/pinctrl/*bcm2835*/pins"):
        with open(path) as f:
            for text in f:
                m = re.match(r"pin (\d+) \(\w+\).* function (\S+) in (hi|lo);", text)
                if m:
                    pins[int(m.group(1))] = (m.group(2), m.group(3))
    return pins


def info_text(flags, consumer):
    direction = "output" if flags & gpio_v2.FLAG_OUTPUT else "input" if flags & gpio_v2.FLAG_INPUT else "?"
    bias = {gpio_v2.FLAG_BIAS_PULL_UP: " pull-up", gpio_v2.FLAG_BIAS_PULL_DOWN: " pull-down",
            gpio_v2.FLAG_BIAS_DISABLED: " bias-disabled", 0: ""}.get(flags & gpio_v2.BIAS_FLAGS, " bias?")
    return "%s %s%s%s" % (consumer, direction, bias, " active-low" if flags & gpio_v2.FLAG_ACTIVE_LOW else "")


def view_problems(chip_fd, expected):
    """What the kernel shows otherwise than `expected`, {line: level} with
    None for an input: every line held by qvsspi, with its direction, the
    level of an output (inputs are not wired here), no bias on an output
    and none enabled on an input."""
    _, gpio = debugfs_gpio()
    pins = debugfs_pins()
    problems = []
    held = sorted(line for line, (consumer, _, _) in gpio.items() if consumer == "qvsspi")
    if held != sorted(expected):
        problems.append("lines held by qvsspi: %s, not %s" % (held, sorted(expected)))
    for line, level in sorted(expected.items()):
        consumer, direction, seen = gpio.get(line, ("", "", ""))
        function, pin_level = pins.get(line, ("", ""))
        flags, info_consumer = gpio_v2.line_info(chip_fd, line)
        if level is None:
            want = ("qvsspi in", "gpio_in", "qvsspi input bias-disabled")
            got = (consumer + " " + direction, function, info_text(flags, info_consumer))
        else:
            hi_lo = "hi" if level else "lo"
            want = ("qvsspi out " + hi_lo, "gpio_out " + hi_lo, "qvsspi output")
            got = (" ".join((consumer, direction, seen)), function + " " + pin_level, info_text(flags, info_consumer))
        if got != want:
            problems.append("line %d (header pin %d): gpio/pins/line info show %r, not %r"
                            % (line, PIN[line], got, want))
    return problems


# --- the trace of the worker ------------------------------------------------

IOCTL = re.compile(r"ioctl\((\d+), (\w+), (.*)\) += (-?\d+)(.*)$")
STEP = re.compile(r'write\(1, "step (\d+) ')
V2_LINE_CALLS = {"GPIO_V2_LINE_SET_VALUES_IOCTL": "set", "GPIO_V2_LINE_GET_VALUES_IOCTL": "get",
                 "GPIO_V2_LINE_SET_CONFIG_IOCTL": "config"}


def traced_steps(path):
    """{step: ([pin operation], [problem])} from the worker's trace: each GPIO
    call as ("chip", label) for a chip's info, ("request", line, chip label,
    initial level or None for an input), ("set", line, level), ("get", line)
    or ("config", line)."""
    steps, ops, problems = {}, [], []
    chips, lines = {}, {}  # descriptor -> chip label / requested line
    with open(path) as f:
        for text in f:
            step = STEP.match(text)
            if step:
                steps[int(step.group(1))] = (ops, problems)
                ops, problems = [], []
                continue
            m = IOCTL.match(text)
            if not m:
                continue
            fd, name, args, result, rest = int(m.group(1)), m.group(2), m.group(3), int(m.group(4)), m.group(5)
            if not (name.startswith("GPIO") or fd in lines):
                continue  # the interpreter's own ioctls on its streams
            if result != 0:
                problems.append("%s on line %s refused:%s" % (name, lines.get(fd, "?"), rest))
            if name == "GPIO_GET_CHIPINFO_IOCTL":
                label = re.search(r'label="([^"]*)"', args)
                chips[fd] = label.group(1) if label else "?"
                ops.append(("chip", chips[fd]))
            elif name == "GPIO_V2_GET_LINE_IOCTL":
                offsets = re.search(r"offsets=\[([^]]*)\]", args)
                line = offsets.group(1) if offsets else "?"
                line = int(line) if line.isdigit() else line
                new_fd = re.search(r"=> \{fd=(\d+)\}", args)
                if new_fd:
                    lines[int(new_fd.group(1))] = line
                    chips.pop(int(new_fd.group(1)), None)  # a chip's closed descriptor, taken again
                level = None
                if "GPIO_V2_LINE_FLAG_OUTPUT" in args:
                    values = re.search(r"values=(0x[0-9a-f]+|\d+)", args)
                    level = int(values.group(1), 0) & 1 if values else "?"
                ops.append(("request", line, chips.get(fd, "?"), level))
            elif name == "GPIO_V2_GET_LINEINFO_IOCTL" and fd in chips:
                pass  # the set-up's probe for the v2 interface, on the chip
            elif name in V2_LINE_CALLS and fd in lines:
                op = (V2_LINE_CALLS[name], lines[fd])
                if name == "GPIO_V2_LINE_SET_VALUES_IOCTL":
                    bits = re.search(r"bits=(0x[0-9a-f]+|\d+)", args)
                    op += (int(bits.group(1), 0) & 1 if bits else "?",)
                ops.append(op)
            else:
                problems.append("%s on descriptor %d is not a call of the v2 line interface" % (name, fd))
    return steps


def bit_sequence(data, exchange, idle):
    """The pin operations of a transfer with clock phase 0."""
    active = 1 - idle
    ops = [("set", LINE[CLK], idle)]
    for byte in data:
        for bit in range(7, -1, -1):
            ops += [("set", LINE[MOSI], byte >> bit & 1), ("set", LINE[CLK], active)]
            if exchange:
                ops.append(("get", LINE[MISO]))
            ops.append(("set", LINE[CLK], idle))
    ops.append(("set", LINE[CLK], idle))
    return ops


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return "operation %d is %r, not %r" % (i, g, w)
    return "%d operations, not %d" % (len(got), len(want))


# --- the board -----------------------------------------------------------------

def elf_kind(path):
    """(bits, machine) of the ELF file at `path`."""
    with open(path, "rb") as f:
        head = f.read(20)
    machine = struct.unpack("<H", head[18:20])[0]  # little-endian, as every file here
    return {1: 32, 2: 64}.get(head[4], "?"), {40: "ARM", 183: "AArch64"}.get(machine, machine)


def board_problems(board):
    """What shows another board, kernel or process than BOARDS says, with a
    32-bit ARM interpreter and module."""
    model, machine, _ = BOARDS[board]
    problems = []
    with open("/proc/device-tree/model", "rb") as f:
        seen = f.read().rstrip(b"\0").decode()
    if seen != model:
        problems.append("the model is %r, not %r" % (seen, model))
    if os.uname().machine != machine:
        problems.append("the kernel's machine is %s, not %s" % (os.uname().machine, machine))
    sizes = (ctypes.sizeof(ctypes.c_long), struct.calcsize("l"), ctypes.sizeof(ctypes.c_void_p))
    if sizes != (4, 4, 4):
        problems.append("sizeof(long), struct's long and sizeof(void *) are %s, not 4" % (sizes,))
    modules = glob.glob(os.path.join(HERE, "qvsspi*.so"))
    if len(modules) != 1:
        problems.append("%d qvsspi modules beside the check" % len(modules))
    for path in [os.path.realpath(sys.executable)] + modules:
        if elf_kind(path) != (32, "ARM"):
            problems.append("%s is %s-bit %s code" % ((path,) + elf_kind(path)))
    return problems


def gpio_chips():
    """[(path, label, lines)] of the chip devices, in number order."""
    paths = sorted(glob.glob("/dev/gpiochip*"), key=lambda path: int(path[len("/dev/gpiochip"):]))
    return [(path,) + gpio_v2.chip_info(path) for path in paths]


def expander_read(path):
    """What a read of the expander's line 7 (PWR_LOW_N, an input on the real
    board) gives: its level, or the error."""
    fd = gpio_v2.open_chip(path)
    try:
        return "reads %d" % gpio_v2.read_input(fd, 7, "pi-check")
    except OSError as e:
        return "refuses a read (%s)" % errno.errorcode.get(e.errno, e.errno)
    finally:
        os.close(fd)


def reordered_problems(chips, ours):
    """With the pin controller's device node renamed so that the other chips
    come first in number order (the kernel knows a chip by its device
    number, not the node's name), a new Qvsspi must still take the chip
    labelled so: what shows otherwise."""
    moved = "/dev/gpiochip%d" % (max(int(path[len("/dev/gpiochip"):]) for path, _, _ in chips) + 8)
    os.rename(ours, moved)
    try:
        worker = Worker(WORKER)
        reply = worker.call("Qvsspi(%d, %d, %d, (%d, %d))" % (CLK, MOSI, MISO, CS0, CS1), "bus")
        _, gpio = debugfs_gpio()
        status = worker.close()
    finally:
        os.rename(moved, ours)
    held = sorted(line for line, (consumer, _, _) in gpio.items() if consumer == "qvsspi")
    problems = [] if reply == {"result": None} else ["the call gave %r" % reply]
    if held != sorted(LINE.values()):
        problems.append("lines of %s held by qvsspi: %s, not %s" % (LABEL, held, sorted(LINE.values())))
    if status:
        problems.append("the worker's exit status is %d" % status)
    return moved, problems


# --- the run -----------------------------------------------------------------

def main(board):
    checks = Checks()
    if board not in BOARDS:
        checks.report("the board %r is one of %s" % (board, sorted(BOARDS)), ["unknown board"])
        return checks
    checks.report("a 32-bit ARM process (sizeof(long) 4, the interpreter and the module ELF32 ARM) under the %s "
                  "kernel of a %s" % (os.uname().machine, BOARDS[board][0]), board_problems(board))
    chips = gpio_chips()
    labels = [label for _, label, _ in chips]
    described = []
    for path, label, lines in chips:
        text = "%s %s (%d lines" % (os.path.basename(path), label, lines)
        if label == EXPANDER:
            text += ", line 7 %s" % expander_read(path)
        described.append(text + ")")
    checks.report("the GPIO chips: %s" % ", ".join(described),
                  [] if labels == BOARDS[board][2] else ["the labels are %s, not %s" % (labels, BOARDS[board][2])])
    ours = [path for path, label, _ in chips if label == LABEL]
    if len(ours) != 1:
        return checks
    chip_fd = gpio_v2.open_chip(ours[0])

    # Each step: the call, its result, the levels it leaves (line: level,
    # None for an input), and the pin operations it must make (None: any,
    # as long as each goes through the v2 interface and is accepted).
    idle = {LINE[CLK]: 1, LINE[MOSI]: 0, LINE[MISO]: None, LINE[CS0]: 1, LINE[CS1]: 1}
    steps = [
        ("Qvsspi(%d, %d, %d, (%d, %d), cpol=True)" % (CLK, MOSI, MISO, CS0, CS1), "bus", None, idle, None),
        ("bus.set_cs(%d, False)" % CS0, None, None, {LINE[CS0]: 0}, [("set", LINE[CS0], 0)]),
        ("bus.send_byte_exchange(b'\\xf0\\x0e')", None, [0, 0], {LINE[MOSI]: 0},
         bit_sequence(b"\xf0\x0e", True, idle=1)),
        ("bus.send_byte_transmit(b'\\xa5')", None, None, {LINE[MOSI]: 1}, bit_sequence(b"\xa5", False, idle=1)),
        ("bus.set_cs(%d, False)" % CS1, None, None, {LINE[CS1]: 0}, [("set", LINE[CS1], 0)]),
        ("bus.reset()", None, None, idle, None),
    ]
    worker = Worker(["strace", "-qq", "-s", "256", "-e", "trace=ioctl,write", "-e", "signal=none", "-o", TRACE]
                    + WORKER)
    levels = {}
    for call, bind, result, changes, _ in steps:
        reply = worker.call(call, bind)
        levels.update(changes)
        problems = [] if reply == {"result": result} else ["the call gave %r" % reply]
        checks.report("%s: the kernel shows the lines as driven" % call,
                      problems + view_problems(chip_fd, levels))
        if "error" in reply:
            break
    status = worker.close()
    _, gpio = debugfs_gpio()
    still = sorted(line for line, (consumer, _, _) in gpio.items() if consumer == "qvsspi")
    checks.report("the worker ends and its lines are free",
                  (["exit status %d" % status] if status else []) + (["still held: %s" % still] if still else []))

    traced = traced_steps(TRACE)
    setup = traced.get(1, ([], []))[0]
    asked = [op[1] for op in setup if op[0] == "chip"]
    taken = sorted(set(op[2] for op in setup if op[0] == "request"))
    problems = [] if asked == labels else ["labels asked: %s, not every chip's %s" % (asked, labels)]
    if taken != [LABEL]:
        problems.append("lines requested on %s" % taken)
    checks.report("%s: took %s by label, having asked the label of each chip (%s)"
                  % (steps[0][0], LABEL, ", ".join(asked)), problems)
    for number, (call, _, _, _, want) in enumerate(steps, 1):
        ops, problems = traced.get(number, ([], ["not in the trace"]))
        requests = [op for op in ops if op[0] == "request"]
        if number == 1:
            # Every line of the chip labelled so, each output requested at
            # its idle level, so that nothing is selected or clocked for a
            # moment at the start.
            got = sorted((line, label, level) for _, line, label, level in requests)
            if got != sorted((line, LABEL, level) for line, level in idle.items()):
                problems.append("line requests %s" % got)
        elif requests:
            problems.append("lines requested again: %s" % requests)
        if want is not None and ops != want:
            problems.append(first_difference(ops, want))
        if not ops:
            problems.append("no GPIO call")
        checks.report("%s: every pin operation through the v2 interface, accepted" % call, problems)

    if len(chips) > 1:
        moved, problems = reordered_problems(chips, ours[0])
        checks.report("with %s's node renamed %s, after the other chips in number order, Qvsspi takes %s again"
                      % (LABEL, os.path.basename(moved), LABEL), problems)

    # A line held by another consumer (this process) is refused to the
    # call that configures it, with the reason.
    holder = gpio_v2.request_output(chip_fd, LINE[CS0], "pi-check", 1)
    worker = Worker(WORKER)
    reply = worker.call("Qvsspi(%d, %d, %d, (%d, %d))" % (CLK, MOSI, MISO, CS0, CS1), "bus")
    worker.close()
    problems = []
    if not reply.get("oserror") or reply.get("errno") != errno.EBUSY or "header pin" not in reply.get("message", ""):
        problems.append("expected OSError with errno EBUSY naming the header pin, got %r" % reply)
    flags, consumer = gpio_v2.line_info(chip_fd, LINE[CS0])
    if consumer != "pi-check":
        problems.append("line %d is now held by %r" % (LINE[CS0], consumer))
    checks.report("a line held by another consumer (header pin %d) is refused with a clear error" % CS0, problems)
    os.close(holder)
    os.close(chip_fd)
    return checks


if __name__ == "__main__":
    result = main(sys.argv[1] if len(sys.argv) > 1 else "")
    print("checks: %d passed, %d failed" % (result.passed, result.failed), flush=True)
    sys.exit(1 if result.failed else 0)
