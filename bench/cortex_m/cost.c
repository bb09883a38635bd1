/* What the check costs on a Cortex-M core, for bench/check_cost to count
 * from qemu's trace of every instruction executed: a sound 16384-byte image
 * checked whole at a word boundary, checked whole one byte off it, and fed
 * to the stream in 512-byte pieces, each between two calls of bench_mark.
 * The check is linked as a boot stage and a receiver link it
 * (image_check_whole.c, image_check_stream.c). Exits 1 when a verdict is
 * wrong. */
#define MACHINE_VECTORS
#include "machine.h"

#include <image_builder/image_check.h>

enum image_check_result check_whole_image(const void *image, size_t size);
void receive_start(struct image_check_stream *stream);
enum image_check_result receive_bytes(struct image_check_stream *stream, const void *bytes, size_t count);
enum image_check_result receive_finish(const struct image_check_stream *stream);

#define PIECE_SIZE 512u

static unsigned char storage[IMAGE_CHECK_SIZE_MAX + 4u] __attribute__((aligned(4)));

/* The trace's landmark: what runs between two calls is one measurement. */
__attribute__((noinline)) void bench_mark(uint32_t phase);
__attribute__((noinline)) void bench_mark(uint32_t phase)
{
    __asm__ volatile("" : : "r"(phase) : "memory");
}

/* A sound image of the largest size at the address, its payload from a
 * small generator. */
static void make_image(unsigned char *image)
{
    uint32_t state = 0x2545F491u;
    uint32_t sum = 0;
    uint32_t index;
    for (index = IMAGE_CHECK_HEADER_SIZE; index < IMAGE_CHECK_SIZE_MAX; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[index] = (unsigned char)state;
        sum += image[index];
    }
    for (index = 0; index < 4u; ++index) {
        image[IMAGE_CHECK_TOTAL_LENGTH_OFFSET + index] =
            (unsigned char)(IMAGE_CHECK_SIZE_MAX >> (8u * index));
        image[IMAGE_CHECK_RESERVED0_OFFSET + index] = 0;
        image[IMAGE_CHECK_CHECKSUM_OFFSET + index] = (unsigned char)(sum >> (8u * index));
        image[IMAGE_CHECK_RESERVED1_OFFSET + index] = 0;
    }
}

uint32_t machine_main(void)
{
    struct image_check_stream stream;
    enum image_check_result whole;
    enum image_check_result off_boundary;
    enum image_check_result received;
    uint32_t offset;
    make_image(storage);
    bench_mark(1);
    whole = check_whole_image(storage, IMAGE_CHECK_SIZE_MAX);
    bench_mark(2);
    receive_start(&stream);
    for (offset = 0; offset < IMAGE_CHECK_SIZE_MAX; offset += PIECE_SIZE)
        (void)receive_bytes(&stream, storage + offset, PIECE_SIZE);
    received = receive_finish(&stream);
    bench_mark(3);
    make_image(storage + 1);
    bench_mark(4);
    off_boundary = check_whole_image(storage + 1, IMAGE_CHECK_SIZE_MAX);
    bench_mark(5);
    return whole != IMAGE_CHECK_OK || received != IMAGE_CHECK_OK || off_boundary != IMAGE_CHECK_OK;
}
