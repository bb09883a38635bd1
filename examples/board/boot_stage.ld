/* The boot stage at the start of flash: the vector table first. */
ENTRY(boot_reset)
SECTIONS
{
    . = 0x00000000;
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) }
    . = 0x20000000;
    .bss (NOLOAD) : { *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.ARM.*) *(.comment) }
}
