/* The application: linked to run from the image slot, its entry right after
 * the 16-byte header, where the boot stage jumps. */
#include "board.h"

void application_start(void) __attribute__((section(".text.start"), noreturn));

void application_start(void)
{
    board_print("application: started\n");
    board_exit(0);
}
