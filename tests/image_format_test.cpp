// The image header and checksum: the layout's edge cases byte for byte, and
// each form of the checksum against a plain byte-wise sum.
#include "image_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes image_of(const bytes& payload)
{
    bytes buffer(IMAGE_SIZE_MAX, 0xAA);
    std::copy(payload.begin(), payload.end(), buffer.begin() + IMAGE_HEADER_SIZE);
    fill_image_header(buffer.data(), payload.size());
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(IMAGE_HEADER_SIZE + payload.size())};
}

struct layout_case {
    const char* name;
    bytes payload;
    bytes expected_header;
};

TEST(image_format, header_edge_cases)
{
    const layout_case cases[] = {
        {"empty payload", {}, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"abc", {0x61, 0x62, 0x63}, {0x13, 0, 0, 0, 0, 0, 0, 0, 0x26, 0x01, 0, 0, 0, 0, 0, 0}},
        {"one byte 0xFF counts 255, not -1", {0xFF}, {0x11, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {"largest payload fills the buffer",
         bytes(PAYLOAD_SIZE_MAX, 0x01),
         {0x00, 0x40, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0}},
        {"largest payload of 0xFF, the largest sum",
         bytes(PAYLOAD_SIZE_MAX, 0xFF),
         {0x00, 0x40, 0, 0, 0, 0, 0, 0, 0x10, 0xB0, 0x3F, 0, 0, 0, 0, 0}},
    };
    for (const layout_case& test : cases) {
        SCOPED_TRACE(test.name);
        bytes image = image_of(test.payload);
        ASSERT_EQ(image.size(), IMAGE_HEADER_SIZE + test.payload.size());
        EXPECT_EQ(bytes(image.begin(), image.begin() + IMAGE_HEADER_SIZE), test.expected_header);
        EXPECT_EQ(bytes(image.begin() + IMAGE_HEADER_SIZE, image.end()), test.payload);
    }
}

std::uint32_t bytewise_sum(const unsigned char* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t index = 0; index < size; ++index)
        sum += data[index];
    return sum;
}

TEST(image_format, checksum_matches_bytewise_sum)
{
    std::mt19937 generator(20261218);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> high_byte(0x80, 0xFF);
    std::vector<std::size_t> sizes = {0,  1,   2,   15,  16,   17,   31,    32,
                                      33, 255, 256, 257, 4095, 4096, 16367, 16368};
    std::uniform_int_distribution<std::size_t> any_size(0, PAYLOAD_SIZE_MAX);
    for (int round = 0; round < 40; ++round)
        sizes.push_back(any_size(generator));

    // One byte of slack in front, so that payloads also start off any alignment.
    bytes storage(PAYLOAD_SIZE_MAX + 16);
    for (std::size_t size : sizes)
        for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            // Odd sizes take only bytes of 0x80 and above, which a signed sum would get wrong.
            std::uniform_int_distribution<int>& bytes_from = size % 2 == 0 ? any_byte : high_byte;
            std::generate(storage.begin(), storage.end(),
                          [&] { return static_cast<unsigned char>(bytes_from(generator)); });
            SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset));
            std::span<const unsigned char> payload{storage.data() + offset, size};
            std::uint32_t expected = bytewise_sum(storage.data() + offset, size);
            EXPECT_EQ(image_checksum(payload), expected);
            // Each form on its own, so that neither can go wrong unnoticed on
            // a host where the other one is the one in use.
            EXPECT_EQ(payload_sum_portable(payload), expected);
#if defined(__SSE2__)
            EXPECT_EQ(payload_sum_sse2(payload), expected);
#endif
        }
}

TEST(image_format, checksum_ignores_header_and_bytes_past_payload)
{
    bytes buffer(IMAGE_SIZE_MAX, 0xEE);
    buffer[IMAGE_HEADER_SIZE] = 0x05;
    fill_image_header(buffer.data(), 1);
    EXPECT_EQ(buffer[8], 0x05);
    EXPECT_EQ(
        (bytes{buffer[4], buffer[5], buffer[6], buffer[7], buffer[12], buffer[13], buffer[14], buffer[15]}),
        bytes(8, 0));
}

} // namespace
