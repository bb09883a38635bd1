#!/usr/bin/env python3
"""The cycle table of bench/trace_cost.py against the cores' manuals (the
Cortex-M0's ARM DDI 0432C table 3-1, the M3's DDI 0337I table 18-1 and its
load/store timings, the M4's DDI 0439B table 3-1 and section 3.3.2): each
row is a line of arm-none-eabi-objdump, the instruction executed before it
and the cycles the manual gives, with a pipeline refill of 2. Takes the
repository root; exits 1 when a row is charged otherwise."""
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import trace_cost  # noqa: E402

# core, the line, the line executed before it ("" for none of note), taken,
# cycles.
ROWS = [
    # LDM and PUSH: 1 and one a register of the list, not the base; sl and
    # fp are registers too. With the pc, a refill more.
    ("m3", "   4:\tc83c      \tldmia\tr0!, {r2, r3, r4, r5}", "", False, 5),
    ("m3", "   a:\te8b0 0d0c \tldmia.w\tr0!, {r2, r3, r8, sl, fp}", "", False, 6),
    ("m3", "   0:\te92d 4ff0 \tstmdb\tsp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}", "", False, 10),
    ("m3", "  1e:\te8bd 8ff0 \tldmia.w\tsp!, {r4, r5, r6, r7, r8, r9, sl, fp, pc}", "", True, 12),
    ("m0", "  7e:\tce0f      \tldmia\tr6!, {r0, r1, r2, r3}", "", False, 5),
    ("m0", "  18:\tb5f0      \tpush\t{r4, r5, r6, r7, lr}", "", False, 6),
    ("m0", "  2c:\tbdf0      \tpop\t{r4, r5, r6, r7, pc}", "", True, 9),
    # A single load: 2, or 1 right after a single load whose destination
    # its address does not need (nor the base it wrote back); nothing
    # pipelines after a store, nor with a double load (3) or on the M0.
    ("m4", "  30:\t6816      \tldr\tr6, [r2, #0]", "  2e:\t461a      \tmov\tr2, r3", False, 2),
    ("m4", "  36:\t6850      \tldr\tr0, [r2, #4]", "  30:\t6816      \tldr\tr6, [r2, #0]", False, 1),
    ("m4", "  36:\t6850      \tldr\tr0, [r6, #4]", "  30:\t6816      \tldr\tr6, [r2, #0]", False, 2),
    ("m4", "  36:\t6850      \tldr\tr0, [r2, #4]", "  30:\tf852 6b04 \tldr.w\tr6, [r2], #4", False, 2),
    ("m3", "  3a:\t6010      \tstr\tr0, [r2, #0]", "  36:\t6850      \tldr\tr0, [r2, #4]", False, 1),
    ("m3", "  3c:\t6850      \tldr\tr0, [r2, #4]", "  3a:\t6010      \tstr\tr0, [r2, #0]", False, 2),
    ("m3", "  3c:\te9d4 2900 \tldrd\tr2, r9, [r4]", "  36:\t6850      \tldr\tr0, [r2, #4]", False, 3),
    ("m3", "  40:\t6850      \tldr\tr0, [r5, #4]", "  3c:\te9d4 2900 \tldrd\tr2, r9, [r4]", False, 2),
    ("m0", "  36:\t6850      \tldr\tr0, [r2, #4]", "  30:\t6816      \tldr\tr6, [r2, #0]", False, 2),
    # Data operations, USADA8 among them: 1.
    ("m4", "  32:\tfb76 0604 \tusada8\tr6, r6, r4, r0", "", False, 1),
    ("m3", "  8e:\tea07 2313 \tand.w\tr3, r7, r3, lsr #8", "", False, 1),
    ("m0", "  9e:\tba40      \trev16\tr0, r0", "", False, 1),
    # Branches: 1 not taken; taken, 1 and a refill on the M3 and M4, 3 on
    # the M0; BL 1 and a refill, 4 on the M0.
    ("m3", "  b4:\td1e7      \tbne.n\t86 <g+0x12>", "", True, 3),
    ("m3", "  b4:\td1e7      \tbne.n\t86 <g+0x12>", "", False, 1),
    ("m0", "  b6:\td1f0      \tbne.n\t29a <f+0x48>", "", True, 3),
    ("m0", "  b6:\td1f0      \tbne.n\t29a <f+0x48>", "", False, 1),
    ("m3", "  a8:\tf7ff ffaa \tbl\t0 <f>", "", True, 3),
    ("m0", "  ee:\tf7ff ff92 \tbl\t16 <f>", "", True, 4),
]


def decoded(line):
    found = trace_cost.LINE.match(line)
    if not found:
        sys.exit("not an objdump line: " + repr(line))
    return trace_cost.base(found.group(4)), found.group(5)


failed = 0
for core, line, before, taken, cycles in ROWS:
    kind, operands = decoded(line)
    if core == "m0":
        charged = trace_cost.cycles_m0(kind, operands, taken)
    else:
        charged = trace_cost.cycles_m3(kind, operands, taken, core, decoded(before) if before else ("", ""))
    if charged != cycles:
        print(f"FAILED: {core} {line.split(chr(9), 2)[-1]!r} after {before.split(chr(9), 2)[-1]!r}: "
              f"charged {charged}, the manual gives {cycles}")
        failed = 1
print(f"{len(ROWS)} rows checked")
sys.exit(failed)
