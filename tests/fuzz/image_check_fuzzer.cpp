// libFuzzer target: judges any bytes as an image with the firmware's check,
// whole and fed in pieces cut where the bytes say, and compares both
// verdicts with the tests' own reading of the layout, so that a wrong
// verdict, and not only a crash or a sanitizer report, stops the fuzzer.
#include "test_images.hpp"

#include <image_builder/image_check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

image_check_result expected_verdict(std::string_view image)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    image_check_result expected = expected_verdict({reinterpret_cast<const char*>(data), size});
    if (image_check(data, size) != expected)
        __builtin_trap();
    image_check_stream stream;
    image_check_stream_start(&stream);
    // Each piece is as long as its first byte says, plus one.
    for (std::size_t offset = 0; offset < size;) {
        std::size_t count = std::min<std::size_t>(data[offset] + 1U, size - offset);
        (void)image_check_stream_feed(&stream, data + offset, count);
        offset += count;
    }
    if (image_check_stream_finish(&stream) != expected)
        __builtin_trap();
    return 0;
}
