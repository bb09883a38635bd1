/* The boot stage: checks the image in its slot whole, then again as a serial
 * receiver would, fed in odd-sized pieces; prints the verdict; starts the
 * application on a sound image, and otherwise exits with the fault as status. */
#include "board.h"

#include <image_builder/image_check.h>

void boot_reset(void) __attribute__((noreturn));
void boot_fault(void) __attribute__((noreturn));

#define STACK_TOP 0x20010000u

/* The initial stack pointer, then the reset, NMI and hard fault handlers. */
__attribute__((section(".vectors"), used)) static void (*const VECTORS[])(void) = {
    (void (*)(void))STACK_TOP, boot_reset, boot_fault, boot_fault};

static const char *const VERDICTS[] = {"IMAGE_CHECK_OK\n",
                                       "IMAGE_CHECK_TOO_SHORT\n",
                                       "IMAGE_CHECK_TOO_LONG\n",
                                       "IMAGE_CHECK_LENGTH_MISMATCH\n",
                                       "IMAGE_CHECK_RESERVED_NOT_ZERO\n",
                                       "IMAGE_CHECK_CHECKSUM_MISMATCH\n"};

/* Feeds the whole slot, never past one byte more than an image may hold, in
 * pieces of 1, 3, 5 ... bytes, and gives what finish says. */
static enum image_check_result received_in_pieces(const unsigned char *image, uint32_t size)
{
    struct image_check_stream stream;
    uint32_t offset = 0;
    uint32_t piece = 1;
    if (size > IMAGE_CHECK_SIZE_MAX + 1u)
        size = IMAGE_CHECK_SIZE_MAX + 1u;
    image_check_stream_start(&stream);
    while (offset < size) {
        uint32_t count = size - offset < piece ? size - offset : piece;
        (void)image_check_stream_feed(&stream, image + offset, count);
        offset += count;
        piece += 2;
    }
    return image_check_stream_finish(&stream);
}

void boot_reset(void)
{
    const unsigned char *image = (const unsigned char *)IMAGE_ADDRESS;
    uint32_t size = *(const volatile uint32_t *)STORED_SIZE_ADDRESS;
    enum image_check_result whole = image_check(image, size);
    enum image_check_result received = received_in_pieces(image, size);
    board_print("boot: image_check: ");
    board_print(VERDICTS[whole]);
    board_print("boot: stream: ");
    board_print(VERDICTS[received]);
    if (received != whole) {
        board_print("boot: the two checks disagree\n");
        board_exit(100);
    }
    if (whole != IMAGE_CHECK_OK) {
        board_print("boot: image refused\n");
        board_exit((uint32_t)whole);
    }
    board_print("boot: starting the application\n");
    /* Thumb code: the entry's address with its lowest bit set. */
    ((void (*)(void))(IMAGE_ADDRESS + IMAGE_CHECK_HEADER_SIZE + 1u))();
    board_exit(101);
}

void boot_fault(void)
{
    board_print("boot: fault\n");
    board_exit(102);
}
