// libFuzzer target: judges any bytes as an image with the firmware's check,
// whole and fed in pieces cut where the bytes say, and compares the verdicts
// with the tests' own reading of the layout, so that a wrong verdict, and not
// only a crash or a sanitizer report, stops the fuzzer. Each piece must get
// what feeding the same bytes one at a time gives after its last byte.
#include "reference_verdicts.hpp"

#include <image_builder/image_check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// The verdict after each count of bytes, fed one at a time; a fault, once
// returned, must stay.
std::vector<image_check_result> verdicts_byte_by_byte(std::string_view image)
{
    std::vector<image_check_result> verdicts(image.size() + 1, IMAGE_CHECK_OK);
    image_check_stream stream;
    image_check_stream_start(&stream);
    for (std::size_t count = 1; count <= image.size(); ++count) {
        verdicts[count] = image_check_stream_feed(&stream, image.data() + count - 1, 1);
        if (verdicts[count - 1] != IMAGE_CHECK_OK && verdicts[count] != verdicts[count - 1])
            __builtin_trap();
        if (verdicts[count] != reference_stream_verdict(image, count))
            __builtin_trap();
    }
    if (image_check_stream_finish(&stream) != reference_verdict(image))
        __builtin_trap();
    return verdicts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view image{reinterpret_cast<const char*>(data), size};
    const image_check_result expected = reference_verdict(image);
    if (image_check(data, size) != expected)
        __builtin_trap();
    const std::vector<image_check_result> verdicts = verdicts_byte_by_byte(image);
    image_check_stream stream;
    image_check_stream_start(&stream);
    // Each piece is as long as its first byte says, plus one.
    for (std::size_t offset = 0; offset < size;) {
        std::size_t count = std::min<std::size_t>(data[offset] + 1U, size - offset);
        if (image_check_stream_feed(&stream, data + offset, count) != verdicts[offset + count])
            __builtin_trap();
        offset += count;
    }
    if (image_check_stream_fault(&stream) != verdicts[size] || image_check_stream_finish(&stream) != expected)
        __builtin_trap();
    // And in one piece, across every byte that can rule it out.
    image_check_stream_start(&stream);
    if (image_check_stream_feed(&stream, data, size) != verdicts[size] ||
        image_check_stream_finish(&stream) != expected)
        __builtin_trap();
    return 0;
}
