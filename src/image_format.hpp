// The boot image layout as the commands and tests use it: the header record
// in host byte order, reading and writing it, and the checksum. The layout
// itself, its constants and its rules come from the firmware's header.
#pragma once

#include <image_builder/image_check.h>

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The header's four fields in host byte order.
struct image_header {
    std::uint32_t total_length;
    std::uint32_t reserved0;
    std::uint32_t checksum;
    std::uint32_t reserved1;
};

// The checksum rule as the firmware applies it, a byte at a time.
inline std::uint32_t payload_sum_portable(std::span<const unsigned char> payload)
{
    return image_check_sum(0, payload.data(), payload.size());
}

#if defined(__SSE2__)
// psadbw sums sixteen bytes in two 64-bit lanes: fewer than half the
// instructions of the loop the compiler makes of the byte-wise sum. The
// byte-wise rule sums what is left.
inline std::uint32_t payload_sum_sse2(std::span<const unsigned char> payload)
{
    constexpr std::size_t BLOCK_SIZE = sizeof(__m128i);
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    std::size_t index = 0;
    for (; index + BLOCK_SIZE <= payload.size(); index += BLOCK_SIZE) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload.data() + index));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(block, zero));
    }
    // The low 32 bits of each lane are enough: the sum is taken modulo 2^32
    // like the byte-wise one, and 32-bit x86 has no 64-bit move out of a
    // register.
    auto sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes)) +
               static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(lanes, lanes)));
    return image_check_sum(sum, payload.data() + index, payload.size() - index);
}
#endif

// The sum of the payload bytes, each taken as 0 to 255. Summing the payload
// alone equals summing the whole zero-padded payload area of an image buffer.
inline std::uint32_t image_checksum(std::span<const unsigned char> payload)
{
#if defined(__SSE2__)
    return payload_sum_sse2(payload);
#else
    return payload_sum_portable(payload);
#endif
}

inline void store_word(unsigned char* bytes, std::uint32_t value)
{
    for (std::size_t byte = 0; byte < 4; ++byte)
        bytes[byte] = static_cast<unsigned char>(value >> (8 * byte));
}

// Writes the whole header, reserved words included, over the first
// IMAGE_HEADER_SIZE bytes of the image buffer; the payload must be in place.
inline void fill_image_header(unsigned char* image_buffer, std::size_t payload_length)
{
    store_word(image_buffer + IMAGE_TOTAL_LENGTH_OFFSET,
               static_cast<std::uint32_t>(payload_length + IMAGE_HEADER_SIZE));
    store_word(image_buffer + IMAGE_RESERVED0_OFFSET, 0);
    store_word(image_buffer + IMAGE_CHECKSUM_OFFSET,
               image_checksum({image_buffer + IMAGE_HEADER_SIZE, payload_length}));
    store_word(image_buffer + IMAGE_RESERVED1_OFFSET, 0);
}

// The header at the front of an image, its fields in host byte order.
inline image_header read_image_header(const unsigned char* image)
{
    return {image_check_word(image + IMAGE_TOTAL_LENGTH_OFFSET),
            image_check_word(image + IMAGE_RESERVED0_OFFSET), image_check_word(image + IMAGE_CHECKSUM_OFFSET),
            image_check_word(image + IMAGE_RESERVED1_OFFSET)};
}
