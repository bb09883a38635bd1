// The firmware's check: the checked-in images get one verdict each from
// image_check, from the stream form however they are split, and from
// image_inspect; every single-byte change is caught; the stream form refuses
// an image at the byte that rules it out, whatever pieces bring that byte;
// the sum is that of one byte at a time at any alignment. Built twice: as
// the host's own header, and with the sum by words that Mainline Cortex-M
// cores use (IMAGE_CHECK_SUM_BY_WORDS).
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "reference_verdicts.hpp"
#include "test_images.hpp"

#include <image_builder/image_check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::string golden(const std::string& name)
{
    return read_file(std::string(GOLDEN_IMAGE_DIRECTORY) + "/" + name);
}

// Feeds the image in pieces of the given sizes, the last one repeated until
// the image is used up; once feed returns a fault it must keep returning it.
image_check_result fed_in_pieces(const std::string& image, const std::vector<std::size_t>& pieces)
{
    image_check_stream stream;
    image_check_stream_start(&stream);
    std::size_t offset = 0;
    std::size_t piece = 0;
    image_check_result first_fault = IMAGE_CHECK_OK;
    while (offset < image.size()) {
        std::size_t count = std::min(pieces[std::min(piece++, pieces.size() - 1)], image.size() - offset);
        image_check_result fed = image_check_stream_feed(&stream, image.data() + offset, count);
        if (first_fault != IMAGE_CHECK_OK) {
            EXPECT_EQ(fed, first_fault) << "a fault must stay";
        }
        EXPECT_EQ(image_check_stream_fault(&stream), fed);
        first_fault = fed;
        offset += count;
    }
    return image_check_stream_finish(&stream);
}

std::vector<std::vector<std::size_t>> splits_of(std::size_t size)
{
    std::vector<std::vector<std::size_t>> splits = {{size + 1}, {1}, {3}, {7}, {15, 1}, {16, 13}, {251}};
    std::mt19937 generator(static_cast<std::mt19937::result_type>(size));
    std::uniform_int_distribution<std::size_t> any_piece(0, 600);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::size_t> pieces;
        for (std::size_t total = 0; total < size;) {
            std::size_t count = any_piece(generator);
            pieces.push_back(count);
            total += count == 0 ? 1 : count;
        }
        pieces.push_back(1);
        splits.push_back(pieces);
    }
    return splits;
}

// The verdict image_inspect's last line names.
image_check_result inspect_verdict(const std::string& path)
{
    command_request request;
    request.program = tested_inspect();
    request.arguments = {"image_inspect", path};
    command_result result = run_command(request);
    std::string output = result.standard_output;
    std::size_t line_start = output.rfind('\n', output.size() - 2);
    std::string last = output.substr(line_start == std::string::npos ? 0 : line_start + 1);
    if (last == IMAGE_OK && result.status == 0)
        return IMAGE_CHECK_OK;
    EXPECT_EQ(result.status, 1) << output;
    if (last == IMAGE_TOO_SHORT)
        return IMAGE_CHECK_TOO_SHORT;
    if (last == IMAGE_TOO_LONG)
        return IMAGE_CHECK_TOO_LONG;
    if (last == LENGTH_MISMATCH)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (last == RESERVED_NOT_ZERO)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (last.starts_with("checksum mismatch: payload sums to 0x"))
        return IMAGE_CHECK_CHECKSUM_MISMATCH;
    ADD_FAILURE() << "no verdict in: " << output;
    return IMAGE_CHECK_OK;
}

TEST(image_check, golden_images_have_one_verdict)
{
    struct golden_case {
        const char* file;
        image_check_result expected;
    };
    const golden_case cases[] = {
        {"empty.img", IMAGE_CHECK_OK},
        {"abc.img", IMAGE_CHECK_OK},
        {"full.img", IMAGE_CHECK_OK},
        {"pattern_300.img", IMAGE_CHECK_OK},
        {"too_short.img", IMAGE_CHECK_TOO_SHORT},
        {"too_long.img", IMAGE_CHECK_TOO_LONG},
        {"length_mismatch_truncated.img", IMAGE_CHECK_LENGTH_MISMATCH},
        {"length_mismatch_extended.img", IMAGE_CHECK_LENGTH_MISMATCH},
        {"length_mismatch_field_past_limit.img", IMAGE_CHECK_LENGTH_MISMATCH},
        {"reserved_not_zero.img", IMAGE_CHECK_RESERVED_NOT_ZERO},
        {"checksum_mismatch.img", IMAGE_CHECK_CHECKSUM_MISMATCH},
    };
    for (const golden_case& test : cases) {
        SCOPED_TRACE(test.file);
        std::string image = golden(test.file);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image_check(image.data(), image.size()), test.expected);
        for (const std::vector<std::size_t>& pieces : splits_of(image.size())) {
            SCOPED_TRACE("first piece " + std::to_string(pieces.front()));
            EXPECT_EQ(fed_in_pieces(image, pieces), test.expected);
        }
        EXPECT_EQ(inspect_verdict(std::string(GOLDEN_IMAGE_DIRECTORY) + "/" + test.file), test.expected);
    }
}

// The fault a change at this offset must bring: the length, the reserved
// words and the checksum are each checked against the rest.
image_check_result fault_for_offset(std::size_t offset)
{
    if (offset < 4)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (offset < 8 || (offset >= 12 && offset < 16))
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    return IMAGE_CHECK_CHECKSUM_MISMATCH;
}

TEST(image_check, every_single_byte_change_is_caught)
{
    const std::string sound = golden("pattern_300.img");
    ASSERT_EQ(sound, image_of(sound.substr(16)));
    ASSERT_EQ(image_check(sound.data(), sound.size()), IMAGE_CHECK_OK);
    for (std::size_t offset = 0; offset < sound.size(); ++offset)
        for (unsigned flip : {0x01U, 0x80U, 0xFFU}) {
            std::string damaged = sound;
            damaged[offset] = static_cast<char>(static_cast<unsigned char>(damaged[offset]) ^ flip);
            SCOPED_TRACE("offset " + std::to_string(offset) + " flip " + std::to_string(flip));
            EXPECT_EQ(image_check(damaged.data(), damaged.size()), fault_for_offset(offset));
            EXPECT_EQ(fed_in_pieces(damaged, {7}), fault_for_offset(offset));
        }
}

TEST(image_check, sizes_and_lengths)
{
    const std::string sound = image_of(pattern_of(40));
    const std::string largest = golden("full.img");
    struct size_case {
        const char* name;
        std::string image;
        image_check_result expected;
    };
    const size_case cases[] = {
        {"nothing", "", IMAGE_CHECK_TOO_SHORT},
        {"one byte short of a header", std::string(15, '\0'), IMAGE_CHECK_TOO_SHORT},
        {"a zeroed header claims length 0", std::string(16, '\0'), IMAGE_CHECK_LENGTH_MISMATCH},
        {"the empty payload's image", image_of(""), IMAGE_CHECK_OK},
        {"truncated by one byte", sound.substr(0, sound.size() - 1), IMAGE_CHECK_LENGTH_MISMATCH},
        {"one byte appended", sound + '\0', IMAGE_CHECK_LENGTH_MISMATCH},
        {"the largest image", largest, IMAGE_CHECK_OK},
        {"one byte over the largest", largest + '\0', IMAGE_CHECK_TOO_LONG},
        {"far over the largest", std::string(std::size_t{3} * 16384, '\0'), IMAGE_CHECK_TOO_LONG},
    };
    for (const size_case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(image_check(test.image.data(), test.image.size()), test.expected);
        EXPECT_EQ(fed_in_pieces(test.image, {test.image.size() + 1}), test.expected);
        EXPECT_EQ(fed_in_pieces(test.image, {1}), test.expected);
    }
    // The image is never read when its size is out of bounds.
    EXPECT_EQ(image_check(nullptr, 15), IMAGE_CHECK_TOO_SHORT);
    EXPECT_EQ(image_check(nullptr, static_cast<std::size_t>(-1)), IMAGE_CHECK_TOO_LONG);
}

// Each fault at the byte that rules the image out, and not one byte before:
// the bytes up to it are fed one at a time. Each faulty value is chosen so
// that no earlier byte could tell.
TEST(image_check, stream_refuses_at_the_byte_that_rules_an_image_out)
{
    const std::string abc = image_of("abc");
    const std::string largest = golden("full.img");
    auto with_word = [](std::string image, std::size_t offset, std::uint32_t word) {
        return image.replace(offset, 4, word_bytes(word));
    };
    struct earliest_case {
        const char* name;
        std::string image;
        std::size_t ruled_out_at;
        image_check_result expected;
    };
    const earliest_case cases[] = {
        {"a length field below a header", with_word(abc, 0, 15), 4, IMAGE_CHECK_LENGTH_MISMATCH},
        {"a length field far past the largest", with_word(abc, 0, 0x01000013), 4,
         IMAGE_CHECK_LENGTH_MISMATCH},
        {"reserved0 not zero, before the header is in", with_word(abc, 4, 0x01000000), 8,
         IMAGE_CHECK_RESERVED_NOT_ZERO},
        {"reserved1 not zero", with_word(abc, 12, 0x01000000), 16, IMAGE_CHECK_RESERVED_NOT_ZERO},
        {"one byte more than the length field", abc + 'd', 20, IMAGE_CHECK_LENGTH_MISMATCH},
        {"one byte more than the largest image", largest + 'x', 16385, IMAGE_CHECK_TOO_LONG},
        {"a wrong sum, at the last byte", with_word(abc, 8, 0x127), 19, IMAGE_CHECK_CHECKSUM_MISMATCH},
        {"a wrong sum stays the fault when more bytes follow", with_word(abc, 8, 0x127) + "de", 19,
         IMAGE_CHECK_CHECKSUM_MISMATCH},
        {"a wrong sum in the largest image, a byte more", with_word(largest, 8, 0) + 'x', 16384,
         IMAGE_CHECK_CHECKSUM_MISMATCH},
        // Byte 16 ends both the header and the image: the reserved word first.
        {"the empty payload's image with reserved1 and the sum wrong",
         with_word(with_word(image_of(""), 12, 1), 8, 1), 16, IMAGE_CHECK_RESERVED_NOT_ZERO},
        {"the empty payload's image and a byte more", image_of("") + 'x', 17, IMAGE_CHECK_LENGTH_MISMATCH},
        {"the length field and reserved0 both wrong: the length field's byte first",
         with_word(with_word(abc, 0, 15), 4, 1), 4, IMAGE_CHECK_LENGTH_MISMATCH},
        {"a sound image is never refused", abc, 0, IMAGE_CHECK_OK},
        {"nor the empty payload's, whose length field is the smallest", image_of(""), 0, IMAGE_CHECK_OK},
        {"nor the largest", largest, 0, IMAGE_CHECK_OK},
    };
    for (const earliest_case& test : cases) {
        SCOPED_TRACE(test.name);
        image_check_stream stream;
        image_check_stream_start(&stream);
        EXPECT_EQ(image_check_stream_expected_size(&stream), 0U);
        for (std::size_t seen = 1; seen <= test.image.size(); ++seen) {
            image_check_result fed = image_check_stream_feed(&stream, &test.image[seen - 1], 1);
            bool ruled_out = test.ruled_out_at != 0 && seen >= test.ruled_out_at;
            ASSERT_EQ(fed, ruled_out ? test.expected : IMAGE_CHECK_OK) << "byte " << seen;
            ASSERT_EQ(image_check_stream_expected_size(&stream),
                      seen < 16 ? 0 : reference_word(test.image, 0))
                << "byte " << seen;
        }
        EXPECT_EQ(image_check_stream_finish(&stream), image_check(test.image.data(), test.image.size()));
    }
    // A receiver that waits for the announced size gets the whole verdict
    // from feed alone.
    image_check_stream stream;
    image_check_stream_start(&stream);
    EXPECT_EQ(image_check_stream_feed(&stream, abc.data(), 16), IMAGE_CHECK_OK);
    ASSERT_EQ(image_check_stream_expected_size(&stream), abc.size());
    EXPECT_EQ(image_check_stream_feed(&stream, abc.data() + 16, 3), IMAGE_CHECK_OK);
    EXPECT_EQ(image_check_stream_feed(&stream, abc.data(), 0), IMAGE_CHECK_OK);
    EXPECT_EQ(image_check_stream_feed(&stream, "x", 1), IMAGE_CHECK_LENGTH_MISMATCH);
}

// The verdict after each count of bytes, fed one byte at a time.
std::vector<image_check_result> verdicts_byte_by_byte(const std::string& image)
{
    std::vector<image_check_result> verdicts(image.size() + 1, IMAGE_CHECK_OK);
    image_check_stream stream;
    image_check_stream_start(&stream);
    for (std::size_t count = 1; count <= image.size(); ++count)
        verdicts[count] = image_check_stream_feed(&stream, &image[count - 1], 1);
    return verdicts;
}

// Whatever pieces bring the bytes, each feed returns what feeding them one
// at a time gives after its last byte. The images are cut once and twice at
// and around every count where a byte can rule one out: the ends of the
// header words, the length field's count and one past it, the largest image
// and one past it.
TEST(image_check, any_split_gives_the_verdict_of_one_byte_at_a_time)
{
    const std::string abc = image_of("abc");
    const std::string largest = golden("full.img");
    auto with_word = [](std::string image, std::size_t offset, std::uint32_t word) {
        return image.replace(offset, 4, word_bytes(word));
    };
    struct split_case {
        const char* name;
        std::string image;
    };
    const split_case cases[] = {
        {"a sound image", image_of(pattern_of(300))},
        {"a sound image and bytes after it", image_of(pattern_of(300)) + pattern_of(40)},
        {"the empty payload's image and bytes after it", image_of("") + "xyz"},
        {"the largest image", largest},
        {"the largest image and bytes after it", largest + pattern_of(20)},
        {"the largest image with a wrong sum, and bytes after it", with_word(largest, 8, 1) + pattern_of(20)},
        {"a length field of 100 and 20000 bytes", with_word(image_of(pattern_of(19984)), 0, 100)},
        {"a length field below a header", with_word(abc, 0, 15) + pattern_of(30)},
        {"a length field past the largest", with_word(abc, 0, 16385) + pattern_of(30)},
        {"reserved0 not zero", with_word(abc, 4, 1) + pattern_of(30)},
        {"reserved1 not zero", with_word(abc, 12, 0x80000000) + pattern_of(30)},
        {"a wrong sum and bytes after it", with_word(abc, 8, 0x127) + pattern_of(30)},
        {"a wrong sum, the image cut short", with_word(image_of(pattern_of(300)), 8, 0).substr(0, 200)},
        {"the empty payload's image with reserved1 and the sum wrong",
         with_word(with_word(image_of(""), 12, 1), 8, 1) + "x"},
    };
    for (const split_case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string& image = test.image;
        const std::vector<image_check_result> expected = verdicts_byte_by_byte(image);
        // One at a time is what the tests' own reading says, byte for byte.
        for (std::size_t count = 0; count <= image.size(); ++count)
            ASSERT_EQ(expected[count], reference_stream_verdict(image, count)) << "byte " << count;
        std::vector<std::size_t> boundaries = {4, 8, 12, 16, 16384, 16385};
        std::uint32_t length = reference_word(image, 0);
        boundaries.push_back(length);
        boundaries.push_back(length + std::size_t{1});
        std::vector<std::size_t> cuts = {0};
        for (std::size_t boundary : boundaries)
            cuts.insert(cuts.end(), {boundary - 1, boundary, boundary + 1});
        std::erase_if(cuts, [&image](std::size_t cut) { return cut >= image.size(); });
        for (std::size_t first : cuts)
            for (std::size_t second : cuts) {
                if (second < first)
                    continue;
                SCOPED_TRACE("cut at " + std::to_string(first) + " and " + std::to_string(second));
                image_check_stream stream;
                image_check_stream_start(&stream);
                for (auto [from, to] : {std::pair{std::size_t{0}, first}, std::pair{first, second},
                                        std::pair{second, image.size()}})
                    ASSERT_EQ(image_check_stream_feed(&stream, image.data() + from, to - from), expected[to])
                        << "after byte " << to;
                ASSERT_EQ(image_check_stream_finish(&stream), reference_verdict(image));
            }
    }
}

// Whatever the alignment of the first byte and the length, the sum is that
// of one byte at a time: lengths around a word, a pair of words, a round of
// the word sum (64 pairs, 512 bytes) and two, and the longest payload; bytes
// of 0xFF bring each of the word sum's lanes to the most it can hold before
// it is folded, so that a fold one pair late carries.
TEST(image_check, sum_is_that_of_one_byte_at_a_time)
{
    const std::size_t lengths[] = {0,    1,    2,    3,    4,    5,     6,     7,     8,     9,    10,   11,
                                   12,   15,   16,   17,   23,   24,    25,    503,   504,   505,  511,  512,
                                   513,  519,  520,  1015, 1016, 1017,  1023,  1024,  1025,  1031, 1032, 2047,
                                   2048, 2049, 2056, 4099, 8192, 16360, 16361, 16366, 16367, 16368};
    const std::string patterned = pattern_of(16368 + 3);
    const std::string all_ones(16368 + 3, '\xFF');
    for (const std::string* bytes : {&patterned, &all_ones})
        for (std::size_t offset = 0; offset < 4; ++offset) {
            // Copied to a word-aligned block, so that the offset is the
            // alignment of the first byte.
            std::vector<std::uint32_t> words(bytes->size() / 4 + 2);
            auto* block = reinterpret_cast<unsigned char*>(words.data());
            std::copy(bytes->begin(), bytes->end(), block);
            for (std::size_t length : lengths) {
                SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length) +
                             (bytes == &all_ones ? " of 0xFF" : ""));
                std::uint32_t expected = 7 + reference_sum(std::string_view(*bytes).substr(offset, length));
                EXPECT_EQ(image_check_sum(7, block + offset, length), expected);
            }
        }
    EXPECT_EQ(reference_sum(all_ones.substr(0, 16368)), 16368U * 255U);
    // The largest image of 0xFF bytes, whole and streamed, at each
    // alignment.
    const std::string largest = image_of(all_ones.substr(0, 16368));
    for (std::size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        std::vector<std::uint32_t> words(largest.size() / 4 + 2);
        auto* block = reinterpret_cast<unsigned char*>(words.data());
        std::copy(largest.begin(), largest.end(), block + offset);
        EXPECT_EQ(image_check(block + offset, largest.size()), IMAGE_CHECK_OK);
        auto streamed = [&] {
            image_check_stream stream;
            image_check_stream_start(&stream);
            for (std::size_t fed = 0; fed < largest.size(); fed += 512)
                (void)image_check_stream_feed(&stream, block + offset + fed,
                                              std::min<std::size_t>(512, 16384 - fed));
            return image_check_stream_finish(&stream);
        };
        EXPECT_EQ(streamed(), IMAGE_CHECK_OK);
        block[offset + 16383] = 0xFE;
        EXPECT_EQ(image_check(block + offset, largest.size()), IMAGE_CHECK_CHECKSUM_MISMATCH);
        EXPECT_EQ(streamed(), IMAGE_CHECK_CHECKSUM_MISMATCH);
    }
}

// The image may lie at any address.
TEST(image_check, any_alignment)
{
    const std::string sound = golden("pattern_300.img");
    for (std::size_t offset = 0; offset < 8; ++offset) {
        std::string storage = std::string(offset, '\0') + sound;
        EXPECT_EQ(image_check(storage.data() + offset, sound.size()), IMAGE_CHECK_OK) << offset;
    }
}

} // namespace
