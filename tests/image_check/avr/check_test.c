/* The header on an 8-bit AVR, whose size_t is 16 bits, under simavr: the sum
 * against a byte-at-a-time reference at every start 0 to 7, for every
 * length up to 64 and around each turn and fold of the sum, of random bytes
 * and of 0xFF bytes (where a sum folded too late would carry), from a sum
 * of 7 and from one the bytes make wrap; image_check on an image that fits
 * the ATmega1284's 16 KiB of RAM; and the stream fed the largest image, of
 * random bytes and of 0xFF bytes, and one byte more, in fixed and in random
 * pieces made as they go; and sound and damaged images fed one byte at a
 * time, each fault from the byte that rules the image out on and not
 * before, and cut once and twice around each byte that can, each piece's
 * verdict that of one byte at a time. Prints each fault found over the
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
 * time, or 0xFF. */
static uint32_t generator;
static uint8_t all_ones;
static uint32_t next_random(void)
{
    generator ^= generator << 13;
    generator ^= generator >> 17;
    generator ^= generator << 5;
    return generator;
}
static unsigned char next_byte(void)
{
    return all_ones ? 0xFFu : (unsigned char)next_random();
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
 * fed in pieces of the given size, or of random sizes up to 1100 where it
 * is 0; returns what finish says. */
static enum image_check_result stream_largest(uint32_t checksum, uint16_t extra, uint16_t piece,
                                              enum image_check_result *fed)
{
    struct image_check_stream stream;
    uint32_t left = IMAGE_CHECK_PAYLOAD_SIZE_MAX + (uint32_t)extra;
    uint32_t pieces = 0x13579BDFu;
    lay_header(storage, IMAGE_CHECK_SIZE_MAX, checksum);
    image_check_stream_start(&stream);
    *fed = image_check_stream_feed(&stream, storage, IMAGE_CHECK_HEADER_SIZE);
    generator = 0x2545F491u;
    while (left > 0) {
        uint16_t count = piece;
        uint16_t index;
        if (piece == 0) {
            pieces ^= pieces << 13;
            pieces ^= pieces >> 17;
            pieces ^= pieces << 5;
            count = (uint16_t)(pieces % 1101u);
        }
        if (count > left)
            count = (uint16_t)left;
        for (index = 0; index < count; ++index)
            storage[index] = next_byte();
        *fed = image_check_stream_feed(&stream, storage, count);
        left -= count;
    }
    return image_check_stream_finish(&stream);
}

/* An image laid out in storage from its header's words and its payload's
 * size, with bytes after it: the checksum field is what the bytes from 16
 * up to the length field (or the end, when it lies outside) sum to, plus
 * sum_change. Feed must rule it out from byte ruled_out_at on (never where
 * that is 0) with the fault given. */
struct fault_case {
    uint32_t length_field;
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t sum_change;
    uint16_t payload_size;
    uint16_t extra;
    uint16_t ruled_out_at;
    enum image_check_result expected;
};

static const struct fault_case fault_cases[] = {
    {19, 0, 0, 0, 3, 0, 0, IMAGE_CHECK_OK},
    {19, 0, 0, 0, 3, 1, 20, IMAGE_CHECK_LENGTH_MISMATCH},
    {19, 0, 0, 1, 3, 2, 19, IMAGE_CHECK_CHECKSUM_MISMATCH},
    {15, 0, 0, 0, 3, 30, 4, IMAGE_CHECK_LENGTH_MISMATCH},
    {16385, 0, 0, 0, 3, 30, 4, IMAGE_CHECK_LENGTH_MISMATCH},
    /* Length fields whose two low bytes alone would be a sound length. */
    {0x00010013u, 0, 0, 0, 3, 30, 4, IMAGE_CHECK_LENGTH_MISMATCH},
    {0x01000013u, 0, 0, 0, 3, 30, 4, IMAGE_CHECK_LENGTH_MISMATCH},
    {19, 0x01000000u, 0, 0, 3, 30, 8, IMAGE_CHECK_RESERVED_NOT_ZERO},
    {19, 0, 0x01000000u, 0, 3, 30, 16, IMAGE_CHECK_RESERVED_NOT_ZERO},
    {15, 1, 0, 0, 3, 30, 4, IMAGE_CHECK_LENGTH_MISMATCH},
    /* Byte 16 ends both the header and the image: the reserved word first. */
    {16, 0, 1, 1, 0, 1, 16, IMAGE_CHECK_RESERVED_NOT_ZERO},
    {16, 0, 0, 0, 0, 3, 17, IMAGE_CHECK_LENGTH_MISMATCH},
    {316, 0, 0, 0, 300, 40, 317, IMAGE_CHECK_LENGTH_MISMATCH},
    {100, 0, 0, 0, 600, 0, 101, IMAGE_CHECK_LENGTH_MISMATCH},
    {316, 0, 0, 1, 184, 0, 0, IMAGE_CHECK_OK},
};

static uint16_t lay_fault_case(const struct fault_case *test)
{
    uint16_t size = (uint16_t)(IMAGE_CHECK_HEADER_SIZE + test->payload_size + test->extra);
    uint16_t summed = (uint16_t)(size - IMAGE_CHECK_HEADER_SIZE);
    uint16_t index;
    generator = 0x2545F491u;
    for (index = IMAGE_CHECK_HEADER_SIZE; index < size; ++index)
        storage[index] = next_byte();
    if (test->length_field >= IMAGE_CHECK_HEADER_SIZE && test->length_field <= size)
        summed = (uint16_t)(test->length_field - IMAGE_CHECK_HEADER_SIZE);
    lay_header(storage, test->length_field,
               reference_sum(0, storage + IMAGE_CHECK_HEADER_SIZE, summed) + test->sum_change);
    for (index = 0; index < 4u; ++index) {
        storage[IMAGE_CHECK_RESERVED0_OFFSET + index] = (unsigned char)(test->reserved0 >> (8u * index));
        storage[IMAGE_CHECK_RESERVED1_OFFSET + index] = (unsigned char)(test->reserved1 >> (8u * index));
    }
    return size;
}

static enum image_check_result verdict_after(const struct fault_case *test, uint16_t count)
{
    return test->ruled_out_at != 0 && count >= test->ruled_out_at ? test->expected : IMAGE_CHECK_OK;
}

static void check_fault_case(uint8_t number)
{
    const struct fault_case *test = &fault_cases[number];
    uint16_t size = lay_fault_case(test);
    uint16_t cuts[16];
    uint8_t cut_count = 0;
    uint8_t first;
    uint8_t second;
    uint16_t seen;
    struct image_check_stream stream;
    static const uint8_t header_bytes[] = {4, 8, 12, 16};
    image_check_stream_start(&stream);
    for (seen = 1; seen <= size; ++seen) {
        expect(image_check_stream_feed(&stream, storage + seen - 1u, 1) == verdict_after(test, seen),
               "a wrong verdict, byte by byte, case * 10000 + byte ", number * 10000ul + seen);
        expect(image_check_stream_expected_size(&stream) == (seen < 16u ? 0 : test->length_field),
               "a wrong expected size, case * 10000 + byte ", number * 10000ul + seen);
    }
    expect(image_check_stream_finish(&stream) == image_check(storage, size),
           "finish is not image_check, byte by byte, case ", number);

    cuts[cut_count++] = 0;
    for (first = 0; first < sizeof header_bytes; ++first) {
        cuts[cut_count++] = header_bytes[first] - 1u;
        cuts[cut_count++] = header_bytes[first];
        cuts[cut_count++] = header_bytes[first] + 1u;
    }
    if (test->length_field < size) {
        cuts[cut_count++] = (uint16_t)test->length_field;
        cuts[cut_count++] = (uint16_t)(test->length_field + 1u);
    }
    for (first = 0; first < cut_count; ++first)
        for (second = 0; second < cut_count; ++second) {
            uint16_t from = cuts[first];
            uint16_t to = cuts[second];
            if (to < from || to >= size)
                continue;
            image_check_stream_start(&stream);
            expect(image_check_stream_feed(&stream, storage, from) == verdict_after(test, from) &&
                       image_check_stream_feed(&stream, storage + from, (size_t)(to - from)) ==
                           verdict_after(test, to) &&
                       image_check_stream_feed(&stream, storage + to, (size_t)(size - to)) ==
                           verdict_after(test, size) &&
                       image_check_stream_finish(&stream) == image_check(storage, size),
                   "a wrong verdict, cut, case * 1000000 + first * 1000 + second ",
                   number * 1000000ul + from * 1000ul + to);
        }
}

int main(void)
{
    /* Around each turn of 4 bytes, each fold of 256 and the largest image
     * that fits. */
    static const uint16_t long_lengths[] = {127,
                                            128,
                                            129,
                                            255,
                                            256,
                                            257,
                                            259,
                                            260,
                                            511,
                                            512,
                                            513,
                                            767,
                                            768,
                                            769,
                                            1023,
                                            1024,
                                            1025,
                                            4099,
                                            WHOLE_SIZE - IMAGE_CHECK_HEADER_SIZE};
    static const uint32_t first_sums[] = {7u, 0xFFFFFFFFu - 1000u};
    static const uint16_t pieces[] = {1, 7, 512, 0};
    uint16_t index;
    uint16_t length;
    uint8_t start;
    uint8_t first;
    enum image_check_result fed;
    UCSR0B = 1u << TXEN0;

    for (all_ones = 0; all_ones <= 1; ++all_ones) {
        generator = 0x2545F491u;
        for (index = 0; index < sizeof storage; ++index)
            storage[index] = next_byte();
        for (first = 0; first < sizeof first_sums / sizeof first_sums[0]; ++first)
            for (start = 0; start < 8u; ++start) {
                for (length = 0; length <= 64u; ++length)
                    expect(image_check_sum(first_sums[first], storage + start, length) ==
                               reference_sum(first_sums[first], storage + start, length),
                           "a wrong sum, start * 10000 + length ", (uint32_t)start * 10000u + length);
                for (index = 0; index < sizeof long_lengths / sizeof long_lengths[0]; ++index) {
                    length = long_lengths[index];
                    expect(image_check_sum(first_sums[first], storage + start, length) ==
                               reference_sum(first_sums[first], storage + start, length),
                           "a wrong sum, start * 10000 + length ", (uint32_t)start * 10000u + length);
                }
            }
    }
    expect(reference_sum(0, storage, WHOLE_SIZE) == (uint32_t)WHOLE_SIZE * 255u, "the reference sum is wrong",
           0);

    all_ones = 0;
    generator = 0x2545F491u;
    for (index = 0; index < sizeof storage; ++index)
        storage[index] = next_byte();
    lay_header(storage, WHOLE_SIZE,
               reference_sum(0, storage + IMAGE_CHECK_HEADER_SIZE, WHOLE_SIZE - IMAGE_CHECK_HEADER_SIZE));
    expect(image_check(storage, WHOLE_SIZE) == IMAGE_CHECK_OK, "a sound image refused, size ", WHOLE_SIZE);
    expect(image_check(storage, WHOLE_SIZE - 1u) == IMAGE_CHECK_LENGTH_MISMATCH, "a short image passed", 0);
    storage[WHOLE_SIZE - 1u] ^= 0x80u;
    expect(image_check(storage, WHOLE_SIZE) == IMAGE_CHECK_CHECKSUM_MISMATCH, "a changed byte passed", 0);
    expect(image_check(storage, 15) == IMAGE_CHECK_TOO_SHORT, "15 bytes not too short", 0);

    for (all_ones = 0; all_ones <= 1; ++all_ones) {
        uint32_t largest_sum = 0;
        generator = 0x2545F491u;
        for (index = 0; index < IMAGE_CHECK_PAYLOAD_SIZE_MAX; ++index)
            largest_sum += next_byte();
        for (index = 0; index < sizeof pieces / sizeof pieces[0]; ++index) {
            expect(stream_largest(largest_sum, 0, pieces[index], &fed) == IMAGE_CHECK_OK &&
                       fed == IMAGE_CHECK_OK,
                   "the largest image refused by the stream, in pieces of ", pieces[index]);
            expect(stream_largest(largest_sum + 1u, 0, pieces[index], &fed) ==
                           IMAGE_CHECK_CHECKSUM_MISMATCH &&
                       fed == IMAGE_CHECK_CHECKSUM_MISMATCH,
                   "a wrong sum passed the stream, in pieces of ", pieces[index]);
            expect(stream_largest(largest_sum, 1, pieces[index], &fed) == IMAGE_CHECK_TOO_LONG &&
                       fed == IMAGE_CHECK_TOO_LONG,
                   "one byte over the largest image not too long, in pieces of ", pieces[index]);
        }
    }

    all_ones = 0;
    for (start = 0; start < sizeof fault_cases / sizeof fault_cases[0]; ++start)
        check_fault_case(start);
    print_number("faults: ", faults);
    /* simavr ends the run when the core sleeps with interrupts off. */
    cli();
    sleep_mode();
    return 0;
}
