// image_inspect: reads an image back, prints its header and says whether it
// is sound, with status 0 for a sound image and 255 for anything else.
#include "command_support.hpp"
#include "image_format.hpp"
#include "image_verdict.hpp"
#include "inspect_messages.hpp"

#include <cstdio>

namespace {

constexpr int FAILURE = -1;

int inspect_image(int argc, char* argv[]);

} // namespace

int main(int argc, char* argv[])
{
    int status = inspect_image(argc, argv);
    // What it prints is the command's product: a report that did not reach
    // standard output (a full disk) must not end in success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return FAILURE;
    return status;
}

namespace {

int inspect_image(int argc, char* argv[])
{
    if (argc != 2) {
        std::printf(INSPECT_USAGE_FORMAT, program_name(argc, argv, INSPECT_NAME_WHEN_UNNAMED));
        return FAILURE;
    }

    // An image never exceeds this block, so it needs no allocation that
    // could fail.
    unsigned char image[IMAGE_SIZE_MAX];
    std::size_t image_size = 0;
    {
        owned_file file = open_unbuffered(argv[1], "rb");
        if (!file) {
            report(MESSAGE_IMAGE_NOT_OPENED);
            return FAILURE;
        }
        // Too long a file is refused before anything is read, so a large file
        // is never read whole. One shorter than a header is read too, since a
        // file that measures less than it holds (a /proc file) is too long.
        long length = file_length(file.get());
        image_check_result size_fault = image_size_fault(length);
        if (size_fault == IMAGE_CHECK_TOO_LONG) {
            report(MESSAGE_IMAGE_TOO_LONG);
            return FAILURE;
        }
        image_size = static_cast<std::size_t>(length);
        if (std::fread(image, 1, image_size, file.get()) != image_size) {
            report(MESSAGE_IMAGE_SHORT_READ);
            return FAILURE;
        }
        file_end end = confirm_end(file.get());
        if (end != file_end::reached) {
            report(end == file_end::more_bytes ? MESSAGE_IMAGE_TOO_LONG : MESSAGE_IMAGE_SHORT_READ);
            return FAILURE;
        }
        if (size_fault == IMAGE_CHECK_TOO_SHORT) {
            report(MESSAGE_IMAGE_TOO_SHORT);
            return FAILURE;
        }
    }

    image_verdict verdict = judge_image({image, image_size});
    std::printf(INSPECT_HEADER_FORMAT, static_cast<unsigned>(verdict.header.total_length),
                static_cast<unsigned>(verdict.header.checksum), verdict.payload_size);
    switch (verdict.fault) {
    case IMAGE_CHECK_OK:
        report(MESSAGE_IMAGE_OK);
        return 0;
    case IMAGE_CHECK_LENGTH_MISMATCH:
        report(MESSAGE_LENGTH_MISMATCH);
        return FAILURE;
    case IMAGE_CHECK_RESERVED_NOT_ZERO:
        report(MESSAGE_RESERVED_NOT_ZERO);
        return FAILURE;
    case IMAGE_CHECK_CHECKSUM_MISMATCH:
        std::printf(CHECKSUM_MISMATCH_FORMAT, static_cast<unsigned>(verdict.payload_sum));
        return FAILURE;
    case IMAGE_CHECK_TOO_SHORT:
    case IMAGE_CHECK_TOO_LONG:
        // Judged from the measured length before the read.
        break;
    }
    return FAILURE;
}

} // namespace
