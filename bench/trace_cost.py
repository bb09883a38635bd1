#!/usr/bin/env python3
"""Counts what ran between bench_mark's calls in a qemu exec trace of one
instruction a block, and estimates its cycles from the core's table.

Usage: trace_cost.py CORE DISASSEMBLY TRACE, where CORE is m0, m3 or m4,
DISASSEMBLY is `arm-none-eabi-objdump -d` of the program and TRACE qemu's
`-d exec,nochain` log under -singlestep (or one-insn-per-tb). Prints, for
each stretch between two calls, its number, the instructions executed, the
estimated cycles and the bytes of the instructions executed (what a core
fetches, for an estimate of flash wait states). The instruction count is exact; the cycles are the
estimate of the tables below, where a taken branch is told from the next
address executed.

The tables are those of the technical reference manuals' instruction
summaries: the Cortex-M0's (ARM DDI 0432C, table 3-1) and the Cortex-M3's
and M4's (ARM DDI 0337I, table 18-1 and its load/store timings; ARM DDI
0439B, table 3-1 and its section 3.3.2). LDM, STM, PUSH and POP cost 1
and a cycle for each register of the list (the base register is not one
of them; sl, fp, ip and lr are), and a refill more on the M3 and M4 when
the list holds the pc. On the M3 and M4 a single load or store right after
a single load costs 1 rather than 2, its address phase under the load's
data phase, unless its address uses a register the load wrote; nothing
pipelines after a store, nor with a double load or store (LDRD, STRD: 3)
or a load or store multiple. Where a manual gives a range, the estimate
takes: for the M3 and M4 a pipeline refill P of 2 cycles (the manuals give
1 to 3), the slowest divide (12) and, on the M3, the slowest long multiply
(5); for the M0 the single-cycle multiplier, and no pipelining of loads."""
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


def single_transfer(kind, operands):
    """For a single load or store, the registers it writes and those its
    address reads; None for any other instruction."""
    if kind not in ("ldr", "str"):
        return None
    address = re.search(r"\[([^\]]*)\](!?)(,\s*#)?", operands)
    if not address:
        return None
    reads = {name.strip() for name in address.group(1).split(",") if not name.strip().startswith(("#", "lsl"))}
    writes = set()
    if kind == "ldr":
        writes.add(operands.split(",")[0].strip())
    if address.group(2) or address.group(3):  # written back
        writes |= {address.group(1).split(",")[0].strip()}
    return writes, reads


def cycles_m3(kind, operands, taken, core, previous):
    count, with_pc = registers(operands)
    if kind in ("ldr", "str"):
        if operands.startswith("pc"):
            return 2 + REFILL
        before, now = single_transfer(*previous), single_transfer(kind, operands)
        if previous[0] == "ldr" and before and now and not before[0] & now[1]:
            return 1
        return 2
    if kind in ("ldrex", "strex"):
        return 2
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
    executed_before = ("", "")

    def account(pc, next_pc):
        nonlocal executed_before
        size, kind, operands = instructions[pc]
        taken = next_pc is not None and next_pc != pc + size
        if core == "m0":
            spent = cycles_m0(kind, operands, taken)
        else:
            spent = cycles_m3(kind, operands, taken, core, executed_before)
        executed_before = (kind, operands)
        total = counts.setdefault(stretch, [0, 0, 0])
        total[0] += 1
        total[1] += spent
        total[2] += size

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
            print(number, *counts[number])


if __name__ == "__main__":
    main()
