// Judging an image held in memory: its header, what its payload sums to, and
// the first fault found, in the order image_inspect reports them.
#pragma once

#include "image_format.hpp"

#include <span>

enum class image_fault { none, too_short, too_long, length_mismatch, reserved_not_zero, checksum_mismatch };

struct image_verdict {
    image_fault fault = image_fault::none;
    image_header header{};
    std::size_t payload_size = 0;
    std::uint32_t payload_sum = 0;
};

// A length of -1 is one that could not be found, as for a pipe: it may be
// any length, so it counts as too long.
inline image_fault image_size_fault(long length)
{
    if (length < 0 || length > static_cast<long>(IMAGE_SIZE_MAX))
        return image_fault::too_long;
    if (length < static_cast<long>(IMAGE_HEADER_SIZE))
        return image_fault::too_short;
    return image_fault::none;
}

// Takes any bytes; only an image of a size within the limits has its header
// and payload looked at.
inline image_verdict judge_image(std::span<const unsigned char> image)
{
    image_verdict verdict;
    verdict.fault = image.size() > IMAGE_SIZE_MAX ? image_fault::too_long
                                                  : image_size_fault(static_cast<long>(image.size()));
    if (verdict.fault != image_fault::none)
        return verdict;
    verdict.header = read_image_header(image.data());
    verdict.payload_size = image.size() - IMAGE_HEADER_SIZE;
    verdict.payload_sum = image_checksum(image.subspan(IMAGE_HEADER_SIZE));
    if (verdict.header.total_length != image.size())
        verdict.fault = image_fault::length_mismatch;
    else if (verdict.header.reserved0 != 0 || verdict.header.reserved1 != 0)
        verdict.fault = image_fault::reserved_not_zero;
    else if (verdict.header.checksum != verdict.payload_sum)
        verdict.fault = image_fault::checksum_mismatch;
    return verdict;
}
