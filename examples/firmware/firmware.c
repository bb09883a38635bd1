/* A stand-in firmware: a reset entry point that counts forever. */
volatile unsigned long ticks;

void reset(void)
{
    for (;;)
        ++ticks;
}
