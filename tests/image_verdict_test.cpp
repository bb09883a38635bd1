// Judging an image in memory: every single-byte change of a sound image is
// caught with the fault its place calls for, and the size limits hold.
#include "image_format.hpp"
#include "image_verdict.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds images in memory from patterned payloads, passes their bytes to judge_image through a
// small adapter and compares the verdict with what the layout demands. Sound images must come back
// with length, payload size and sum in agreement. A 56-byte image is then damaged one byte at a
// time, the expected fault worked out from the offset alone. Last, a table sets image sizes
// against the length field.
image_verdict judge(const std::string& image)
{
    return judge_image({reinterpret_cast<const unsigned char*>(image.data()), image.size()});
}

// The fault a change at this offset must bring: the length, the reserved
// words and the checksum are each checked against the rest.
image_check_result fault_for_offset(std::size_t offset)
{
    if (offset < 4)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (offset < 8 || (offset >= 12 && offset < 16))
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    // Left are offsets 8 to 11, the stored sum, and 16 onwards, the payload: changing either side
    // alone breaks their agreement.
    return IMAGE_CHECK_CHECKSUM_MISMATCH;
}

TEST(image_verdict, sound_images_are_ok)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{4097},
                             std::size_t{PAYLOAD_SIZE_MAX}}) {
        SCOPED_TRACE("payload of " + std::to_string(size));
        image_verdict verdict = judge(image_of(pattern_of(size)));
        EXPECT_EQ(verdict.fault, IMAGE_CHECK_OK);
        EXPECT_EQ(verdict.header.total_length, size + IMAGE_HEADER_SIZE);
        EXPECT_EQ(verdict.payload_size, size);
        EXPECT_EQ(verdict.header.checksum, verdict.payload_sum);
    }
}

TEST(image_verdict, every_single_byte_change_is_caught)
{
    const std::string sound = image_of(pattern_of(40));
    for (std::size_t offset = 0; offset < sound.size(); ++offset)
        for (unsigned flip : {0x01U, 0x80U, 0xFFU}) {
            // A fresh copy each time keeps the damage to one byte. No flip is zero, so that byte
            // always differs, and a payload byte moves the sum by at most 255, too little to wrap
            // round to the old value.
            std::string damaged = sound;
            damaged[offset] = static_cast<char>(static_cast<unsigned char>(damaged[offset]) ^ flip);
            SCOPED_TRACE("offset " + std::to_string(offset) + " flip " + std::to_string(flip));
            EXPECT_EQ(judge(damaged).fault, fault_for_offset(offset));
        }
}

TEST(image_verdict, sizes_and_lengths)
{
    const std::string sound = image_of(pattern_of(40));
    const std::string largest = image_of(pattern_of(PAYLOAD_SIZE_MAX));
    struct size_case {
        const char* name;
        std::string image;
        image_check_result expected;
    };
    // The last row also fixes the order of judging: its field says 16384 but it holds 16385 bytes,
    // so testing the length field before the size limit would give a mismatch instead.
    const size_case cases[] = {
        {"nothing", "", IMAGE_CHECK_TOO_SHORT},
        {"one byte short of a header", std::string(15, '\0'), IMAGE_CHECK_TOO_SHORT},
        {"a zeroed header claims length 0", std::string(16, '\0'), IMAGE_CHECK_LENGTH_MISMATCH},
        {"the empty payload's image", image_of(""), IMAGE_CHECK_OK},
        {"truncated by one byte", sound.substr(0, sound.size() - 1), IMAGE_CHECK_LENGTH_MISMATCH},
        {"one byte appended", sound + '\0', IMAGE_CHECK_LENGTH_MISMATCH},
        {"the largest image", largest, IMAGE_CHECK_OK},
        {"one byte over the largest", largest + '\0', IMAGE_CHECK_TOO_LONG},
    };
    for (const size_case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(judge(test.image).fault, test.expected);
    }
}

} // namespace
