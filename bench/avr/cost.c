/* What the check costs on an 8-bit AVR, under simavr, whose core counts
 * cycles as the instruction set manual gives them: an 8192-byte image (the
 * ATmega1284's RAM holds no 16384-byte one beside the stack) checked whole
 * and fed to the stream in 512-byte pieces, each timed by the 16-bit timer
 * at a prescale of 64 cycles, which holds up to 4 million. Prints each stretch's cycles over the UART. */
#include <image_builder/image_check.h>

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#define IMAGE_SIZE 8192u
#define PIECE_SIZE 512u

static unsigned char image[IMAGE_SIZE];

static void put(char character)
{
    while (!(UCSR0A & (1u << UDRE0)))
        ;
    UDR0 = (uint8_t)character;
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
    while (*text != '\0')
        put(*text++);
    for (; digits[position] != '\0'; ++position)
        put(digits[position]);
    put('\n');
}

/* Out of line, as a boot stage and a receiver link them. */
__attribute__((noinline)) static enum image_check_result check_whole(void)
{
    return image_check(image, IMAGE_SIZE);
}

__attribute__((noinline)) static enum image_check_result receive(void)
{
    struct image_check_stream stream;
    uint16_t offset;
    image_check_stream_start(&stream);
    for (offset = 0; offset < IMAGE_SIZE; offset += PIECE_SIZE)
        (void)image_check_stream_feed(&stream, image + offset, PIECE_SIZE);
    return image_check_stream_finish(&stream);
}

static uint16_t started(void)
{
    TCNT1 = 0;
    return TCNT1;
}

int main(void)
{
    uint32_t state = 0x2545F491u;
    uint32_t sum = 0;
    uint16_t index;
    uint16_t start;
    uint16_t whole_ticks;
    uint16_t stream_ticks;
    enum image_check_result whole;
    enum image_check_result received;
    UCSR0B = 1u << TXEN0;
    for (index = IMAGE_CHECK_HEADER_SIZE; index < IMAGE_SIZE; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[index] = (unsigned char)state;
        sum += image[index];
    }
    for (index = 0; index < 4u; ++index) {
        image[IMAGE_CHECK_TOTAL_LENGTH_OFFSET + index] =
            (unsigned char)((uint32_t)IMAGE_SIZE >> (8u * index));
        image[IMAGE_CHECK_CHECKSUM_OFFSET + index] = (unsigned char)(sum >> (8u * index));
    }
    TCCR1B = (1u << CS11) | (1u << CS10);
    start = started();
    whole = check_whole();
    whole_ticks = (uint16_t)(TCNT1 - start);
    start = started();
    received = receive();
    stream_ticks = (uint16_t)(TCNT1 - start);
    print_number("image_check cycles: ", 64u * (uint32_t)whole_ticks);
    print_number("stream cycles: ", 64u * (uint32_t)stream_ticks);
    print_number("verdicts: ", (uint32_t)whole * 10u + (uint32_t)received);
    /* simavr ends the run when the core sleeps with interrupts off. */
    cli();
    sleep_mode();
    return 0;
}
