/* The program at the start of the code memory, the vector table first; its
 * zeroed storage in the data memory, which nothing needs to clear: qemu
 * starts the board with its memory zero. Nothing copies initialised data,
 * so a program must have none. */
ENTRY(machine_reset)
SECTIONS
{
    . = 0x00000000;
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) }
    . = 0x20000000;
    .bss (NOLOAD) : { *(.bss*) *(COMMON) }
    .data : { *(.data*) }
    /DISCARD/ : { *(.ARM.*) *(.comment) }
}
ASSERT(SIZEOF(.data) == 0, "initialised data would not be copied: make it const or set it at run time")
