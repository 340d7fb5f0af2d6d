"""Checks that the code of the modules built for ARMv6 (the Raspberry Pi 1
and Zero: an ARM1176, ARMv6KZ with VFPv2) holds no instruction that core
lacks.  Run in an armhf root with its binutils: python3 armv6_code.py BUILD_DIR.

The modules are linked with the toolchain's start-up files (crti, crtbeginS,
crtendS) and static parts of the C library (pthread_atfork), which in an
ARMv7 root are ARMv7 code, Thumb-2 mostly; a system built for ARMv6 links
its own ARMv6 builds of them.  So only the functions that the project's own
objects define are checked, and the others are named.

Every instruction of those functions must be an ARM (not Thumb) instruction
that objdump decodes the same for ARMv6KZ as for the file's own
architecture (an ARMv7 instruction such as movw, ubfx or dmb decodes as
something else or as undefined there), and none of the few that objdump
still decodes for ARMv6KZ although they are newer: the ARMv8 acquire and
release loads and stores, CRC and crypto.  The floating-point instructions
must be VFPv2's: no NEON, no d16-d31, no immediate vmov or fixed-point vcvt
(VFPv3), no fused multiply-add (VFPv4), no half-precision conversion.

Prints one line per module; exits 1 with the offending instructions if any."""
import glob
import os
import re
import subprocess
import sys

MODULES = ["ext/recording/recording.*.so", "ext/export/export.*.so", "ext/qvsspi/qvsspi.*.so",
           "ext/qvs/_native.*.so"]
CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
NEWER = re.compile(r"(movw|movt|dmb|dsb|isb|sdiv|udiv|bfi|bfc|sbfx|ubfx|rbit|mls|pldw|sevl|hlt|lda\w*|stl\w*|"
                   r"crc32\w*|aes\w*|sha\w*)(%s)?$" % CONDITIONS)
VFP2 = {"vadd", "vsub", "vmul", "vnmul", "vdiv", "vmla", "vmls", "vnmla", "vnmls", "vneg", "vabs", "vsqrt", "vcmp",
        "vcmpe", "vcvt", "vcvtr", "vmov", "vldr", "vstr", "vldmia", "vldmdb", "vstmia", "vstmdb", "vpush", "vpop",
        "vmrs", "vmsr"}
VFP2_TYPES = {"f32", "f64", "s32", "u32", "32"}
NEON_REGISTER = re.compile(r"\b(q\d+|d(1[6-9]|2\d|3[01]))\b")
HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def run(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout


def own_symbols(build):
    """The names that the project's objects in BUILD define."""
    objects = [os.path.join(d, f) for d, _, files in os.walk(build) for f in files if f.endswith(".o")]
    if not objects:
        sys.exit("no object files in %s" % build)
    names = set()
    for line in run("nm", "--defined-only", *objects).splitlines():
        parts = line.split()
        if len(parts) == 3:
            names.add(parts[2])
    return names


def functions(so, *options):
    """[(function, [(address, raw, mnemonic, operands)])] of objdump -d."""
    found, current = [], None
    for line in run("objdump", "-d", *options, so).splitlines():
        header = HEADER.match(line)
        if header:
            current = (header.group(1), [])
            found.append(current)
            continue
        parts = line.split("\t")
        if current is None or len(parts) < 2 or not parts[0].strip().endswith(":"):
            continue
        mnemonic = parts[2].strip() if len(parts) > 2 else ""
        operands = parts[3].split("@")[0].strip() if len(parts) > 3 else ""
        current[1].append((parts[0].strip()[:-1], parts[1].strip(), mnemonic, operands))
    return found


def vfp_problem(mnemonic, operands):
    name, _, types = mnemonic.partition(".")
    if name not in VFP2 and not (name[-2:] in CONDITIONS.split("|") and name[:-2] in VFP2):
        return "not a VFPv2 instruction"
    if any(t not in VFP2_TYPES for t in types.split(".") if t):
        return "not a VFPv2 data type"
    if NEON_REGISTER.search(operands):
        return "a register VFPv2 lacks"
    if name.startswith(("vmov", "vcvt")) and "#" in operands:
        return "an immediate operand (VFPv3)"
    return None


def problems_of(instructions, armv6):
    problems = []
    for (address, raw, mnemonic, operands), (_, _, mnemonic6, operands6) in zip(instructions, armv6):
        text = "%s: %s %s %s" % (address, raw, mnemonic, operands)
        if mnemonic.startswith("."):
            continue  # a literal pool's data
        if not re.fullmatch(r"[0-9a-f]{8}", raw):
            problems.append(text + " (Thumb code)")
        elif (mnemonic, operands) != (mnemonic6, operands6):
            problems.append(text + " (for ARMv6KZ: %s %s)" % (mnemonic6, operands6))
        elif NEWER.match(mnemonic.split(".")[0]):
            problems.append(text + " (newer than ARMv6)")
        elif mnemonic.startswith("v"):
            why = vfp_problem(mnemonic, operands)
            if why:
                problems.append("%s (%s)" % (text, why))
    if len(instructions) != len(armv6):
        problems.append("objdump decoded %d instructions for the file's architecture, %d for ARMv6KZ"
                        % (len(instructions), len(armv6)))
    return problems


def main(build):
    own = own_symbols(build)
    failed = False
    for pattern in MODULES:
        found = glob.glob(os.path.join(build, pattern))
        if len(found) != 1:
            print("%s: %d files, not 1" % (pattern, len(found)))
            failed = True
            continue
        so = found[0]
        default, armv6 = functions(so), functions(so, "-m", "armv6kz")
        checked = instructions = 0
        others, plt, problems = set(), 0, []
        if [name for name, _ in default] != [name for name, _ in armv6]:
            problems.append("objdump found other functions when decoding for ARMv6KZ")
        for (name, code), (_, code6) in zip(default, armv6):
            if name not in own:
                if name.endswith("@plt") or name == ".plt":
                    plt += 1
                else:
                    others.add(name)
                continue
            checked += 1
            instructions += len(code)
            problems += ["%s %s" % (name, p) for p in problems_of(code, code6)]
        print("%s: %d instructions in %d functions of the project's objects%s; not checked: %d PLT entries and %s"
              % (os.path.basename(so), instructions, checked, ", all ARMv6KZ with VFPv2" if not problems else "",
                 plt, ", ".join(sorted(others)) or "nothing else"))
        if checked == 0:
            problems.append("no function of the project's objects found")
        for p in problems[:20]:
            print("  " + p)
        if len(problems) > 20:
            print("  ... %d more" % (len(problems) - 20))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
