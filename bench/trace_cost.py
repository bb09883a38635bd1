#!/usr/bin/env python3
"""Counts what ran between bench_mark's calls in a qemu exec trace of one
instruction a block, and estimates its cycles from the core's table.

Usage: trace_cost.py CORE DISASSEMBLY TRACE, where CORE is m0, m3 or m4,
DISASSEMBLY is `arm-none-eabi-objdump -d` of the program and TRACE qemu's
`-d exec,nochain` log under -singlestep (or one-insn-per-tb). Prints, for
each stretch between two calls, its number, the instructions executed and
the estimated cycles. The instruction count is exact; the cycles are the
estimate of the tables below, where a taken branch is told from the next
address executed.

The tables are those of the technical reference manuals' instruction
summaries: the Cortex-M0's (ARM DDI 0432C, table 3-1) and the Cortex-M3's
and M4's (ARM DDI 0337I, table 18-1; ARM DDI 0439B, table 3-1). Where a
manual gives a range, the estimate takes: for the M3 and M4 a pipeline
refill P of 2 cycles (the manuals give 1 to 3), no credit for neighbouring
loads that pipeline (each single load or store costs 2), the slowest
divide (12) and, on the M3, the slowest long multiply (5); for the M0 the
single-cycle multiplier."""
import re
import sys

REFILL = 2
LINE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{4})(?: ([0-9a-f]{4}))?\s+(\S+)\s*(.*)$")
TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def registers(operands):
    listed = re.search(r"\{([^}]*)\}", operands)
    if not listed:
        return 0, False
    names = [name.strip() for name in listed.group(1).split(",")]
    count = 0
    for name in names:
        if "-" in name:
            first, last = name.split("-")
            count += int(last.lstrip("r")) - int(first.lstrip("r")) + 1
        else:
            count += 1
    return count, "pc" in names


def base(mnemonic):
    """The mnemonic without its width, condition or flag-setting suffix."""
    name = mnemonic.split(".")[0]
    for known in ("push", "pop", "ldmia", "ldmdb", "ldm", "stmia", "stmdb", "stm", "ldrd", "strd", "ldrex",
                  "strex", "ldr", "str", "cbz", "cbnz", "bl", "blx", "bx", "tbb", "tbh", "umull", "smull",
                  "umlal", "smlal", "udiv", "sdiv", "mul", "mla", "mls"):
        if name == known or (name.startswith(known) and known in ("ldr", "str") and len(name) <= len(known) + 4):
            return known
    if name == "b" or (name.startswith("b") and len(name) == 3 and name[1:] in CONDITIONS):
        return "b"
    return name


CONDITIONS = {"eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"}


def cycles_m0(kind, operands, taken):
    count, with_pc = registers(operands)
    if kind in ("ldr", "str", "ldrex", "strex"):
        return 2
    if kind in ("push", "stm", "stmia", "ldm", "ldmia"):
        return 1 + count
    if kind == "pop":
        return 4 + count if with_pc else 1 + count
    if kind == "b":
        return 3 if taken else 1
    if kind == "bl":
        return 4
    if kind in ("bx", "blx"):
        return 3
    if taken:  # a move or add to the pc
        return 3
    return 1


def cycles_m3(kind, operands, taken, core):
    count, with_pc = registers(operands)
    if kind in ("ldr", "str", "ldrex", "strex"):
        return 2 + (REFILL if operands.startswith("pc") else 0)
    if kind in ("ldrd", "strd"):
        return 3
    if kind in ("push", "stm", "stmia", "stmdb", "ldm", "ldmia", "ldmdb", "pop"):
        return 1 + count + (REFILL if with_pc else 0)
    if kind in ("b", "cbz", "cbnz"):
        return 1 + REFILL if taken else 1
    if kind in ("bl", "bx", "blx"):
        return 1 + REFILL
    if kind in ("tbb", "tbh"):
        return 2 + REFILL
    if kind in ("mla", "mls"):
        return 2
    if kind in ("umull", "smull", "umlal", "smlal"):
        return 5 if core == "m3" else 1
    if kind in ("udiv", "sdiv"):
        return 12
    if taken:  # a move or add to the pc
        return 1 + REFILL
    return 1


def main():
    core, disassembly, trace = sys.argv[1:4]
    instructions = {}
    mark = None
    mark_end = None
    for line in open(disassembly):
        header = re.match(r"^([0-9a-f]+) <(\w+)>:", line)
        if header:
            if header.group(2) == "bench_mark":
                mark = int(header.group(1), 16)
            elif mark is not None and mark_end is None:
                mark_end = int(header.group(1), 16)
            continue
        found = LINE.match(line)
        if found:
            address = int(found.group(1), 16)
            size = 4 if found.group(3) else 2
            instructions[address] = (size, base(found.group(4)), found.group(5))
    if mark is None:
        sys.exit("no bench_mark in the disassembly")
    stretch = 0
    counts = {}
    previous = None

    def account(pc, next_pc):
        size, kind, operands = instructions[pc]
        taken = next_pc is not None and next_pc != pc + size
        if core == "m0":
            spent = cycles_m0(kind, operands, taken)
        else:
            spent = cycles_m3(kind, operands, taken, core)
        total = counts.setdefault(stretch, [0, 0])
        total[0] += 1
        total[1] += spent

    for line in open(trace):
        found = TRACE.match(line)
        if not found:
            continue
        pc = int(found.group(1), 16)
        if previous is not None and stretch > 0 and not (mark <= previous < mark_end):
            account(previous, pc)
        if pc == mark:
            stretch += 1
        previous = pc
    for number in sorted(counts):
        if 0 < number < stretch:
            print(number, counts[number][0], counts[number][1])


main()
