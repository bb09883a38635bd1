// The boot image layout shared by every command and test: a 16-byte header of
// little-endian words in front of the unchanged payload, and its checksum.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr std::size_t IMAGE_SIZE_MAX = 16384;
inline constexpr std::size_t IMAGE_HEADER_SIZE = 16;
inline constexpr std::size_t PAYLOAD_SIZE_MAX = IMAGE_SIZE_MAX - IMAGE_HEADER_SIZE;

// In an image each field is little-endian whatever the host's byte order;
// fill_image_header and read_image_header convert.
struct image_header {
    std::uint32_t total_length;
    std::uint32_t reserved0;
    std::uint32_t checksum;
    std::uint32_t reserved1;
};
static_assert(sizeof(image_header) == IMAGE_HEADER_SIZE);

// Converts between host order and the image's little-endian order, both ways.
constexpr std::uint32_t little_endian(std::uint32_t value)
{
    if constexpr (std::endian::native == std::endian::little)
        return value;
    else
        return __builtin_bswap32(value);
}

// The sum of the payload bytes, each taken as 0 to 255. A payload of at most
// PAYLOAD_SIZE_MAX bytes cannot wrap 32 bits. Summing the payload alone
// equals summing the whole zero-padded payload area of an image buffer.
inline std::uint32_t image_checksum(std::span<const unsigned char> payload)
{
    std::uint64_t sum = 0;
    std::size_t index = 0;
#if defined(__SSE2__)
    // psadbw sums sixteen bytes in two 64-bit lanes: fewer than half the
    // instructions of the loop the compiler makes of the byte-wise sum.
    // The byte-wise loop below is the portable form and sums what is left.
    // NOLINTBEGIN(portability-simd-intrinsics)
    constexpr std::size_t BLOCK_SIZE = sizeof(__m128i);
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (; index + BLOCK_SIZE <= payload.size(); index += BLOCK_SIZE) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload.data() + index));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(block, zero));
    }
    sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
    // NOLINTEND(portability-simd-intrinsics)
#endif
    for (; index < payload.size(); ++index)
        sum += payload[index];
    return static_cast<std::uint32_t>(sum);
}

// Writes the whole header, reserved words included, over the first
// IMAGE_HEADER_SIZE bytes of the image buffer; the payload must be in place.
inline void fill_image_header(unsigned char* image_buffer, std::size_t payload_length)
{
    image_header header{};
    header.total_length = little_endian(static_cast<std::uint32_t>(payload_length + IMAGE_HEADER_SIZE));
    header.checksum = little_endian(image_checksum({image_buffer + IMAGE_HEADER_SIZE, payload_length}));
    std::memcpy(image_buffer, &header, sizeof header);
}

// The header at the front of an image, its fields in host byte order.
inline image_header read_image_header(const unsigned char* image)
{
    image_header header{};
    std::memcpy(&header, image, sizeof header);
    header.total_length = little_endian(header.total_length);
    header.reserved0 = little_endian(header.reserved0);
    header.checksum = little_endian(header.checksum);
    header.reserved1 = little_endian(header.reserved1);
    return header;
}
