/* The application runs in place from the image slot: its first byte is its
 * entry, just past the image header. */
ENTRY(application_start)
SECTIONS
{
    . = 0x00010010;
    .text : { KEEP(*(.text.start)) *(.text*) *(.rodata*) }
    /DISCARD/ : { *(.data*) *(.bss*) *(.ARM.*) *(.comment) }
}
