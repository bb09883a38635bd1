/* The header on an 8-bit AVR, whose size_t is 16 bits, under simavr: the sum
 * against a byte-at-a-time reference, image_check on an image that fits the
 * ATmega1284's 16 KiB of RAM, and the stream fed the largest image and one
 * byte more in pieces made as they go. Prints each fault found over the
 * UART, then "faults: N". */
#include <image_builder/image_check.h>

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#define WHOLE_SIZE 8192u

static unsigned char storage[WHOLE_SIZE + 4u];
static uint16_t faults;

static void put(char character)
{
    while (!(UCSR0A & (1u << UDRE0)))
        ;
    UDR0 = (uint8_t)character;
}

static void print(const char *text)
{
    while (*text != '\0')
        put(*text++);
}

static void print_number(const char *text, uint32_t number)
{
    char digits[11];
    uint8_t position = sizeof digits - 1u;
    digits[position] = '\0';
    do {
        digits[--position] = (char)('0' + (char)(number % 10u));
        number /= 10u;
    } while (number != 0);
    print(text);
    print(digits + position);
    put('\n');
}

static void expect(int holds, const char *what, uint32_t number)
{
    if (!holds) {
        print_number(what, number);
        ++faults;
    }
}

static uint32_t reference_sum(uint32_t sum, const unsigned char *bytes, size_t count)
{
    size_t index;
    for (index = 0; index < count; ++index)
        sum += bytes[index];
    return sum;
}

/* The payload byte at each offset: a small generator's, the same every
 * time. */
static uint32_t generator;
static unsigned char next_byte(void)
{
    generator ^= generator << 13;
    generator ^= generator >> 17;
    generator ^= generator << 5;
    return (unsigned char)generator;
}

static void lay_header(unsigned char *header, uint32_t total, uint32_t sum)
{
    uint8_t index;
    for (index = 0; index < 4u; ++index) {
        header[IMAGE_CHECK_TOTAL_LENGTH_OFFSET + index] = (unsigned char)(total >> (8u * index));
        header[IMAGE_CHECK_RESERVED0_OFFSET + index] = 0;
        header[IMAGE_CHECK_CHECKSUM_OFFSET + index] = (unsigned char)(sum >> (8u * index));
        header[IMAGE_CHECK_RESERVED1_OFFSET + index] = 0;
    }
}

/* The largest image, its checksum field given, and extra bytes after it,
 * fed in pieces of the given size; returns what finish says. */
static enum image_check_result stream_largest(uint32_t checksum, uint16_t extra, uint16_t piece,
                                              enum image_check_result *fed)
{
    struct image_check_stream stream;
    uint32_t left = IMAGE_CHECK_PAYLOAD_SIZE_MAX + (uint32_t)extra;
    lay_header(storage, IMAGE_CHECK_SIZE_MAX, checksum);
    image_check_stream_start(&stream);
    *fed = image_check_stream_feed(&stream, storage, IMAGE_CHECK_HEADER_SIZE);
    generator = 0x2545F491u;
    while (left > 0) {
        uint16_t count = left < piece ? (uint16_t)left : piece;
        uint16_t index;
        for (index = 0; index < count; ++index)
            storage[index] = next_byte();
        *fed = image_check_stream_feed(&stream, storage, count);
        left -= count;
    }
    return image_check_stream_finish(&stream);
}

int main(void)
{
    static const uint16_t lengths[] = {
        0, 1, 3, 4, 5, 255, 256, 257, 1024, 4099, WHOLE_SIZE - IMAGE_CHECK_HEADER_SIZE};
    static const uint16_t pieces[] = {1, 7, 512};
    uint32_t largest_sum = 0;
    uint16_t index;
    uint8_t offset;
    enum image_check_result fed;
    UCSR0B = 1u << TXEN0;

    generator = 0x2545F491u;
    for (index = 0; index < sizeof storage; ++index)
        storage[index] = next_byte();
    for (offset = 0; offset < 4u; ++offset)
        for (index = 0; index < sizeof lengths / sizeof lengths[0]; ++index)
            expect(image_check_sum(7, storage + offset, lengths[index]) ==
                       reference_sum(7, storage + offset, lengths[index]),
                   "a wrong sum at length ", lengths[index]);

    lay_header(storage, WHOLE_SIZE,
               reference_sum(0, storage + IMAGE_CHECK_HEADER_SIZE, WHOLE_SIZE - IMAGE_CHECK_HEADER_SIZE));
    expect(image_check(storage, WHOLE_SIZE) == IMAGE_CHECK_OK, "a sound image refused, size ", WHOLE_SIZE);
    expect(image_check(storage, WHOLE_SIZE - 1u) == IMAGE_CHECK_LENGTH_MISMATCH, "a short image passed", 0);
    storage[WHOLE_SIZE - 1u] ^= 0x80u;
    expect(image_check(storage, WHOLE_SIZE) == IMAGE_CHECK_CHECKSUM_MISMATCH, "a changed byte passed", 0);
    expect(image_check(storage, 15) == IMAGE_CHECK_TOO_SHORT, "15 bytes not too short", 0);

    generator = 0x2545F491u;
    for (index = 0; index < IMAGE_CHECK_PAYLOAD_SIZE_MAX; ++index)
        largest_sum += next_byte();
    for (index = 0; index < sizeof pieces / sizeof pieces[0]; ++index) {
        expect(stream_largest(largest_sum, 0, pieces[index], &fed) == IMAGE_CHECK_OK && fed == IMAGE_CHECK_OK,
               "the largest image refused by the stream, in pieces of ", pieces[index]);
        expect(stream_largest(largest_sum + 1u, 0, pieces[index], &fed) == IMAGE_CHECK_CHECKSUM_MISMATCH &&
                   fed == IMAGE_CHECK_CHECKSUM_MISMATCH,
               "a wrong sum passed the stream, in pieces of ", pieces[index]);
        expect(stream_largest(largest_sum, 1, pieces[index], &fed) == IMAGE_CHECK_TOO_LONG &&
                   fed == IMAGE_CHECK_TOO_LONG,
               "one byte over the largest image not too long, in pieces of ", pieces[index]);
    }
    print_number("faults: ", faults);
    /* simavr ends the run when the core sleeps with interrupts off. */
    cli();
    sleep_mode();
    return 0;
}
