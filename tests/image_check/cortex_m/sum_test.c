/* The header on a Cortex-M core under qemu: the sum against a byte-at-a-time
 * reference at every alignment 0 to 3, for lengths around each word, pair of
 * words and round of the word sum, up to the longest payload of 0xFF bytes,
 * where a lane folded too late would carry; then image_check and the stream
 * on the largest image at each alignment. Exits with the number of faults
 * found, each printed. */
#define MACHINE_VECTORS
#include "machine.h"

#include <image_builder/image_check.h>

static unsigned char storage[IMAGE_CHECK_SIZE_MAX + 8u] __attribute__((aligned(4)));
static uint32_t faults;

/* Kept out of line and plain, so that it stays the byte loop it reads as. */
__attribute__((noinline)) static uint32_t reference_sum(uint32_t sum, const unsigned char *bytes,
                                                        uint32_t count)
{
    uint32_t index;
    for (index = 0; index < count; ++index)
        sum += bytes[index];
    return sum;
}

static void expect(int holds, const char *what, uint32_t number)
{
    if (!holds) {
        machine_print_number(what, number);
        ++faults;
    }
}

/* Fills the storage with bytes from a small generator, or with 0xFF. */
static void fill(int all_ones)
{
    uint32_t state = 0x2545F491u;
    uint32_t index;
    for (index = 0; index < sizeof storage; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        storage[index] = all_ones ? 0xFFu : (unsigned char)state;
    }
}

/* Lays a sound image of the given payload length at the address, over the
 * payload already there. */
static void make_image(unsigned char *image, uint32_t payload_length)
{
    uint32_t total = payload_length + IMAGE_CHECK_HEADER_SIZE;
    uint32_t sum = reference_sum(0, image + IMAGE_CHECK_HEADER_SIZE, payload_length);
    unsigned index;
    for (index = 0; index < 4; ++index) {
        image[IMAGE_CHECK_TOTAL_LENGTH_OFFSET + index] = (unsigned char)(total >> (8u * index));
        image[IMAGE_CHECK_RESERVED0_OFFSET + index] = 0;
        image[IMAGE_CHECK_CHECKSUM_OFFSET + index] = (unsigned char)(sum >> (8u * index));
        image[IMAGE_CHECK_RESERVED1_OFFSET + index] = 0;
    }
}

static enum image_check_result fed_in_pieces(const unsigned char *image, uint32_t size, uint32_t piece)
{
    struct image_check_stream stream;
    uint32_t offset = 0;
    image_check_stream_start(&stream);
    while (offset < size) {
        uint32_t count = size - offset < piece ? size - offset : piece;
        (void)image_check_stream_feed(&stream, image + offset, count);
        offset += count;
    }
    return image_check_stream_finish(&stream);
}

uint32_t machine_main(void)
{
    /* Around a word, a pair of words, a round of 64 pairs (512 bytes) and
     * two, and the longest payload. */
    static const uint16_t lengths[] = {
        0,    1,    2,    3,    4,    5,    6,    7,    8,    9,     10,    11,    12,    15,    16,
        17,   23,   24,   25,   503,  504,  505,  511,  512,  513,   519,   520,   1015,  1016,  1017,
        1023, 1024, 1025, 1031, 1032, 2047, 2048, 2049, 2056, 16360, 16361, 16365, 16366, 16367, 16368};
    static const uint16_t pieces[] = {1, 7, 512, 1000, 16385};
    int all_ones;
    uint32_t offset;
    unsigned index;
    for (all_ones = 0; all_ones <= 1; ++all_ones) {
        fill(all_ones);
        for (offset = 0; offset < 4; ++offset)
            for (index = 0; index < sizeof lengths / sizeof lengths[0]; ++index) {
                uint32_t expected = reference_sum(7, storage + offset, lengths[index]);
                uint32_t summed = image_check_sum(7, storage + offset, lengths[index]);
                expect(summed == expected,
                       all_ones ? "0xFF bytes: a wrong sum at length " : "a wrong sum at length ",
                       lengths[index] + 100000u * offset);
            }
    }
    expect(reference_sum(0, storage, IMAGE_CHECK_PAYLOAD_SIZE_MAX) == 16368u * 255u,
           "the reference sum is wrong", 0);
    for (all_ones = 0; all_ones <= 1; ++all_ones)
        for (offset = 0; offset < 4; ++offset) {
            unsigned char *image = storage + offset;
            fill(all_ones);
            make_image(image, IMAGE_CHECK_PAYLOAD_SIZE_MAX);
            expect(image_check(image, IMAGE_CHECK_SIZE_MAX) == IMAGE_CHECK_OK,
                   "the largest image refused at offset ", offset);
            for (index = 0; index < sizeof pieces / sizeof pieces[0]; ++index)
                expect(fed_in_pieces(image, IMAGE_CHECK_SIZE_MAX, pieces[index]) == IMAGE_CHECK_OK,
                       "the largest image refused by the stream, in pieces of ", pieces[index]);
            image[IMAGE_CHECK_SIZE_MAX - 5u] ^= 0x01u;
            expect(image_check(image, IMAGE_CHECK_SIZE_MAX) == IMAGE_CHECK_CHECKSUM_MISMATCH,
                   "a changed byte passed at offset ", offset);
            for (index = 0; index < sizeof pieces / sizeof pieces[0]; ++index)
                expect(fed_in_pieces(image, IMAGE_CHECK_SIZE_MAX, pieces[index]) ==
                           IMAGE_CHECK_CHECKSUM_MISMATCH,
                       "a changed byte passed the stream, in pieces of ", pieces[index]);
        }
    machine_print_number("faults: ", faults);
    return faults;
}
