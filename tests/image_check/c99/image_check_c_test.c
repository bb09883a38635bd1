/* The check built as the C99 that firmware compiles, with every warning an
 * error: a few verdicts, whole, fed a byte at a time and in one piece. Exits
 * 1 on a wrong verdict. */
#include <image_builder/image_check.h>

static enum image_check_result fed_bytewise(const unsigned char *image, size_t size)
{
    struct image_check_stream stream;
    size_t index;
    image_check_stream_start(&stream);
    for (index = 0; index < size; ++index)
        (void)image_check_stream_feed(&stream, image + index, 1);
    return image_check_stream_finish(&stream);
}

/* The feed's verdict, all the bytes in one piece and a byte more after the
 * length: the wrong sum at the last byte the length announces rules the
 * image out first. */
static enum image_check_result fed_whole(const unsigned char *image, size_t size)
{
    struct image_check_stream stream;
    unsigned char more[32];
    size_t index;
    for (index = 0; index < size; ++index)
        more[index] = image[index];
    more[size] = 0x21;
    image_check_stream_start(&stream);
    return image_check_stream_feed(&stream, more, size + 1);
}

int main(void)
{
    /* The image of the three bytes abc. */
    unsigned char image[19] = {0x13, 0, 0, 0, 0, 0, 0, 0, 0x26, 0x01, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63};
    int wrong = 0;
    wrong |= image_check(image, sizeof image) != IMAGE_CHECK_OK;
    wrong |= fed_bytewise(image, sizeof image) != IMAGE_CHECK_OK;
    wrong |= image_check(image, sizeof image - 1) != IMAGE_CHECK_LENGTH_MISMATCH;
    image[18] = 0x64;
    wrong |= image_check(image, sizeof image) != IMAGE_CHECK_CHECKSUM_MISMATCH;
    wrong |= fed_bytewise(image, sizeof image) != IMAGE_CHECK_CHECKSUM_MISMATCH;
    wrong |= fed_whole(image, sizeof image) != IMAGE_CHECK_CHECKSUM_MISMATCH;
    image[15] = 1;
    wrong |= image_check(image, sizeof image) != IMAGE_CHECK_RESERVED_NOT_ZERO;
    wrong |= image_check(image, 15) != IMAGE_CHECK_TOO_SHORT;
    return wrong;
}
