/* A bare program on qemu's mps2 boards (Cortex-M0 and M3 code on the
 * mps2-an385, M4 on the mps2-an386): the vector table, and output and exit
 * through semihosting. The program defines machine_main. */
#ifndef MACHINE_H
#define MACHINE_H

#include <stdint.h>

void machine_reset(void) __attribute__((noreturn));
void machine_fault(void) __attribute__((noreturn));
uint32_t machine_main(void);

#define MACHINE_SEMIHOSTING_WRITE0 0x04u
#define MACHINE_SEMIHOSTING_EXIT_EXTENDED 0x20u
#define MACHINE_APPLICATION_EXIT 0x20026u

static inline uint32_t machine_semihosting(uint32_t operation, const void *argument)
{
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static inline void machine_print(const char *text)
{
    (void)machine_semihosting(MACHINE_SEMIHOSTING_WRITE0, text);
}

/* Ends the emulation with this exit status. */
__attribute__((noreturn)) static inline void machine_exit(uint32_t status)
{
    const uint32_t block[2] = {MACHINE_APPLICATION_EXIT, status};
    (void)machine_semihosting(MACHINE_SEMIHOSTING_EXIT_EXTENDED, block);
    for (;;)
        ;
}

/* Prints a number in decimal after a text, and a new line. */
static inline void machine_print_number(const char *text, uint32_t number)
{
    char digits[12];
    unsigned position = sizeof digits - 1;
    digits[position] = '\0';
    do {
        digits[--position] = (char)('0' + number % 10u);
        number /= 10u;
    } while (number != 0);
    machine_print(text);
    machine_print(digits + position);
    machine_print("\n");
}

#define MACHINE_STACK_TOP 0x20400000u

/* The initial stack pointer, then the reset, NMI and hard fault handlers;
 * in the one file that defines MACHINE_VECTORS. */
#ifdef MACHINE_VECTORS
__attribute__((section(".vectors"), used)) static void (*const VECTORS[])(void) = {
    (void (*)(void))MACHINE_STACK_TOP, machine_reset, machine_fault, machine_fault};

void machine_reset(void)
{
    machine_exit(machine_main());
}

void machine_fault(void)
{
    machine_print("machine: fault\n");
    machine_exit(102);
}
#endif

#endif
