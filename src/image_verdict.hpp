// Judging an image held in memory: its header, what its payload sums to, and
// the first fault found, by the firmware's own rules and in their order.
#pragma once

#include "image_format.hpp"

#include <span>

struct image_verdict {
    image_check_result fault = IMAGE_CHECK_OK;
    image_header header{};
    std::size_t payload_size = 0;
    std::uint32_t payload_sum = 0;
};

// Takes any bytes; only an image of a size within the limits has its header
// and payload looked at. The verdict is image_check's, with the host's
// faster sum.
inline image_verdict judge_image(std::span<const unsigned char> image)
{
    image_verdict verdict;
    verdict.fault = image_check_size(image.size());
    if (verdict.fault != IMAGE_CHECK_OK)
        return verdict;
    verdict.header = read_image_header(image.data());
    verdict.payload_size = image.size() - IMAGE_HEADER_SIZE;
    verdict.payload_sum = image_checksum(image.subspan(IMAGE_HEADER_SIZE));
    verdict.fault = image_check_header(image.data(), image.size(), verdict.payload_sum);
    return verdict;
}
