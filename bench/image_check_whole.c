/* image_check alone, as a boot stage links it, for measuring its code size. */
#include <image_builder/image_check.h>

enum image_check_result check_whole_image(const void *image, size_t size);

enum image_check_result check_whole_image(const void *image, size_t size)
{
    return image_check(image, size);
}
