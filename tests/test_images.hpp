// Images and payloads for the tests, made independently of the program's
// own code, so that a fault there cannot hide in the expected bytes too.
#pragma once

#include "image_format.hpp"

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>

inline std::uint32_t sum_of(const std::string& payload)
{
    return std::accumulate(
        payload.begin(), payload.end(), std::uint32_t{0},
        [](std::uint32_t total, char byte) { return total + static_cast<unsigned char>(byte); });
}

inline std::string image_of(const std::string& payload)
{
    auto length = static_cast<std::uint32_t>(payload.size() + IMAGE_HEADER_SIZE);
    std::uint32_t sum = sum_of(payload);
    std::string header(IMAGE_HEADER_SIZE, '\0');
    for (std::size_t byte = 0; byte < 4; ++byte) {
        header[byte] = static_cast<char>(length >> (8 * byte));
        header[8 + byte] = static_cast<char>(sum >> (8 * byte));
    }
    return header + payload;
}

// Every byte value turns up, 0x80 and above among them.
inline std::string pattern_of(std::size_t size)
{
    std::string payload(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        payload[index] = static_cast<char>((index * 131 + 7) % 256);
    return payload;
}
