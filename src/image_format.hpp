// The image's limits under the commands' own names, and writing the header
// of an image the builder makes. The layout, its limits and the checksum rule
// are the firmware's header's.
#pragma once

#include <image_builder/image_check.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t IMAGE_SIZE_MAX = IMAGE_CHECK_SIZE_MAX;
inline constexpr std::size_t IMAGE_HEADER_SIZE = IMAGE_CHECK_HEADER_SIZE;
inline constexpr std::size_t PAYLOAD_SIZE_MAX = IMAGE_CHECK_PAYLOAD_SIZE_MAX;

inline void store_word(unsigned char* bytes, std::uint32_t value)
{
    for (std::size_t byte = 0; byte < 4; ++byte)
        bytes[byte] = static_cast<unsigned char>(value >> (8 * byte));
}

// Writes the whole header, reserved words included, over the first
// IMAGE_HEADER_SIZE bytes of the image buffer; the payload must be in place.
// Summing the payload alone equals summing the zero-padded payload area.
inline void fill_image_header(unsigned char* image_buffer, std::size_t payload_length)
{
    store_word(image_buffer + IMAGE_CHECK_TOTAL_LENGTH_OFFSET,
               static_cast<std::uint32_t>(payload_length + IMAGE_HEADER_SIZE));
    store_word(image_buffer + IMAGE_CHECK_RESERVED0_OFFSET, 0);
    store_word(image_buffer + IMAGE_CHECK_CHECKSUM_OFFSET,
               image_check_sum(0, image_buffer + IMAGE_HEADER_SIZE, payload_length));
    store_word(image_buffer + IMAGE_CHECK_RESERVED1_OFFSET, 0);
}
