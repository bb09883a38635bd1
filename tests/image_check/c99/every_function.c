/* Calls every function of the firmware's header, so that the object shows
 * whatever a compiler makes of them: it must need no library at all. */
#include <image_builder/image_check.h>

uint32_t every_function(const unsigned char *image, size_t size);

uint32_t every_function(const unsigned char *image, size_t size)
{
    struct image_check_stream stream;
    uint32_t total = image_check_word(image) + image_check_sum(0, image, size);
    total += (uint32_t)image_check_size(size) + (uint32_t)image_check_header(image, size, total);
    total += (uint32_t)image_check(image, size);
    total += (uint32_t)image_check_fault_at(image, total, total);
    image_check_stream_start(&stream);
    total += (uint32_t)image_check_stream_feed(&stream, image, size);
    total += (uint32_t)image_check_stream_fault(&stream);
    total += image_check_stream_expected_size(&stream);
    total += (uint32_t)image_check_stream_finish(&stream);
    return total;
}
