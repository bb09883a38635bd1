// The firmware's check: the checked-in images get one verdict each from
// image_check, from the stream form however they are split, from the host's
// judgement and from image_inspect; every single-byte change is caught; the
// stream form refuses an image as soon as it can no longer be sound.
#include "command_runner.hpp"
#include "image_verdict.hpp"
#include "inspect_messages.hpp"

#include <image_builder/image_check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes golden(const std::string& name)
{
    std::string content = read_file(std::string(GOLDEN_IMAGE_DIRECTORY) + "/" + name);
    return {content.begin(), content.end()};
}

// Feeds the image in pieces of the given sizes, the last one repeated until
// the image is used up; feed must say OK until it returns a fault, and keep
// returning that fault.
image_check_result fed_in_pieces(const bytes& image, const std::vector<std::size_t>& pieces)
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

// What image_inspect's last line names.
image_check_result inspect_verdict(const std::string& path)
{
    command_request request;
    request.program = IMAGE_INSPECT_PATH;
    request.arguments = {"image_inspect", path};
    command_result result = run_command(request);
    std::string output = result.standard_output;
    std::size_t line_start = output.rfind('\n', output.size() - 2);
    std::string last = output.substr(line_start == std::string::npos ? 0 : line_start + 1);
    if (last == MESSAGE_IMAGE_OK && result.status == 0)
        return IMAGE_CHECK_OK;
    EXPECT_EQ(result.status, 255) << output;
    if (last == MESSAGE_IMAGE_TOO_SHORT)
        return IMAGE_CHECK_TOO_SHORT;
    if (last == MESSAGE_IMAGE_TOO_LONG)
        return IMAGE_CHECK_TOO_LONG;
    if (last == MESSAGE_LENGTH_MISMATCH)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (last == MESSAGE_RESERVED_NOT_ZERO)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (last.starts_with("checksum mismatch: "))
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
        bytes image = golden(test.file);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image_check(image.data(), image.size()), test.expected);
        EXPECT_EQ(judge_image(image).fault, test.expected);
        for (const std::vector<std::size_t>& pieces : splits_of(image.size())) {
            SCOPED_TRACE("first piece " + std::to_string(pieces.front()));
            EXPECT_EQ(fed_in_pieces(image, pieces), test.expected);
        }
        EXPECT_EQ(inspect_verdict(std::string(GOLDEN_IMAGE_DIRECTORY) + "/" + test.file), test.expected);
    }
}

// The fault a change at this offset must bring.
image_check_result fault_for_offset(std::size_t offset)
{
    if (offset < IMAGE_RESERVED0_OFFSET)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (offset < IMAGE_CHECKSUM_OFFSET || (offset >= IMAGE_RESERVED1_OFFSET && offset < IMAGE_HEADER_SIZE))
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    return IMAGE_CHECK_CHECKSUM_MISMATCH;
}

TEST(image_check, every_single_byte_change_is_caught)
{
    const bytes sound = golden("pattern_300.img");
    ASSERT_EQ(image_check(sound.data(), sound.size()), IMAGE_CHECK_OK);
    for (std::size_t offset = 0; offset < sound.size(); ++offset)
        for (unsigned flip : {0x01U, 0x80U, 0xFFU}) {
            bytes damaged = sound;
            damaged[offset] = static_cast<unsigned char>(damaged[offset] ^ flip);
            SCOPED_TRACE("offset " + std::to_string(offset) + " flip " + std::to_string(flip));
            EXPECT_EQ(image_check(damaged.data(), damaged.size()), fault_for_offset(offset));
            EXPECT_EQ(fed_in_pieces(damaged, {7}), fault_for_offset(offset));
            EXPECT_EQ(judge_image(damaged).fault, fault_for_offset(offset));
        }
}

TEST(image_check, size_edges)
{
    const bytes full = golden("full.img");
    bytes over = full;
    over.push_back(0);
    struct size_case {
        const char* name;
        bytes image;
        image_check_result expected;
    };
    const size_case cases[] = {
        {"nothing", {}, IMAGE_CHECK_TOO_SHORT},
        {"one byte short of a header", bytes(15, 0), IMAGE_CHECK_TOO_SHORT},
        {"a zeroed header claims length 0", bytes(16, 0), IMAGE_CHECK_LENGTH_MISMATCH},
        {"the largest image", full, IMAGE_CHECK_OK},
        {"one byte over the largest", over, IMAGE_CHECK_TOO_LONG},
        {"far over the largest", bytes(std::size_t{3} * IMAGE_SIZE_MAX, 0), IMAGE_CHECK_TOO_LONG},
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

// The rule a receiver relies on, written out plainly: whether the bytes so
// far can still begin a sound image.
bool could_still_be_sound(const bytes& image, std::size_t seen)
{
    auto word = [&](std::size_t offset) {
        return static_cast<std::uint32_t>(image[offset]) |
               static_cast<std::uint32_t>(image[offset + 1]) << 8 |
               static_cast<std::uint32_t>(image[offset + 2]) << 16 |
               static_cast<std::uint32_t>(image[offset + 3]) << 24;
    };
    if (seen >= 4 && (word(0) < 16 || word(0) > 16384 || seen > word(0)))
        return false;
    if ((seen >= 8 && word(4) != 0) || (seen >= 16 && word(12) != 0))
        return false;
    if (seen >= 16 && seen == word(0)) {
        std::uint32_t sum = 0;
        for (std::size_t index = 16; index < seen; ++index)
            sum += image[index];
        return sum == word(8);
    }
    return true;
}

TEST(image_check, stream_refuses_as_soon_as_an_image_cannot_be_sound)
{
    const char* files[] = {
        "pattern_300.img",       "length_mismatch_extended.img", "length_mismatch_field_past_limit.img",
        "reserved_not_zero.img", "checksum_mismatch.img",        "too_long.img",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        bytes image = golden(file);
        image_check_stream stream;
        image_check_stream_start(&stream);
        EXPECT_EQ(image_check_stream_expected_size(&stream), 0U);
        for (std::size_t seen = 1; seen <= image.size(); ++seen) {
            SCOPED_TRACE("byte " + std::to_string(seen));
            image_check_result fed = image_check_stream_feed(&stream, &image[seen - 1], 1);
            ASSERT_EQ(fed == IMAGE_CHECK_OK, could_still_be_sound(image, seen));
            std::uint32_t expected_size =
                seen < IMAGE_HEADER_SIZE ? 0 : read_image_header(image.data()).total_length;
            ASSERT_EQ(image_check_stream_expected_size(&stream), expected_size);
        }
    }
    // A receiver that waits for the announced size gets the whole verdict
    // from feed alone.
    bytes sound = golden("abc.img");
    image_check_stream stream;
    image_check_stream_start(&stream);
    EXPECT_EQ(image_check_stream_feed(&stream, sound.data(), IMAGE_HEADER_SIZE), IMAGE_CHECK_OK);
    ASSERT_EQ(image_check_stream_expected_size(&stream), sound.size());
    EXPECT_EQ(image_check_stream_feed(&stream, sound.data() + IMAGE_HEADER_SIZE, 3), IMAGE_CHECK_OK);
    EXPECT_EQ(image_check_stream_feed(&stream, sound.data(), 0), IMAGE_CHECK_OK);
    EXPECT_EQ(image_check_stream_feed(&stream, "x", 1), IMAGE_CHECK_LENGTH_MISMATCH);
}

// The image may lie at any address: the check reads bytes, not words.
TEST(image_check, any_alignment)
{
    const bytes sound = golden("pattern_300.img");
    bytes storage(sound.size() + 8);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        std::copy(sound.begin(), sound.end(), storage.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_EQ(image_check(storage.data() + offset, sound.size()), IMAGE_CHECK_OK) << offset;
    }
}

} // namespace
