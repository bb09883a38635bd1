// The header the builder writes: the layout's edge cases byte for byte, and
// the sum against the tests' own at sizes and alignments that matter.
#include "image_format.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

// Builds in a buffer whose bytes past the payload are not zero, as the
// builder's block is not cleared.
std::string built_image(const std::string& payload)
{
    std::string buffer(16384, '\xAA');
    buffer.replace(16, payload.size(), payload);
    fill_image_header(reinterpret_cast<unsigned char*>(buffer.data()), payload.size());
    return buffer.substr(0, 16 + payload.size());
}

TEST(image_format, header_edge_cases)
{
    struct layout_case {
        const char* name;
        std::string payload;
        std::string expected_header;
    };
    using namespace std::string_literals;
    const layout_case cases[] = {
        {"empty payload", "", "\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s},
        {"abc", "abc", "\x13\0\0\0\0\0\0\0\x26\x01\0\0\0\0\0\0"s},
        {"one byte 0xFF counts 255, not -1", "\xFF", "\x11\0\0\0\0\0\0\0\xFF\0\0\0\0\0\0\0"s},
        {"largest payload fills the buffer", std::string(16368, '\x01'),
         "\0\x40\0\0\0\0\0\0\xF0\x3F\0\0\0\0\0\0"s},
        {"largest payload of 0xFF, the largest sum", std::string(16368, '\xFF'),
         "\0\x40\0\0\0\0\0\0\x10\xB0\x3F\0\0\0\0\0"s},
    };
    for (const layout_case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(built_image(test.payload), test.expected_header + test.payload);
    }
}

TEST(image_format, checksum_matches_the_tests_own_sum)
{
    std::mt19937 generator(20261218);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> high_byte(0x80, 0xFF);
    std::vector<std::size_t> sizes = {0, 1, 2, 15, 16, 17, 255, 256, 4096, 16367, 16368};
    std::uniform_int_distribution<std::size_t> any_size(0, 16368);
    for (int round = 0; round < 20; ++round)
        sizes.push_back(any_size(generator));
    for (std::size_t size : sizes) {
        // Odd sizes take only bytes of 0x80 and above, which a signed sum would get wrong.
        std::uniform_int_distribution<int>& bytes_from = size % 2 == 0 ? any_byte : high_byte;
        std::string payload(size, '\0');
        std::generate(payload.begin(), payload.end(),
                      [&] { return static_cast<char>(bytes_from(generator)); });
        SCOPED_TRACE("size " + std::to_string(size));
        EXPECT_EQ(reference_word(built_image(payload), 8), reference_sum(payload));
    }
}

} // namespace
