"""The qvsspi module built with the character-device backend, in an emulated
Raspberry Pi 2 against the kernel's own GPIO driver (pinctrl-bcm2835); run
by the initramfs's /init (scripts/pi.sh makes it).

A worker process (qvsspi_worker.py) makes the calls, one step at a time,
under strace; between the steps this process reads the kernel's view of the
lines from outside the worker: debugfs (`gpio`, `pinctrl/*/pins`) for
consumer, direction and level, and the v2 line info for direction and bias.
Afterwards the trace shows that every GPIO call of every step went through
the line-request interface v2 to the chip labelled pinctrl-bcm2835 and was
accepted, and that set_cs and the transfers drove exactly their pin
sequences.  Last, a line held by another consumer must make the call that
configures it fail with a clear error.

Nothing here depends on timing: each step is a request and its reply.
Prints one line per check and a summary; exits non-zero if a check failed."""
import errno
import glob
import json
import os
import re
import subprocess
import sys

import gpio_v2

LABEL = "pinctrl-bcm2835"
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
    call as ("request", line, chip label, initial level or None for an
    input), ("set", line, level), ("get", line) or ("config", line)."""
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
            elif name == "GPIO_V2_GET_LINE_IOCTL":
                offsets = re.search(r"offsets=\[([^]]*)\]", args)
                line = offsets.group(1) if offsets else "?"
                line = int(line) if line.isdigit() else line
                new_fd = re.search(r"=> \{fd=(\d+)\}", args)
                if new_fd:
                    lines[int(new_fd.group(1))] = line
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


# --- the run -----------------------------------------------------------------

def main():
    checks = Checks()
    chips = {path: gpio_v2.chip_label(path) for path in sorted(glob.glob("/dev/gpiochip*"))}
    ours = [path for path, label in chips.items() if label == LABEL]
    checks.report("the chip labelled %s is there (chips: %s)" % (LABEL, chips),
                  [] if len(ours) == 1 else ["%d such chips" % len(ours)])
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
    result = main()
    print("checks: %d passed, %d failed" % (result.passed, result.failed), flush=True)
    sys.exit(1 if result.failed else 0)
