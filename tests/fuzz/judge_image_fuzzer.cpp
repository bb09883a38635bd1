// libFuzzer target: judges any bytes as an image and checks the verdict
// against a plain reading of the layout, so that a wrong verdict, and not
// only a crash or a sanitizer report, stops the fuzzer. The firmware's check,
// whole and fed in pieces cut where the bytes say, must agree.
#include "image_format.hpp"
#include "image_verdict.hpp"

#include <image_builder/image_check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

std::uint32_t word_at(const std::uint8_t* data, std::size_t offset)
{
    return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

image_check_result expected_fault(const std::uint8_t* data, std::size_t size)
{
    if (size < 16)
        return IMAGE_CHECK_TOO_SHORT;
    if (size > 16384)
        return IMAGE_CHECK_TOO_LONG;
    std::uint32_t sum = 0;
    for (std::size_t index = 16; index < size; ++index)
        sum += data[index];
    if (word_at(data, 0) != size)
        return IMAGE_CHECK_LENGTH_MISMATCH;
    if (word_at(data, 4) != 0 || word_at(data, 12) != 0)
        return IMAGE_CHECK_RESERVED_NOT_ZERO;
    if (word_at(data, 8) != sum)
        return IMAGE_CHECK_CHECKSUM_MISMATCH;
    return IMAGE_CHECK_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    image_verdict verdict = judge_image({data, size});
    if (verdict.fault != expected_fault(data, size))
        __builtin_trap();
    if (size >= 16 && size <= 16384 &&
        (verdict.header.total_length != word_at(data, 0) || verdict.payload_size != size - 16))
        __builtin_trap();
    if (image_check(data, size) != verdict.fault)
        __builtin_trap();
    image_check_stream stream;
    image_check_stream_start(&stream);
    // Each piece is as long as its first byte says, plus one.
    for (std::size_t offset = 0; offset < size;) {
        std::size_t count = std::min<std::size_t>(data[offset] + 1U, size - offset);
        (void)image_check_stream_feed(&stream, data + offset, count);
        offset += count;
    }
    if (image_check_stream_finish(&stream) != verdict.fault)
        __builtin_trap();
    return 0;
}
