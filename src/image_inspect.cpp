// image_inspect: reads an image back, prints its header and says whether it
// is sound, with status 0 for a sound image and 255 for anything else.
#include "command_support.hpp"
#include "image_format.hpp"
#include "inspect_messages.hpp"

#include <cstdio>

namespace {

constexpr int FAILURE = -1;

int inspect_image(int argc, char* argv[]);

} // namespace

int main(int argc, char* argv[])
{
    ignore_signals_of_failed_writes();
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
    // could fail; it is static so that a small stack limit cannot end the run.
    static unsigned char image[IMAGE_SIZE_MAX];
    std::size_t image_size = 0;
    {
        file_kind kind = kind_of(argv[1]);
        if (kind == file_kind::pipe) {
            report(MESSAGE_IMAGE_TOO_LONG);
            return FAILURE;
        }
        owned_file file = kind == file_kind::directory ? owned_file{} : open_unbuffered(argv[1], "rb");
        if (!file) {
            report(MESSAGE_IMAGE_NOT_OPENED);
            return FAILURE;
        }
        // A file shorter than a header is read too before it is called too
        // short, since one that holds more than it measures is too long.
        read_result read = read_whole(file.get(), image, IMAGE_SIZE_MAX);
        if (read.status != read_status::read) {
            report(read.status == read_status::too_long ? MESSAGE_IMAGE_TOO_LONG : MESSAGE_IMAGE_SHORT_READ);
            return FAILURE;
        }
        image_size = read.length;
    }

    image_check_result verdict = image_check(image, image_size);
    if (verdict == IMAGE_CHECK_TOO_SHORT) {
        report(MESSAGE_IMAGE_TOO_SHORT);
        return FAILURE;
    }
    const unsigned char* payload = image + IMAGE_HEADER_SIZE;
    std::size_t payload_size = image_size - IMAGE_HEADER_SIZE;
    std::printf(INSPECT_HEADER_FORMAT,
                static_cast<unsigned>(image_check_word(image + IMAGE_CHECK_TOTAL_LENGTH_OFFSET)),
                static_cast<unsigned>(image_check_word(image + IMAGE_CHECK_CHECKSUM_OFFSET)), payload_size);
    switch (verdict) {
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
        std::printf(CHECKSUM_MISMATCH_FORMAT,
                    static_cast<unsigned>(image_check_sum(0, payload, payload_size)));
        return FAILURE;
    case IMAGE_CHECK_TOO_SHORT:
    case IMAGE_CHECK_TOO_LONG:
        // Reported before the header; read_whole refuses a longer file.
        break;
    }
    return FAILURE;
}

} // namespace
