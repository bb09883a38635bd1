/* What the boot stage and the application share on the emulated board
 * (qemu's mps2-an385, a Cortex-M3): where the image lies, and output and
 * exit through semihosting. */
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

/* The image slot. Whoever stores an image there (the flash tool, an
 * updater) writes the number of bytes it stored in the word just before it:
 * the header's own length cannot say whether the image was cut short. */
#define IMAGE_ADDRESS 0x00010000u
#define STORED_SIZE_ADDRESS (IMAGE_ADDRESS - 4u)

#define SEMIHOSTING_WRITE0 0x04u
#define SEMIHOSTING_EXIT_EXTENDED 0x20u
#define APPLICATION_EXIT 0x20026u

static inline uint32_t semihosting_call(uint32_t operation, const void *argument)
{
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static inline void board_print(const char *text)
{
    (void)semihosting_call(SEMIHOSTING_WRITE0, text);
}

/* Ends the emulation with this exit status. */
__attribute__((noreturn)) static inline void board_exit(uint32_t status)
{
    const uint32_t block[2] = {APPLICATION_EXIT, status};
    (void)semihosting_call(SEMIHOSTING_EXIT_EXTENDED, block);
    for (;;)
        ;
}

#endif
