#!/usr/bin/python3
"""Counts the arm64 instructions a program executes inside given functions,
under qemu-aarch64 (user mode).

  scripts/qemu_icount.py [--cpu max] --function REGEX [--loop-min N] \\
      -- out/arm64/qvex/qvex_unittests --gtest_filter=...

Debian's qemu-user ships no TCG plugins (no libinsn.so), so the count comes
from qemu's own logs, as its man page documents them: "-d in_asm" prints
each translation block once, when it is translated, and "-d exec,nochain"
prints the start address of every block each time it runs (nochain keeps
blocks from jumping to each other unlogged). Instructions executed at an
address = runs of the blocks that hold it. The program must be statically
linked and not position independent (the arm64 build is), so that log
addresses are the symbol table's.

Per matching function (demangled name searched with REGEX) it prints the
instructions executed, the full-width vector multiply-adds among them
(fmla/fmls .4s: one per 4 multiply-accumulates; .8h in half precision: one
per 8; the int8 sdot .4s: one per 16, and smmla: one per 32), and their
share: 1.0 would be one instruction per vector of multiply-accumulates, the
ideal of a kernel that only multiplies and adds. With --loop-min N the same figures follow for the
addresses executed at least N times (the loops, without per-call and
per-step code), and the hottest addresses with their instructions.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

TOOLS = "aarch64-linux-gnu-"
IN_ASM = re.compile(r"^0x([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)$")
EXEC = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")
# Full-width vector multiply-adds: 4 single-precision or 8 half lanes, or
# the 32-bit lanes of the int8 dot products and matrix multiplies.
FMA4 = re.compile(r"^(fml[as]\s+v\d+\.(4s|8h)|sdot\s+v\d+\.4s|smmla\s+v\d+\.4s)")


def functions(program, pattern):
    """(start, end, name) of the defined functions matching |pattern|."""
    out = subprocess.run([TOOLS + "nm", "-C", "-S", "--defined-only", program],
                         check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 4 and parts[2] in "tTwW" and re.search(pattern, parts[3]):
            start, size = int(parts[0], 16), int(parts[1], 16)
            if size:
                found.append((start, start + size, parts[3]))
    return found


def run_logged(cpu, command):
    """Per address, how often it ran, and its instruction text."""
    # The log goes through a pipe, read as qemu writes it: a layer of
    # realistic size logs gigabytes of executed blocks.
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "qemu.log")
        os.mkfifo(log)
        run = subprocess.Popen(["qemu-aarch64", "-cpu", cpu, "-d", "in_asm,exec,nochain",
                                "-D", log] + command)
        blocks = {}  # block start -> addresses of its instructions
        text = {}
        block_runs = collections.Counter()
        current = None
        with open(log, errors="replace") as f:
            for line in f:
                m = IN_ASM.match(line)
                if m:
                    pc = int(m.group(1), 16)
                    text[pc] = named(int(m.group(2), 16), m.group(3).strip())
                    if current is None:
                        current = pc
                        blocks[current] = []
                    blocks[current].append(pc)
                    continue
                if line.startswith("IN:") or not line.strip():
                    current = None
                    continue
                m = EXEC.match(line)
                if m:
                    block_runs[int(m.group(1), 16)] += 1
        if run.wait() != 0:
            sys.exit(f"{command[0]} exited with {run.returncode}")
    runs = collections.Counter()
    for start, n in block_runs.items():
        for pc in blocks.get(start, ()):
            runs[pc] += n
    return runs, text


def named(word, text):
    """qemu's disassembler prints half-precision vector multiply-adds and
    the int8 dot products and matrix multiplies as raw bytes: name the
    full-width ones from their encoding."""
    if text.startswith(".byte"):
        # SDOT (vector), Q = 1: 0 1 0 01110 10 0 Rm 100101 Rn Rd.
        if word & 0xFFE0FC00 == 0x4E809400:
            return "sdot v%d.4s (vector)" % (word & 31)
        # SDOT (by element), Q = 1: 0 1 0 01111 10 L M Rm 1110 H 0 Rn Rd.
        if word & 0xFFC0F400 == 0x4F80E000:
            return "sdot v%d.4s (by element)" % (word & 31)
        # SMMLA: 0 1 0 01110 10 0 Rm 101001 Rn Rd.
        if word & 0xFFE0FC00 == 0x4E80A400:
            return "smmla v%d.4s" % (word & 31)
        # FMLA/FMLS (vector), Q = 1, half: 0 1 0 01110 S 1 0 Rm 000011 Rn Rd.
        if word & 0xFF60FC00 == 0x4E400C00:
            return "fml%s v%d.8h (half vector)" % ("s" if word & 0x800000 else "a", word & 31)
        # FMLA/FMLS (by element), Q = 1, half: 0 1 0 01111 00 L M Rm 0 S 01 H 0.
        if word & 0xFFC0B400 == 0x4F001000:
            return "fml%s v%d.8h (half by element)" % ("s" if word & 0x4000 else "a", word & 31)
    return text


def summary(label, pcs, runs, text):
    total = sum(runs[pc] for pc in pcs)
    fma = sum(runs[pc] for pc in pcs if FMA4.match(text.get(pc, "")))
    share = fma / total if total else 0.0
    print(f"  {label}: {total} instructions, {fma} full-width multiply-adds, "
          f"{share:.3f} multiply-adds per instruction")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cpu", default="max", help="qemu -cpu model (default max)")
    p.add_argument("--function", required=True, help="regex on demangled names")
    p.add_argument("--loop-min", type=int, default=0,
                   help="also report addresses executed at least this often")
    p.add_argument("--hot", type=int, default=0, help="list this many hottest addresses")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        p.error("no program given")
    found = functions(command[0], a.function)
    if not found:
        sys.exit(f"no function matches {a.function!r} in {command[0]}")
    runs, text = run_logged(a.cpu, command)
    for start, end, name in found:
        pcs = [pc for pc in runs if start <= pc < end]
        print(f"{name} [{start:#x}, {end:#x}) under -cpu {a.cpu}")
        summary("function", pcs, runs, text)
        if a.loop_min:
            summary(f"run >= {a.loop_min} times", [pc for pc in pcs if runs[pc] >= a.loop_min],
                    runs, text)
        for pc in sorted(pcs, key=lambda q: -runs[q])[:a.hot]:
            print(f"    {pc:#x} {runs[pc]:>10}  {text.get(pc, '?')}")


if __name__ == "__main__":
    main()
