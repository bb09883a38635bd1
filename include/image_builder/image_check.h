/* The boot image layout and its check, for the boot stage that starts an
 * image and the firmware that receives one: C99 and C++, freestanding. */
#ifndef IMAGE_BUILDER_IMAGE_CHECK_H
#define IMAGE_BUILDER_IMAGE_CHECK_H

/* Said once, in place of the pile of errors C89 would raise at each of the
 * inline functions below. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#error "image_builder/image_check.h needs C99 or later, or C++"
#else

#include <stddef.h>
#include <stdint.h>

/* An image is a 16-byte header of four little-endian 32-bit words in front
 * of the unchanged payload; the file ends right after the payload. */
#define IMAGE_CHECK_SIZE_MAX 16384U
#define IMAGE_CHECK_HEADER_SIZE 16U
#define IMAGE_CHECK_PAYLOAD_SIZE_MAX (IMAGE_CHECK_SIZE_MAX - IMAGE_CHECK_HEADER_SIZE)

#define IMAGE_CHECK_TOTAL_LENGTH_OFFSET 0U
#define IMAGE_CHECK_RESERVED0_OFFSET 4U
#define IMAGE_CHECK_CHECKSUM_OFFSET 8U
#define IMAGE_CHECK_RESERVED1_OFFSET 12U

/* The faults in the order they are judged: the first one found is the
 * verdict. */
enum image_check_result {
    IMAGE_CHECK_OK = 0,
    IMAGE_CHECK_TOO_SHORT,       /* fewer than 16 bytes */
    IMAGE_CHECK_TOO_LONG,        /* more than 16384 bytes */
    IMAGE_CHECK_LENGTH_MISMATCH, /* total_length is not the size */
    IMAGE_CHECK_RESERVED_NOT_ZERO,
    IMAGE_CHECK_CHECKSUM_MISMATCH
};

/* Where an image arrives in pieces: what image_check needs of it, kept as
 * the bytes go by. */
struct image_check_stream {
    unsigned char header[IMAGE_CHECK_HEADER_SIZE];
    /* Bytes fed, counted up to one past IMAGE_CHECK_SIZE_MAX. */
    uint32_t seen;
    uint32_t payload_sum;
    /* The first fault that ruled the image out, or IMAGE_CHECK_OK. */
    enum image_check_result fault;
};

/* The payload sum, chosen for the core by the compiler's predefined macros,
 * each near the least its core needs:
 *   M-profile cores with the DSP extension (M4, M7, M33 with it): USADA8
 *     adds a word's four bytes in one instruction, through <arm_acle.h>,
 *     which has it where the compiler says the core has its SIMD32 group;
 *   the other Mainline cores (M3, M33 without it): words in two 16-bit
 *     lanes, three data operations a word;
 *   ARMv6-M (M0, M0+) and ARMv8-M Baseline (M23): words added as they are
 *     and with their bytes swapped, in a few lines of Thumb-1 assembly,
 *     where the compiler would spill;
 *   AVR with GCC: four bytes a turn into a 16-bit sum, in AVR assembly;
 *   every other host and compiler: the plain byte loop.
 * All but the byte loop need GCC or Clang and read only whole words at
 * their boundaries, so that the image may still lie at any address.
 * Defining IMAGE_CHECK_SUM_BY_WORDS as 0 before the header is included
 * keeps the byte loop on every core, the smallest code, for a boot stage
 * that counts its bytes before its cycles; as 1, it asks for the lanes
 * where the core has no sum of its own (a host's tests do). */
#define IMAGE_BUILDER_SUM_BYTES 0
#define IMAGE_BUILDER_SUM_LANES 1
#define IMAGE_BUILDER_SUM_USADA8 2
#define IMAGE_BUILDER_SUM_THUMB1 3
#define IMAGE_BUILDER_SUM_AVR 4
#if defined(__GNUC__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define IMAGE_BUILDER_CORTEX_M 1
#else
#define IMAGE_BUILDER_CORTEX_M 0
#endif
#if defined(IMAGE_CHECK_SUM_BY_WORDS) && !IMAGE_CHECK_SUM_BY_WORDS
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_BYTES
#elif IMAGE_BUILDER_CORTEX_M && defined(__ARM_FEATURE_DSP) && defined(__ARM_FEATURE_SIMD32)
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_USADA8
#elif IMAGE_BUILDER_CORTEX_M && defined(__ARM_ARCH_ISA_THUMB) && __ARM_ARCH_ISA_THUMB >= 2
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_LANES
#elif IMAGE_BUILDER_CORTEX_M
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_THUMB1
#elif defined(__GNUC__) && !defined(__clang__) && defined(__AVR__)
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_AVR
#elif defined(IMAGE_CHECK_SUM_BY_WORDS)
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_LANES
#else
#define IMAGE_BUILDER_SUM IMAGE_BUILDER_SUM_BYTES
#endif

#if IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_USADA8
#include <arm_acle.h>
#endif

/* Where the core loads a word from any address (the Mainline Cortex-M
 * cores, whose instruction set is the whole of Thumb-2) the compiler makes
 * a header word's four byte reads one load, smaller than a call; at -Os it
 * does not inline the function by itself, since it weighs it before it
 * merges the reads. On an AVR the four reads go straight into the word's
 * registers, smaller than a call too. */
#if (IMAGE_BUILDER_CORTEX_M && defined(__ARM_ARCH_ISA_THUMB) && __ARM_ARCH_ISA_THUMB >= 2) ||                \
    (defined(__GNUC__) && defined(__AVR__))
#define IMAGE_BUILDER_WORD_INLINE __attribute__((__always_inline__))
#else
#define IMAGE_BUILDER_WORD_INLINE
#endif

/* The conversions the header makes, written as each language wants them:
 * C++ warns of a C cast. Words are reached through void, which has no
 * alignment for -Wcast-align to compare: the sum reads only aligned ones.
 * Undefined at the end of the header. */
#ifdef __cplusplus
#define IMAGE_BUILDER_BYTES_OF(pointer) static_cast<const unsigned char *>(pointer)
#define IMAGE_BUILDER_WORDS_OF(pointer)                                                                      \
    static_cast<const image_builder_word *>(static_cast<const void *>(pointer))
#define IMAGE_BUILDER_ADDRESS_OF(pointer) reinterpret_cast<uintptr_t>(pointer)
#else
#define IMAGE_BUILDER_BYTES_OF(pointer) ((const unsigned char *)(pointer))
#define IMAGE_BUILDER_WORDS_OF(pointer) ((const image_builder_word *)(const void *)(pointer))
#define IMAGE_BUILDER_ADDRESS_OF(pointer) ((uintptr_t)(pointer))
#endif

/* Whether size_t is narrower than 32 bits (16 on an AVR) or wider (64 on a
 * host), from SIZE_MAX; where <stdint.h> leaves that out (C++ before C++11
 * with avr-libc or newlib, unless __STDC_LIMIT_MACROS was defined before
 * its first inclusion), from the compiler's own, else taken as 32 bits. */
#if defined(SIZE_MAX)
#define IMAGE_BUILDER_SIZE_T_MAX SIZE_MAX
#elif defined(__SIZE_MAX__)
#define IMAGE_BUILDER_SIZE_T_MAX __SIZE_MAX__
#else
#define IMAGE_BUILDER_SIZE_T_MAX 0xFFFFFFFFU
#endif
#define IMAGE_BUILDER_SIZE_NARROW (IMAGE_BUILDER_SIZE_T_MAX < 0xFFFFFFFFU)
#define IMAGE_BUILDER_SIZE_WIDE (IMAGE_BUILDER_SIZE_T_MAX > 0xFFFFFFFFU)

/* A count of an image's bytes, which feed keeps at most one past
 * IMAGE_CHECK_SIZE_MAX, converted from uint32_t to size_t and back. Where
 * one is narrower than the other (a 16-bit size_t, a 64-bit one), a mask
 * that takes nothing from the count shows the compiler that it fits,
 * without a cast. */
#if IMAGE_BUILDER_SIZE_NARROW
#define IMAGE_BUILDER_SIZE_OF(count) ((count)&0x7FFFU)
#else
#define IMAGE_BUILDER_SIZE_OF(count) (count)
#endif
#if IMAGE_BUILDER_SIZE_WIDE
#define IMAGE_BUILDER_COUNT_OF(size) ((size)&0x7FFFU)
#else
#define IMAGE_BUILDER_COUNT_OF(size) (size)
#endif

/* The stream's own counts in feed: bytes fed, at most one past
 * IMAGE_CHECK_SIZE_MAX, and the length field. Where size_t is narrower than
 * 32 bits (16 on an AVR, which adds 32 bits a byte at a time) they are kept
 * in it, which holds them. */
#if IMAGE_BUILDER_SIZE_NARROW
typedef size_t image_builder_count;
#else
typedef uint32_t image_builder_count;
#endif

#ifdef __GNUC__
#define IMAGE_BUILDER_OUT_OF_LINE __attribute__((__noinline__, __unused__))
#else
#define IMAGE_BUILDER_OUT_OF_LINE inline
#endif

/* Bytes are read one at a time, so an image may lie at any address, on a
 * host of either byte order. */
static inline IMAGE_BUILDER_WORD_INLINE uint32_t image_check_word(const unsigned char *bytes)
{
#ifdef __AVR__
    /* GCC's AVR port puts each byte straight into its place in the word
     * when the bytes are ORed in at their shifts; built up a shift at a
     * time, it moves the whole word a byte at each step. */
    uint32_t byte1 = bytes[1];
    uint32_t byte2 = bytes[2];
    uint32_t byte3 = bytes[3];
    return bytes[0] | byte1 << 8 | byte2 << 16 | byte3 << 24;
#else
    /* Built up a shift at a time, so that the compiler cannot regroup the
     * ORs of two words read together (as image_check_header does), which
     * keeps it from merging each word's reads into one load. */
    uint32_t word = bytes[3];
    word = word << 8 | bytes[2];
    word = word << 8 | bytes[1];
    return word << 8 | bytes[0];
#endif
}

/* The length field as the stream reads it. Where it counts in a narrow
 * size_t, only the field's two low bytes: feed judges the field whole, and
 * relies on what it reads only once that found it within 16 to 16384,
 * which the two hold whole (before byte 4 it only decides whether to judge,
 * which finds no fault there). */
static inline IMAGE_BUILDER_WORD_INLINE image_builder_count image_builder_length(const unsigned char *header)
{
#if IMAGE_BUILDER_SIZE_NARROW
    size_t high = header[1];
    return high << 8 | header[0];
#else
    return image_check_word(header);
#endif
}

#if IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_LANES || IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_USADA8 ||         \
    IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_THUMB1
/* A word read from bytes of any type: may_alias keeps the read defined
 * where the bytes were stored as something else. */
typedef uint32_t __attribute__((__may_alias__)) image_builder_word;

/* The words of a turn, and the most bytes summed before the lanes are
 * folded into the sum, before a 16-bit lane can carry: the lanes by words
 * take the bytes at one place of 256 words, at most 256 * 255 = 65280;
 * Thumb-1's take two places of 128 words. USADA8 adds whole bytes into 32
 * bits, which no image can fill, and needs no fold. */
#if IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_USADA8
#define IMAGE_BUILDER_TURN_WORDS 8U
#define IMAGE_BUILDER_FOLD_BYTES IMAGE_CHECK_SIZE_MAX
#elif IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_THUMB1
#define IMAGE_BUILDER_TURN_WORDS 4U
#define IMAGE_BUILDER_FOLD_BYTES 512U
#else
#define IMAGE_BUILDER_TURN_WORDS 4U
#define IMAGE_BUILDER_FOLD_BYTES 1024U
#endif

/* Adds the bytes of count words, a whole number of turns and at most
 * IMAGE_BUILDER_FOLD_BYTES of bytes, to sum. */
static inline uint32_t image_builder_sum_words(uint32_t sum, const image_builder_word *words, size_t count)
{
    const image_builder_word *end = words + count;
#if IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_USADA8
    /* USADA8 adds the four bytes' distances from zero. Four words loaded
     * before they are summed lets the loads follow one another, each but
     * the first then a cycle rather than two, and eight a turn share the
     * loop's branch. */
    do {
        uint32_t word0 = words[0];
        uint32_t word1 = words[1];
        uint32_t word2 = words[2];
        uint32_t word3 = words[3];
        sum = __usada8(word0, 0, sum);
        sum = __usada8(word1, 0, sum);
        sum = __usada8(word2, 0, sum);
        sum = __usada8(word3, 0, sum);
        word0 = words[4];
        word1 = words[5];
        word2 = words[6];
        word3 = words[7];
        sum = __usada8(word0, 0, sum);
        sum = __usada8(word1, 0, sum);
        sum = __usada8(word2, 0, sum);
        sum = __usada8(word3, 0, sum);
        words += 8;
    } while (words != end);
    return sum;
#elif IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_THUMB1
    /* Thumb-1 has no shifted operand, so a lane mask would cost a shift, an
     * AND and an add a word. Instead each word is added twice, as it is and
     * with the bytes of each half swapped (REV16): three data operations a
     * word. A word's bytes b0 to b3 give b0 + 2^8 b1 + 2^16 b2 + 2^24 b3 and
     * b1 + 2^8 b0 + 2^16 b3 + 2^24 b2, together 257 (b0 + b1) + 2^16 257
     * (b2 + b3): twice is 257 times the sum of two 16-bit lanes, L of bytes
     * 0 and 1 and H of bytes 2 and 3, modulo 2^32. 257 is odd, so the lanes
     * come back, multiplied by its inverse (1 - 2^8)(1 + 2^16), while each
     * is below 2^16: at most 128 words, 128 * 510 = 65280. LDM brings a
     * turn's four words in five cycles: 21 cycles a turn of 16 bytes on a
     * Cortex-M0 (LDM 5, 12 data operations, CMP 1, BNE 3). GCC leaves the
     * asm six low registers at -O0, where the frame pointer takes one:
     * the words, the pointer and twice; the end, brought in where the
     * first word goes, waits in lr, which CMP reaches. GCC writes Thumb-1
     * inline assembly in the divided syntax and takes the unified one back
     * after it; Clang has the unified one only. */
    uint32_t twice = 0;
    register uint32_t word0 __asm__("r0") = IMAGE_BUILDER_ADDRESS_OF(end);
    register uint32_t word1 __asm__("r1");
    register uint32_t word2 __asm__("r2");
    register uint32_t word3 __asm__("r3");
    __asm__(".syntax unified\n\t"
            "mov lr, %[word0]\n"
            "1:\n\t"
            "ldm %[words]!, {%[word0], %[word1], %[word2], %[word3]}\n\t"
            "adds %[twice], %[word0]\n\t"
            "rev16 %[word0], %[word0]\n\t"
            "adds %[twice], %[word0]\n\t"
            "adds %[twice], %[word1]\n\t"
            "rev16 %[word1], %[word1]\n\t"
            "adds %[twice], %[word1]\n\t"
            "adds %[twice], %[word2]\n\t"
            "rev16 %[word2], %[word2]\n\t"
            "adds %[twice], %[word2]\n\t"
            "adds %[twice], %[word3]\n\t"
            "rev16 %[word3], %[word3]\n\t"
            "adds %[twice], %[word3]\n\t"
            "cmp %[words], lr\n\t"
            "bne 1b"
#ifndef __clang__
            "\n\t.syntax divided"
#endif
            : [words] "+l"(words), [twice] "+l"(twice), [word0] "+&l"(word0), [word1] "=&l"(word1),
              [word2] "=&l"(word2), [word3] "=&l"(word3)
            :
            : "cc", "memory", "lr");
    twice -= twice << 8;
    twice += twice << 16;
    return sum + (twice & 0xFFFFU) + (twice >> 16);
#else
    /* all adds the words whole, odd their bytes 1 and 3 in two 16-bit
     * lanes, whatever the byte order: three data operations a word, with
     * the shift in the AND's operand. That needs the mask in a register:
     * read from a volatile, it is nothing the compiler can fold into an
     * AND's immediate, which would cost a shift of its own. A word is its
     * bytes 0 and 2 plus odd's share moved up a byte, so the lanes of bytes
     * 0 and 2 are all less odd's moved up, modulo 2^32 as all is, exact
     * while no lane carries. */
    const volatile uint32_t lane_mask_stored = 0x00FF00FFU;
    const uint32_t lane_mask = lane_mask_stored;
    uint32_t all = 0;
    uint32_t odd = 0;
    uint32_t even;
    do {
        uint32_t word = words[0];
        all += word;
        odd += word >> 8 & lane_mask;
        word = words[1];
        all += word;
        odd += word >> 8 & lane_mask;
        word = words[2];
        all += word;
        odd += word >> 8 & lane_mask;
        word = words[3];
        all += word;
        odd += word >> 8 & lane_mask;
        words += 4;
    } while (words != end);
    even = all - (odd << 8);
    return sum + (even & 0xFFFFU) + (even >> 16) + (odd & 0xFFFFU) + (odd >> 16);
#endif
}

/* The sum by words, out of line: image_check and the stream share one
 * copy. Bytes one at a time up to the first word boundary and after the
 * last whole turn, so that one loop takes both. */
static IMAGE_BUILDER_OUT_OF_LINE uint32_t image_builder_sum(uint32_t sum, const unsigned char *bytes,
                                                            size_t count)
{
    while (count > 0) {
        if ((IMAGE_BUILDER_ADDRESS_OF(bytes) & 3U) != 0 || count < IMAGE_BUILDER_TURN_WORDS * 4U) {
            sum += *bytes++;
            --count;
        } else {
            size_t run = count < IMAGE_BUILDER_FOLD_BYTES ? count - count % (IMAGE_BUILDER_TURN_WORDS * 4U)
                                                          : IMAGE_BUILDER_FOLD_BYTES;
            sum = image_builder_sum_words(sum, IMAGE_BUILDER_WORDS_OF(bytes), run / 4U);
            bytes += run;
            count -= run;
        }
    }
    return sum;
}
#elif IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_AVR
/* Four bytes a turn into a 16-bit partial sum, which holds 257 bytes of 255
 * before it carries: folded into the sum every 256 bytes. The floor is a
 * byte's load and 16-bit add, 4 cycles; in C, GCC adds a turn's four bytes
 * apart before it adds them to the partial sum, 6 cycles a byte. Here a
 * turn costs 19 cycles: four times LD with increment (2), ADD and ADC of
 * the zero register (1 each), then DEC (1) and a taken BRNE (2). GCC's AVR
 * port names r0 __tmp_reg__ and the register it keeps 0 __zero_reg__;
 * Clang takes the byte loop. */
static IMAGE_BUILDER_OUT_OF_LINE uint32_t image_builder_sum(uint32_t sum, const unsigned char *bytes,
                                                            size_t count)
{
    while (count >= 4U) {
        uint8_t turns = count < 256U ? count / 4U & 0x3FU : 64U;
        uint16_t partial = 0;
        count -= turns * 4U;
        __asm__("1:\n\t"
                "ld __tmp_reg__, %a[bytes]+\n\t"
                "add %A[partial], __tmp_reg__\n\t"
                "adc %B[partial], __zero_reg__\n\t"
                "ld __tmp_reg__, %a[bytes]+\n\t"
                "add %A[partial], __tmp_reg__\n\t"
                "adc %B[partial], __zero_reg__\n\t"
                "ld __tmp_reg__, %a[bytes]+\n\t"
                "add %A[partial], __tmp_reg__\n\t"
                "adc %B[partial], __zero_reg__\n\t"
                "ld __tmp_reg__, %a[bytes]+\n\t"
                "add %A[partial], __tmp_reg__\n\t"
                "adc %B[partial], __zero_reg__\n\t"
                "dec %[turns]\n\t"
                "brne 1b"
                : [bytes] "+e"(bytes), [partial] "+r"(partial), [turns] "+r"(turns)
                :
                : "memory");
        sum += partial;
    }
    while (count > 0) {
        sum += *bytes++;
        --count;
    }
    return sum;
}
#endif

/* The checksum rule: each payload byte added as 0 to 255. At most
 * IMAGE_CHECK_PAYLOAD_SIZE_MAX bytes cannot wrap 32 bits. */
static inline uint32_t image_check_sum(uint32_t sum, const unsigned char *bytes, size_t count)
{
#if IMAGE_BUILDER_SUM != IMAGE_BUILDER_SUM_BYTES
    return image_builder_sum(sum, bytes, count);
#else
    /* Tested at the bottom: at -Os a loop tested at the top is laid out
     * with two branches taken a byte. */
    if (count > 0) {
        do
            sum += *bytes++;
        while (--count > 0);
    }
    return sum;
#endif
}

#if IMAGE_BUILDER_SUM == IMAGE_BUILDER_SUM_BYTES
/* The byte loop out of line for the stream's runs, so that it has the
 * registers to itself rather than share them with feed's state: with
 * Thumb-1's eight low registers, the sum would live on the stack. image_check keeps it
 * inline, the smaller. */
static IMAGE_BUILDER_OUT_OF_LINE uint32_t image_builder_sum(uint32_t sum, const unsigned char *bytes,
                                                            size_t count)
{
    return image_check_sum(sum, bytes, count);
}
#endif

static inline enum image_check_result image_check_size(size_t size)
{
    if (size < IMAGE_CHECK_HEADER_SIZE)
        return IMAGE_CHECK_TOO_SHORT;
    if (size > IMAGE_CHECK_SIZE_MAX)
        return IMAGE_CHECK_TOO_LONG;
    return IMAGE_CHECK_OK;
}

/* The verdict on an image of a size within the limits, from its header and
 * what its payload sums to. */
static inline enum image_check_result image_check_header(const unsigned char *header, size_t size,
                                                         uint32_t payload_sum)
{
    if (image_check_word(header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET) != size)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if ((image_check_word(header + IMAGE_CHECK_RESERVED0_OFFSET) |
         image_check_word(header + IMAGE_CHECK_RESERVED1_OFFSET)) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (image_check_word(header + IMAGE_CHECK_CHECKSUM_OFFSET) != payload_sum)
        return IMAGE_CHECK_CHECKSUM_MISMATCH;
    return IMAGE_CHECK_OK;
}

static inline enum image_check_result image_check(const void *image, size_t size)
{
    const unsigned char *bytes = IMAGE_BUILDER_BYTES_OF(image);
    enum image_check_result size_fault = image_check_size(size);
    if (size_fault != IMAGE_CHECK_OK)
        return size_fault;
    return image_check_header(
        bytes, size, image_check_sum(0, bytes + IMAGE_CHECK_HEADER_SIZE, size - IMAGE_CHECK_HEADER_SIZE));
}

/* Of the header, only the length field is cleared, so that feed may read it
 * before its four bytes are in; the other bytes are stored before they are
 * read. Clearing the whole header would be a loop that a compiler may turn
 * into a call to memset, which a boot stage without a C library does not
 * have. */
static inline void image_check_stream_start(struct image_check_stream *stream)
{
    stream->header[0] = stream->header[1] = stream->header[2] = stream->header[3] = 0;
    stream->seen = 0;
    stream->payload_sum = 0;
    stream->fault = IMAGE_CHECK_OK;
}

/* The fault that the count-th byte of an image rules it out with, when no
 * byte before it did; IMAGE_CHECK_OK when it rules nothing out. header holds
 * the first bytes, up to 16, and payload_sum what the bytes after them sum
 * to. These are the bytes that rule an image out, each with its fault:
 *   byte 4, the last of total_length: IMAGE_CHECK_LENGTH_MISMATCH when the
 *     field is below 16 or above 16384, so that no size could match it;
 *   byte 8, the last of reserved0, and byte 16, the last of reserved1:
 *     IMAGE_CHECK_RESERVED_NOT_ZERO when the word is not zero;
 *   byte total_length, the last the length field announces:
 *     IMAGE_CHECK_CHECKSUM_MISMATCH when the payload does not sum to the
 *     checksum field;
 *   byte total_length + 1: IMAGE_CHECK_LENGTH_MISMATCH, or
 *     IMAGE_CHECK_TOO_LONG when that is byte 16385.
 * No other byte rules an image out. A fault found at byte 16 with a length
 * field of 16 is that of the reserved word, as image_check orders them. */
static inline enum image_check_result image_check_fault_at(const unsigned char *header, uint32_t count,
                                                           uint32_t payload_sum)
{
    uint32_t length;
    if (count < IMAGE_CHECK_TOTAL_LENGTH_OFFSET + 4U)
        return IMAGE_CHECK_OK;
    length = image_check_word(header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
    if (length < IMAGE_CHECK_HEADER_SIZE || length > IMAGE_CHECK_SIZE_MAX)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (count >= IMAGE_CHECK_RESERVED0_OFFSET + 4U &&
        image_check_word(header + IMAGE_CHECK_RESERVED0_OFFSET) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (count < IMAGE_CHECK_HEADER_SIZE)
        return IMAGE_CHECK_OK;
    if (image_check_word(header + IMAGE_CHECK_RESERVED1_OFFSET) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (count < length)
        return IMAGE_CHECK_OK;
    if (count == length)
        return image_check_word(header + IMAGE_CHECK_CHECKSUM_OFFSET) != payload_sum
                   ? IMAGE_CHECK_CHECKSUM_MISMATCH
                   : IMAGE_CHECK_OK;
    return count > IMAGE_CHECK_SIZE_MAX ? IMAGE_CHECK_TOO_LONG : IMAGE_CHECK_LENGTH_MISMATCH;
}

/* Feed for a piece that may rule the image out, or that follows one that
 * did. Where the stream counts in a narrow size_t it is out of line, so
 * that the common piece does not push the registers it needs; there too
 * the header's bytes of a piece are stored in one run and judged at its
 * end. Either costs Thumb-2 more code than it saves. */
#if IMAGE_BUILDER_SIZE_NARROW && defined(__GNUC__)
#define IMAGE_BUILDER_FEED_JUDGED __attribute__((__noinline__, __unused__))
#else
#define IMAGE_BUILDER_FEED_JUDGED inline
#endif
/* Whether a count within the header is judged: each of 4, 8, 12 and 16 a
 * byte at a time; the end of each run past byte 4. */
#if IMAGE_BUILDER_SIZE_NARROW
#define IMAGE_BUILDER_HEADER_JUDGED(seen) ((seen) >= IMAGE_CHECK_TOTAL_LENGTH_OFFSET + 4U)
#else
#define IMAGE_BUILDER_HEADER_JUDGED(seen) (((seen)&3U) == 0)
#endif
static IMAGE_BUILDER_FEED_JUDGED enum image_check_result
image_builder_feed_judged(struct image_check_stream *stream, const unsigned char *next, size_t count)
{
    /* Kept in locals: a store into the header could alias the fields. */
    image_builder_count seen = IMAGE_BUILDER_SIZE_OF(stream->seen);
    uint32_t sum = stream->payload_sum;
    enum image_check_result fault = stream->fault;
    image_builder_count length = image_builder_length(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
    /* Counting stops one byte past IMAGE_CHECK_SIZE_MAX: that byte already
     * makes the image too long, and the count cannot wrap. */
    while (count > 0 && seen <= IMAGE_CHECK_SIZE_MAX) {
        size_t run = 1;
        if (seen < IMAGE_CHECK_HEADER_SIZE) {
#if IMAGE_BUILDER_SIZE_NARROW
            /* The header's bytes of the piece in one run, judged once at
             * its end: what rules the image out at byte 4, 8 or 16 still
             * does at any byte before the next of them, which is all
             * image_check_fault_at reads up to there. The copy stops where
             * the piece or the header ends: a loop with one exit could be
             * made a call to memcpy or memmove. */
            run = 0;
            do
                stream->header[seen + run] = next[run];
            while (++run < count && seen + run < IMAGE_CHECK_HEADER_SIZE);
#else
            stream->header[seen] = *next;
#endif
        } else {
            /* The payload goes to the sum in runs that end at the next byte
             * to be judged: the last one the length field announces (with
             * the header in and no fault, the field lies within 16 to
             * 16384), each one after it, or once the image is ruled out,
             * the last one counted. */
            image_builder_count end = fault != IMAGE_CHECK_OK ? IMAGE_CHECK_SIZE_MAX + 1U
                                      : seen < length         ? length
                                                              : seen + 1U;
            run = IMAGE_BUILDER_SIZE_OF(end - seen);
            if (run > count)
                run = count;
            sum = image_builder_sum(sum, next, run);
        }
        next += run;
        seen += IMAGE_BUILDER_COUNT_OF(run);
        count -= run;
        /* Of the header's bytes only 4, 8 and 16 can rule the image out
         * (12 judges again what 8 did); before byte 4 the length field
         * reads as the bytes that are in, and judging finds no fault. */
        if (fault == IMAGE_CHECK_OK &&
            ((seen <= IMAGE_CHECK_HEADER_SIZE && IMAGE_BUILDER_HEADER_JUDGED(seen)) || seen >= length)) {
            fault = image_check_fault_at(stream->header, seen, sum);
            length = image_builder_length(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
        }
    }
    stream->seen = seen;
    stream->payload_sum = sum;
    stream->fault = fault;
    return fault;
}

/* Returns IMAGE_CHECK_OK while the bytes fed so far may still begin a sound
 * image, and from the byte that rules it out on, the fault it did (see
 * image_check_fault_at), however the bytes were split: a piece is judged at
 * each of its bytes that can rule the image out, so that it gives what
 * feeding its bytes one at a time gives. Every byte is still counted and
 * summed, so that finish judges all that was fed. */
static inline enum image_check_result image_check_stream_feed(struct image_check_stream *stream,
                                                              const void *bytes, size_t count)
{
    const unsigned char *next = IMAGE_BUILDER_BYTES_OF(bytes);
    image_builder_count seen = IMAGE_BUILDER_SIZE_OF(stream->seen);
    /* The header's bytes are judged, and after the header only the bytes
     * from the last one the length field announces on: no other can rule
     * the image out. */
    image_builder_count length = image_builder_length(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
    /* The common piece, one that ends before the last byte the length field
     * announces once the header is in with no fault, rules nothing out: it
     * only goes to the sum, in one step. */
    if (stream->fault == IMAGE_CHECK_OK && seen >= IMAGE_CHECK_HEADER_SIZE && seen < length &&
        count < length - seen) {
        stream->seen = seen + IMAGE_BUILDER_COUNT_OF(count);
        stream->payload_sum = image_builder_sum(stream->payload_sum, next, count);
        return IMAGE_CHECK_OK;
    }
    return image_builder_feed_judged(stream, next, count);
}

/* The verdict feed last returned, without feeding anything. */
static inline enum image_check_result image_check_stream_fault(const struct image_check_stream *stream)
{
    return stream->fault;
}

/* The length field once the header is in, so that a receiver knows how many
 * bytes to wait for; 0 before. */
static inline uint32_t image_check_stream_expected_size(const struct image_check_stream *stream)
{
    if (stream->seen < IMAGE_CHECK_HEADER_SIZE)
        return 0;
    return image_check_word(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
}

/* What image_check gives for all the bytes fed, however they were split. */
static inline enum image_check_result image_check_stream_finish(const struct image_check_stream *stream)
{
    size_t size = IMAGE_BUILDER_SIZE_OF(stream->seen);
    enum image_check_result size_fault = image_check_size(size);
    if (size_fault != IMAGE_CHECK_OK)
        return size_fault;
    return image_check_header(stream->header, size, stream->payload_sum);
}

#undef IMAGE_BUILDER_BYTES_OF
#undef IMAGE_BUILDER_WORDS_OF
#undef IMAGE_BUILDER_ADDRESS_OF
#undef IMAGE_BUILDER_SUM
#undef IMAGE_BUILDER_SUM_BYTES
#undef IMAGE_BUILDER_SUM_LANES
#undef IMAGE_BUILDER_SUM_USADA8
#undef IMAGE_BUILDER_SUM_THUMB1
#undef IMAGE_BUILDER_SUM_AVR
#undef IMAGE_BUILDER_CORTEX_M
#undef IMAGE_BUILDER_TURN_WORDS
#undef IMAGE_BUILDER_FOLD_BYTES
#undef IMAGE_BUILDER_WORD_INLINE
#undef IMAGE_BUILDER_SIZE_OF
#undef IMAGE_BUILDER_COUNT_OF
#undef IMAGE_BUILDER_OUT_OF_LINE
#undef IMAGE_BUILDER_FEED_JUDGED
#undef IMAGE_BUILDER_HEADER_JUDGED
#undef IMAGE_BUILDER_SIZE_T_MAX
#undef IMAGE_BUILDER_SIZE_NARROW
#undef IMAGE_BUILDER_SIZE_WIDE

#endif
#endif
