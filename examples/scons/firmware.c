/* A stand-in firmware: a reset entry point that counts forever, and the
 * check it runs on an update it receives before writing it to flash. */
#include <image_builder/image_check.h>

volatile unsigned long ticks;

int update_is_sound(const void *image, size_t size)
{
    return image_check(image, size) == IMAGE_CHECK_OK;
}

void reset(void)
{
    for (;;)
        ++ticks;
}
