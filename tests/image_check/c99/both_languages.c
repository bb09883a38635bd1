/* Calls every function of the firmware's header in code that is C99 and C++
 * alike, so that any warning the header raises in either language shows:
 * the test image_check_header_warnings compiles it as each, with -Werror. */
#include <image_builder/image_check.h>

int every_verdict_ok(const unsigned char *image, size_t size);

int every_verdict_ok(const unsigned char *image, size_t size)
{
    struct image_check_stream stream;
    uint32_t payload_sum =
        image_check_sum(0, image + IMAGE_CHECK_HEADER_SIZE, size - IMAGE_CHECK_HEADER_SIZE);
    int ok = image_check_word(image + IMAGE_CHECK_TOTAL_LENGTH_OFFSET) == size;
    ok &= image_check_size(size) == IMAGE_CHECK_OK;
    ok &= image_check_header(image, size, payload_sum) == IMAGE_CHECK_OK;
    ok &= image_check_fault_at(image, IMAGE_CHECK_HEADER_SIZE, 0) == IMAGE_CHECK_OK;
    ok &= image_check(image, size) == IMAGE_CHECK_OK;
    image_check_stream_start(&stream);
    ok &= image_check_stream_feed(&stream, image, size) == IMAGE_CHECK_OK;
    ok &= image_check_stream_fault(&stream) == IMAGE_CHECK_OK;
    ok &= image_check_stream_expected_size(&stream) == size;
    ok &= image_check_stream_finish(&stream) == IMAGE_CHECK_OK;
    return ok;
}
