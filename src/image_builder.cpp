// image_builder: reads a raw firmware binary and writes it behind an image
// header, reporting each failure on standard output with status 255.
#include "builder_messages.hpp"
#include "image_format.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int FAILURE = -1;

struct buffer_release {
    void operator()(unsigned char* block) const { std::free(block); }
};
using owned_buffer = std::unique_ptr<unsigned char, buffer_release>;

struct file_close {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using owned_file = std::unique_ptr<std::FILE, file_close>;

// The stream's own buffer would split the payload into several read(2)
// calls and cost two more heap blocks; the image buffer is the only one.
owned_file open_unbuffered(const char* path, const char* mode)
{
    owned_file file{std::fopen(path, mode)};
    if (file)
        (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// A failed seek to the end counts as an unknown length: some file systems
// refuse it for a directory and then report position 0.
long source_length(std::FILE* source)
{
    if (std::fseek(source, 0, SEEK_END) != 0)
        return -1;
    long length = std::ftell(source);
    (void)std::fseek(source, 0, SEEK_SET);
    return length;
}

void report(const char* message)
{
    (void)std::fputs(message, stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        // Linux hands a program started with no arguments at all an empty
        // name in place of none.
        bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        std::printf(BUILDER_USAGE_FORMAT, named ? argv[0] : BUILDER_NAME_WHEN_UNNAMED);
        return FAILURE;
    }

    // The block is not cleared: the header is written whole, the checksum
    // sums the payload alone, and no byte past the payload is read or written.
    owned_buffer image_buffer{static_cast<unsigned char*>(std::malloc(IMAGE_SIZE_MAX))};
    if (!image_buffer) {
        report(MESSAGE_BUFFER_NOT_OBTAINED);
        return FAILURE;
    }

    std::size_t payload_length = 0;
    {
        owned_file source = open_unbuffered(argv[1], "rb");
        if (!source) {
            report(MESSAGE_SOURCE_NOT_OPENED);
            return FAILURE;
        }
        long length = source_length(source.get());
        if (length < 0 || length > static_cast<long>(PAYLOAD_SIZE_MAX)) {
            report(MESSAGE_SOURCE_TOO_LONG);
            return FAILURE;
        }
        payload_length = static_cast<std::size_t>(length);
        if (std::fread(image_buffer.get() + IMAGE_HEADER_SIZE, 1, payload_length, source.get()) !=
            payload_length) {
            report(MESSAGE_SOURCE_SHORT_READ);
            return FAILURE;
        }
    }

    fill_image_header(image_buffer.get(), payload_length);
    std::size_t total_length = payload_length + IMAGE_HEADER_SIZE;

    owned_file destination = open_unbuffered(argv[2], "wb");
    if (!destination) {
        report(MESSAGE_DESTINATION_NOT_OPENED);
        return FAILURE;
    }
    if (std::fwrite(image_buffer.get(), 1, total_length, destination.get()) != total_length) {
        report(MESSAGE_DESTINATION_WRITE);
        return FAILURE;
    }
    // A full disk may only show when the stream is closed: the image has not
    // reached the file until then.
    if (std::fclose(destination.release()) != 0) {
        report(MESSAGE_DESTINATION_WRITE);
        return FAILURE;
    }
    return 0;
}
