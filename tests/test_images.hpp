// The tests' own reading of the image layout, written apart from the
// program's and the firmware's code so that a fault there cannot hide in the
// expected bytes too: the word reader, the sum, and images and payloads made
// with them. Every test and the fuzzer take their expectations from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

// A little-endian 32-bit word of the image.
inline std::uint32_t reference_word(std::string_view image, std::size_t offset)
{
    std::uint32_t word = 0;
    for (std::size_t byte = 4; byte-- > 0;)
        word = word << 8 | static_cast<unsigned char>(image[offset + byte]);
    return word;
}

// Every byte added as 0 to 255.
inline std::uint32_t reference_sum(std::string_view payload)
{
    return std::accumulate(
        payload.begin(), payload.end(), std::uint32_t{0},
        [](std::uint32_t sum, char byte) { return sum + static_cast<unsigned char>(byte); });
}

inline std::string word_bytes(std::uint32_t word)
{
    std::string bytes;
    for (int byte = 0; byte < 4; ++byte)
        bytes += static_cast<char>(word >> (8 * byte));
    return bytes;
}

// The 16-byte header (length, 0, sum, 0) in front of the payload.
inline std::string image_of(std::string_view payload)
{
    auto length = static_cast<std::uint32_t>(payload.size() + 16);
    return word_bytes(length) + word_bytes(0) + word_bytes(reference_sum(payload)) + word_bytes(0) +
           std::string(payload);
}

// Every byte value turns up, 0x80 and above among them.
inline std::string pattern_of(std::size_t size)
{
    std::string payload(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        payload[index] = static_cast<char>((index * 131 + 7) % 256);
    return payload;
}
