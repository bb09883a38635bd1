// image_builder: reads a raw firmware binary and writes it behind an image
// header, reporting each failure on standard output with status 255.
#include "builder_messages.hpp"
#include "command.hpp"
#include "command_line.hpp"
#include "console_stop.hpp"
#include "destination.hpp"
#include "image_format.hpp"
#include "whole_file.hpp"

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
    end_stopped_runs_as_failures();
    ignore_signals_of_failed_writes();
    if (argc != 3) {
        std::printf(BUILDER_USAGE_FORMAT, program_name(argc, argv, BUILDER_NAME_WHEN_UNNAMED));
        return FAILURE;
    }

    char** paths = arguments_as_given(argc, argv);

    // The block is not cleared: the header is written whole, the checksum
    // sums the payload alone, and no byte past the payload is read or written.
    owned_buffer image_buffer{static_cast<unsigned char*>(std::malloc(IMAGE_SIZE_MAX))};
    if (!image_buffer) {
        report(MESSAGE_BUFFER_NOT_OBTAINED);
        return FAILURE;
    }

    // The source is closed again before the destination is opened, so one
    // path may serve as both.
    read_result payload = read_whole_file(paths[1], image_buffer.get() + IMAGE_HEADER_SIZE, PAYLOAD_SIZE_MAX);
    switch (payload.status) {
    case read_status::read:
        break;
    case read_status::not_opened:
        report(MESSAGE_SOURCE_NOT_OPENED);
        return FAILURE;
    case read_status::too_long:
        report(MESSAGE_SOURCE_TOO_LONG);
        return FAILURE;
    case read_status::failed:
        report(MESSAGE_SOURCE_SHORT_READ);
        return FAILURE;
    }
    std::size_t payload_length = payload.length;

    fill_image_header(image_buffer.get(), payload_length);
    std::size_t total_length = payload_length + IMAGE_HEADER_SIZE;

    switch (write_image(paths[2], image_buffer.get(), total_length)) {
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
