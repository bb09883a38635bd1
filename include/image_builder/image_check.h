/* The boot image layout and its check, for the boot stage that starts an
 * image and the firmware that receives one: C99 and C++, freestanding. */
#ifndef IMAGE_BUILDER_IMAGE_CHECK_H
#define IMAGE_BUILDER_IMAGE_CHECK_H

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

/* Bytes are read one at a time, so an image may lie at any address, on a
 * host of either byte order. */
static inline uint32_t image_check_word(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* The checksum rule: each payload byte added as 0 to 255. At most
 * IMAGE_CHECK_PAYLOAD_SIZE_MAX bytes cannot wrap 32 bits. */
static inline uint32_t image_check_sum(uint32_t sum, const unsigned char *bytes, size_t count)
{
    while (count-- > 0)
        sum += *bytes++;
    return sum;
}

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
    const unsigned char *bytes = (const unsigned char *)image;
    enum image_check_result size_fault = image_check_size(size);
    if (size_fault != IMAGE_CHECK_OK)
        return size_fault;
    return image_check_header(
        bytes, size, image_check_sum(0, bytes + IMAGE_CHECK_HEADER_SIZE, size - IMAGE_CHECK_HEADER_SIZE));
}

/* The header is left as it is: each of its bytes is stored before it is
 * read. Clearing it would be a loop that a compiler may turn into a call to
 * memset, which a boot stage without a C library does not have. */
static inline void image_check_stream_start(struct image_check_stream *stream)
{
    stream->seen = 0;
    stream->payload_sum = 0;
    stream->fault = IMAGE_CHECK_OK;
}

/* The first fault the bytes fed so far show as soon as one of them rules the
 * image out: a length field outside the limits once it is in, a reserved
 * word not zero once it is in, more bytes than the length field or than
 * IMAGE_CHECK_SIZE_MAX, and a checksum that does not match once the last byte is
 * in. IMAGE_CHECK_OK while they may still begin a sound image. */
static inline enum image_check_result image_check_stream_fault(const struct image_check_stream *stream)
{
    uint32_t seen = stream->seen;
    uint32_t length;
    if (seen < IMAGE_CHECK_TOTAL_LENGTH_OFFSET + 4U)
        return IMAGE_CHECK_OK;
    length = image_check_word(stream->header + IMAGE_CHECK_TOTAL_LENGTH_OFFSET);
    if (length < IMAGE_CHECK_HEADER_SIZE || length > IMAGE_CHECK_SIZE_MAX)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (seen >= IMAGE_CHECK_RESERVED0_OFFSET + 4U &&
        image_check_word(stream->header + IMAGE_CHECK_RESERVED0_OFFSET) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (seen < IMAGE_CHECK_HEADER_SIZE)
        return IMAGE_CHECK_OK;
    if (image_check_word(stream->header + IMAGE_CHECK_RESERVED1_OFFSET) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (seen > IMAGE_CHECK_SIZE_MAX)
        return IMAGE_CHECK_TOO_LONG;
    if (seen > length)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (seen < length)
        return IMAGE_CHECK_OK;
    /* Whole: one more byte would make the length wrong instead. */
    return image_check_header(stream->header, length, stream->payload_sum);
}

/* Returns IMAGE_CHECK_OK while the bytes so far may still begin a sound
 * image, and from the first byte that rules it out on, the fault that did
 * (see image_check_stream_fault). Every byte is still counted and summed, so
 * that finish judges all that was fed. */
static inline enum image_check_result image_check_stream_feed(struct image_check_stream *stream,
                                                              const void *bytes, size_t count)
{
    const unsigned char *next = (const unsigned char *)bytes;
    /* Kept in a local: a store into the header could alias the count. */
    uint32_t seen = stream->seen;
    while (count > 0 && seen < IMAGE_CHECK_HEADER_SIZE) {
        stream->header[seen++] = *next++;
        --count;
    }
    if (count > 0 && seen <= IMAGE_CHECK_SIZE_MAX) {
        /* Counting stops one byte past IMAGE_CHECK_SIZE_MAX: that byte already
         * makes the image too long, and the count cannot wrap. */
        size_t room = IMAGE_CHECK_SIZE_MAX + 1U - seen;
        size_t taken = count < room ? count : room;
        stream->payload_sum = image_check_sum(stream->payload_sum, next, taken);
        seen += (uint32_t)taken;
    }
    stream->seen = seen;
    if (stream->fault == IMAGE_CHECK_OK)
        stream->fault = image_check_stream_fault(stream);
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
    enum image_check_result size_fault = image_check_size(stream->seen);
    if (size_fault != IMAGE_CHECK_OK)
        return size_fault;
    return image_check_header(stream->header, stream->seen, stream->payload_sum);
}

#endif
