// libFuzzer target: judges any bytes as an image and checks the verdict
// against a plain reading of the layout, so that a wrong verdict, and not
// only a crash or a sanitizer report, stops the fuzzer.
#include "image_format.hpp"
#include "image_verdict.hpp"

#include <cstddef>
#include <cstdint>

namespace {

std::uint32_t word_at(const std::uint8_t* data, std::size_t offset)
{
    return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

image_fault expected_fault(const std::uint8_t* data, std::size_t size)
{
    if (size < 16)
        return image_fault::too_short;
    if (size > 16384)
        return image_fault::too_long;
    std::uint32_t sum = 0;
    for (std::size_t index = 16; index < size; ++index)
        sum += data[index];
    if (word_at(data, 0) != size)
        return image_fault::length_mismatch;
    if (word_at(data, 4) != 0 || word_at(data, 12) != 0)
        return image_fault::reserved_not_zero;
    if (word_at(data, 8) != sum)
        return image_fault::checksum_mismatch;
    return image_fault::none;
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
    return 0;
}
