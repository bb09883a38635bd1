/* The header on a Cortex-M core under qemu: the sum against a
 * byte-at-a-time reference at every start 0 to 7, for every length up to
 * 64 and around each turn and fold of the sum, up to the longest payload,
 * of random bytes and of 0xFF bytes (where a lane folded too late would
 * carry), from a sum of 7 and from one the bytes make wrap; then image_check
 * and the stream, fed in random pieces, on sound and damaged images of the
 * largest size at starts 0 to 3. Exits with the number of faults found,
 * each printed.
 * An ARMv6-M core (M0, M0+) faults on a word read off its boundary. qemu's
 * boards run its code on a Cortex-M3, which is told to fault likewise (the
 * CCR's UNALIGN_TRP, which ARMv6-M holds at 1), so that a sum that read one
 * ends in a fault. Built with UNALIGNED_PROBE, the program reads one, which
 * must. */
#define MACHINE_VECTORS
#include "machine.h"

#include <image_builder/image_check.h>

static unsigned char storage[IMAGE_CHECK_SIZE_MAX + 8u] __attribute__((aligned(4)));
static uint32_t faults;

/* The Configuration and Control Register, and its bit that makes a word
 * or halfword access off its boundary fault. */
#define CCR (*(volatile uint32_t *)0xE000ED14u)
#define CCR_UNALIGN_TRP 0x8u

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

/* Set at the start: the machine copies no initialised data. */
static uint32_t generator;
static uint32_t next_random(void)
{
    generator ^= generator << 13;
    generator ^= generator >> 17;
    generator ^= generator << 5;
    return generator;
}

/* Fills the storage with random bytes, or with 0xFF. */
static void fill(int all_ones)
{
    uint32_t index;
    for (index = 0; index < sizeof storage; ++index)
        storage[index] = all_ones ? 0xFFu : (unsigned char)next_random();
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

/* Feeds the image in pieces of random sizes from 0 to 1100 (whole turns,
 * folds and pieces shorter than a word); the verdict feed returns last must
 * be the one finish gives, as the image is whole. */
static enum image_check_result fed_in_random_pieces(const unsigned char *image, uint32_t size)
{
    struct image_check_stream stream;
    uint32_t offset = 0;
    enum image_check_result fed = IMAGE_CHECK_OK;
    enum image_check_result finished;
    image_check_stream_start(&stream);
    while (offset < size) {
        uint32_t count = next_random() % 1101u;
        if (count > size - offset)
            count = size - offset;
        fed = image_check_stream_feed(&stream, image + offset, count);
        offset += count;
    }
    finished = image_check_stream_finish(&stream);
    expect(fed == finished, "the stream fed and finished with different verdicts at size ", size);
    return finished;
}

uint32_t machine_main(void)
{
    /* Around each turn (16 and 32 bytes), each fold (512 and 1024 bytes)
     * and the longest payload. */
    static const uint16_t long_lengths[] = {
        95,   96,   97,   127,  128,   129,   511,   512,   513,   527,   528,   1023, 1024, 1025,
        1039, 1040, 1055, 1056, 1535,  1536,  1537,  2047,  2048,  2049,  2063,  3072, 3073, 4095,
        4096, 8191, 8192, 8193, 16352, 16353, 16360, 16361, 16365, 16366, 16367, 16368};
    static const uint32_t first_sums[] = {7u, 0xFFFFFFFFu - 1000u};
    /* Each damage of a sound image and its verdict: none, a payload
     * byte, the last byte, the checksum, a reserved word and the length. */
    static const struct {
        uint16_t offset;
        unsigned char change;
        enum image_check_result verdict;
    } damages[] = {
        {0, 0, IMAGE_CHECK_OK},
        {IMAGE_CHECK_HEADER_SIZE + 1000u, 0x01u, IMAGE_CHECK_CHECKSUM_MISMATCH},
        {IMAGE_CHECK_SIZE_MAX - 1u, 0x80u, IMAGE_CHECK_CHECKSUM_MISMATCH},
        {IMAGE_CHECK_CHECKSUM_OFFSET + 3u, 0x01u, IMAGE_CHECK_CHECKSUM_MISMATCH},
        {IMAGE_CHECK_RESERVED1_OFFSET, 0x01u, IMAGE_CHECK_RESERVED_NOT_ZERO},
        {IMAGE_CHECK_TOTAL_LENGTH_OFFSET, 0x01u, IMAGE_CHECK_LENGTH_MISMATCH},
    };
    int all_ones;
    uint32_t start;
    unsigned index;
    unsigned first;
    generator = 0x2545F491u;
#if __ARM_ARCH_ISA_THUMB == 1
    /* cppcheck-suppress cstyleCast ; C has no other way to name a register's address */
    CCR |= CCR_UNALIGN_TRP;
    /* What follows is fetched again, under the new setting. */
    __asm__ volatile("isb" : : : "memory");
#endif
#ifdef UNALIGNED_PROBE
    {
        /* In assembly, so that the compiler cannot split it into bytes. */
        uint32_t word;
        __asm__ volatile("ldr %0, [%1]" : "=l"(word) : "l"(storage + 1));
        return word + 1u;
    }
#endif
    for (all_ones = 0; all_ones <= 1; ++all_ones) {
        fill(all_ones);
        for (first = 0; first < sizeof first_sums / sizeof first_sums[0]; ++first)
            for (start = 0; start < 8; ++start) {
                const unsigned char *bytes = storage + start;
                uint32_t length;
                for (length = 0; length <= 64; ++length)
                    expect(image_check_sum(first_sums[first], bytes, length) ==
                               reference_sum(first_sums[first], bytes, length),
                           all_ones ? "0xFF bytes: a wrong sum, start * 100000 + length "
                                    : "a wrong sum, start * 100000 + length ",
                           start * 100000u + length);
                for (index = 0; index < sizeof long_lengths / sizeof long_lengths[0]; ++index) {
                    length = long_lengths[index];
                    expect(image_check_sum(first_sums[first], bytes, length) ==
                               reference_sum(first_sums[first], bytes, length),
                           all_ones ? "0xFF bytes: a wrong sum, start * 100000 + length "
                                    : "a wrong sum, start * 100000 + length ",
                           start * 100000u + length);
                }
            }
    }
    expect(reference_sum(0, storage, IMAGE_CHECK_PAYLOAD_SIZE_MAX) == 16368u * 255u,
           "the reference sum is wrong", 0);
    for (all_ones = 0; all_ones <= 1; ++all_ones)
        for (start = 0; start < 4; ++start)
            for (index = 0; index < sizeof damages / sizeof damages[0]; ++index) {
                unsigned char *image = storage + start;
                unsigned round;
                fill(all_ones);
                make_image(image, IMAGE_CHECK_PAYLOAD_SIZE_MAX);
                image[damages[index].offset] ^= damages[index].change;
                expect(image_check(image, IMAGE_CHECK_SIZE_MAX) == damages[index].verdict,
                       "image_check: a wrong verdict, start * 100 + damage ", start * 100u + index);
                for (round = 0; round < 4; ++round)
                    expect(fed_in_random_pieces(image, IMAGE_CHECK_SIZE_MAX) == damages[index].verdict,
                           "the stream: a wrong verdict, start * 100 + damage ", start * 100u + index);
            }
    machine_print_number("faults: ", faults);
    return faults;
}
