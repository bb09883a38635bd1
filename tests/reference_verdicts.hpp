// The tests' own verdicts on an image, from their own reading of the layout
// (test_images.hpp): whole, and after each byte when the image arrives in a
// stream. The tests and the fuzzer compare the firmware's check with these.
#pragma once

#include "test_images.hpp"

#include <image_builder/image_check.h>

#include <cstddef>
#include <string_view>

// What judging all the bytes gives: the faults in the order they are judged.
inline image_check_result reference_verdict(std::string_view image)
{
    if (image.size() < 16)
        return IMAGE_CHECK_TOO_SHORT;
    if (image.size() > 16384)
        return IMAGE_CHECK_TOO_LONG;
    if (reference_word(image, 0) != image.size())
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (reference_word(image, 4) != 0 || reference_word(image, 12) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (reference_word(image, 8) != reference_sum(image.substr(16)))
        return IMAGE_CHECK_CHECKSUM_MISMATCH;
    return IMAGE_CHECK_OK;
}

// What a stream shows once the first count bytes of image are in: the fault
// of the earliest byte that rules it out, bytes counted from 1. Byte 4 ends
// the length field, 8 reserved0, 16 reserved1; byte total_length is the last
// the field announces and the one after it is one too many.
inline image_check_result reference_stream_verdict(std::string_view image, std::size_t count)
{
    if (count < 4)
        return IMAGE_CHECK_OK;
    std::uint32_t length = reference_word(image, 0);
    if (length < 16 || length > 16384)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (count >= 8 && reference_word(image, 4) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (count >= 16 && reference_word(image, 12) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (count >= length && reference_word(image, 8) != reference_sum(image.substr(16, length - 16)))
        return IMAGE_CHECK_CHECKSUM_MISMATCH;
    if (count > length)
        return length == 16384 ? IMAGE_CHECK_TOO_LONG : IMAGE_CHECK_LENGTH_MISMATCH;
    return IMAGE_CHECK_OK;
}
