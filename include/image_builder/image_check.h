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

/* The payload is summed a word at a time where a word load costs what a
 * byte load costs, from any address: the Mainline Cortex-M cores (ARMv7-M
 * and later: M3, M4, M7, M33), whose instruction set is the whole of
 * Thumb-2. ARMv6-M (M0, M0+) and ARMv8-M Baseline (M23) keep the byte loop,
 * the smallest code, and so does every other host. A build may choose by
 * defining IMAGE_CHECK_SUM_BY_WORDS as 1 or 0; words need GCC's or Clang's
 * may_alias. */
#if defined(__GNUC__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M' &&                         \
    defined(__ARM_ARCH_ISA_THUMB) && __ARM_ARCH_ISA_THUMB >= 2
#define IMAGE_BUILDER_WORD_LOADS 1
#else
#define IMAGE_BUILDER_WORD_LOADS 0
#endif
#if defined(IMAGE_CHECK_SUM_BY_WORDS)
#define IMAGE_BUILDER_SUM_BY_WORDS IMAGE_CHECK_SUM_BY_WORDS
#else
#define IMAGE_BUILDER_SUM_BY_WORDS IMAGE_BUILDER_WORD_LOADS
#endif

/* There the compiler makes a header word's four byte reads one load, smaller
 * than a call; at -Os it does not inline the function by itself, since it
 * weighs it before it merges the reads. */
#if IMAGE_BUILDER_WORD_LOADS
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

/* A count of an image's bytes, which feed keeps at most one past
 * IMAGE_CHECK_SIZE_MAX, converted from uint32_t to size_t and back. Where
 * one is narrower than the other (a 16-bit size_t, a 64-bit one), a mask
 * that takes nothing from the count shows the compiler that it fits,
 * without a cast. */
#if SIZE_MAX < UINT32_MAX
#define IMAGE_BUILDER_SIZE_OF(count) ((count)&0x7FFFU)
#else
#define IMAGE_BUILDER_SIZE_OF(count) (count)
#endif
#if SIZE_MAX > UINT32_MAX
#define IMAGE_BUILDER_COUNT_OF(size) ((size)&0x7FFFU)
#else
#define IMAGE_BUILDER_COUNT_OF(size) (size)
#endif

#ifdef __GNUC__
#define IMAGE_BUILDER_OUT_OF_LINE __attribute__((__noinline__, __unused__))
#else
#define IMAGE_BUILDER_OUT_OF_LINE inline
#endif

#if IMAGE_BUILDER_SUM_BY_WORDS
/* A word read from bytes of any type: may_alias keeps the read defined
 * where the bytes were stored as something else. */
typedef uint32_t __attribute__((__may_alias__)) image_builder_word;
#endif

/* Bytes are read one at a time, so an image may lie at any address, on a
 * host of either byte order. */
static inline IMAGE_BUILDER_WORD_INLINE uint32_t image_check_word(const unsigned char *bytes)
{
    uint32_t word = bytes[3];
    word = word << 8 | bytes[2];
    word = word << 8 | bytes[1];
    return word << 8 | bytes[0];
}

#if IMAGE_BUILDER_SUM_BY_WORDS
/* The sum by words, out of line: image_check and the stream share one
 * copy. */
static IMAGE_BUILDER_OUT_OF_LINE uint32_t image_builder_sum(uint32_t sum, const unsigned char *bytes,
                                                            size_t count)
{
    /* One byte at a time up to the first word boundary and after the last
     * pair of words, so that one loop takes both. */
    while (count > 0) {
        size_t round = count / 8U < 64U ? count / 8U : 64U;
        if ((IMAGE_BUILDER_ADDRESS_OF(bytes) & 3U) != 0 || round == 0) {
            sum += *bytes++;
            --count;
        } else {
            /* Each word's bytes 0 and 2 add up in one 16-bit lane of lanes,
             * bytes 1 and 3 in the other, whatever the byte order. A round
             * of at most 64 pairs of words brings a lane to at most
             * 64 * 4 * 255 = 65280, so the lanes are folded into the sum
             * before they can carry. Two words a turn halve the loop's own
             * cost. */
            const image_builder_word *words = IMAGE_BUILDER_WORDS_OF(bytes);
            const image_builder_word *end = words + round * 2U;
            uint32_t lanes = 0;
            bytes += round * 8U;
            count -= round * 8U;
            do {
                uint32_t word = words[0];
                lanes += (word & 0x00FF00FFU) + (word >> 8 & 0x00FF00FFU);
                word = words[1];
                lanes += (word & 0x00FF00FFU) + (word >> 8 & 0x00FF00FFU);
                words += 2;
            } while (words != end);
            sum += (lanes & 0xFFFFU) + (lanes >> 16);
        }
    }
    return sum;
}
#endif

/* The checksum rule: each payload byte added as 0 to 255. At most
 * IMAGE_CHECK_PAYLOAD_SIZE_MAX bytes cannot wrap 32 bits. */
static inline uint32_t image_check_sum(uint32_t sum, const unsigned char *bytes, size_t count)
{
#if IMAGE_BUILDER_SUM_BY_WORDS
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

#if !IMAGE_BUILDER_SUM_BY_WORDS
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
    /* Kept in locals: a store into the header could alias the fields. */
    uint32_t seen = stream->seen;
    uint32_t sum = stream->payload_sum;
    enum image_check_result fault = stream->fault;
    /* Each header byte is judged, and after the header only the bytes from
     * the last one the length field announces on: no other can rule the
     * image out. */
    uint32_t length = image_check_word(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
    /* Counting stops one byte past IMAGE_CHECK_SIZE_MAX: that byte already
     * makes the image too long, and the count cannot wrap. */
    while (count > 0 && seen <= IMAGE_CHECK_SIZE_MAX) {
        size_t run = 1;
        if (seen < IMAGE_CHECK_HEADER_SIZE) {
            stream->header[seen] = *next;
        } else {
            /* The payload goes to the sum in runs that end at the next byte
             * to be judged: the last one the length field announces (with
             * the header in and no fault, the field lies within 16 to
             * 16384), each one after it, or once the image is ruled out,
             * the last one counted. */
            uint32_t end = fault != IMAGE_CHECK_OK ? IMAGE_CHECK_SIZE_MAX + 1U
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
        if (fault == IMAGE_CHECK_OK && (seen <= IMAGE_CHECK_HEADER_SIZE || seen >= length)) {
            fault = image_check_fault_at(stream->header, seen, sum);
            length = image_check_word(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
        }
    }
    stream->seen = seen;
    stream->payload_sum = sum;
    stream->fault = fault;
    return fault;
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
#undef IMAGE_BUILDER_SUM_BY_WORDS
#undef IMAGE_BUILDER_WORD_LOADS
#undef IMAGE_BUILDER_WORD_INLINE
#undef IMAGE_BUILDER_SIZE_OF
#undef IMAGE_BUILDER_COUNT_OF
#undef IMAGE_BUILDER_OUT_OF_LINE

#endif
#endif
