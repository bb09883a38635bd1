// image_builder: reads a raw firmware binary and writes it behind an image
// header, reporting each failure on standard output with status 255.
#include "builder_messages.hpp"
#include "command_support.hpp"
#include "destination.hpp"
#include "image_format.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// 255 on every host: Windows would give a -1 returned from main to cmd as
// -1, which "if errorlevel 1" takes for success.
constexpr int FAILURE = 255;

struct buffer_release {
    void operator()(unsigned char* block) const { std::free(block); }
};
using owned_buffer = std::unique_ptr<unsigned char, buffer_release>;

} // namespace

int main(int argc, char* argv[])
{
    ignore_signals_of_failed_writes();
    if (argc != 3) {
        std::printf(BUILDER_USAGE_FORMAT, program_name(argc, argv, BUILDER_NAME_WHEN_UNNAMED));
        return FAILURE;
    }

    // The block is not cleared: the header is written whole, the checksum
    // sums the payload alone, and no byte past the payload is read or written.
    owned_buffer image_buffer{static_cast<unsigned char*>(std::malloc(IMAGE_SIZE_MAX))};
    if (!image_buffer) {
        report(MESSAGE_BUFFER_NOT_OBTAINED);
        return FAILURE;
    }

    // The source is closed at the end of this block, before the destination
    // is opened, so one path may serve as both.
    std::size_t payload_length = 0;
    {
        file_kind kind = kind_of(argv[1]);
        // A FIFO opens once it has a writer, as cat waits for one.
        owned_file source = kind == file_kind::directory ? owned_file{} : open_unbuffered(argv[1], "rb");
        if (!source) {
            report(MESSAGE_SOURCE_NOT_OPENED);
            return FAILURE;
        }
        read_result payload =
            read_whole(source.get(), kind, image_buffer.get() + IMAGE_HEADER_SIZE, PAYLOAD_SIZE_MAX);
        if (payload.status != read_status::read) {
            report(payload.status == read_status::too_long ? MESSAGE_SOURCE_TOO_LONG
                                                           : MESSAGE_SOURCE_SHORT_READ);
            return FAILURE;
        }
        payload_length = payload.length;
    }

    fill_image_header(image_buffer.get(), payload_length);
    std::size_t total_length = payload_length + IMAGE_HEADER_SIZE;

    switch (write_image(argv[2], image_buffer.get(), total_length)) {
    case write_status::written:
        return 0;
    case write_status::not_opened:
        report(MESSAGE_DESTINATION_NOT_OPENED);
        return FAILURE;
    case write_status::failed:
        report(MESSAGE_DESTINATION_WRITE);
        return FAILURE;
    }
    return FAILURE;
}
