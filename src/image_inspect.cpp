// image_inspect: reads an image back, prints its header and says whether it
// is sound, with status 0 for a sound image, 1 for one it judged not sound
// and 255 when it could not judge; a payload that is an ELF file is noted on
// standard error.
#include "command.hpp"
#include "command_line.hpp"
#include "console_stop.hpp"
#include "image_format.hpp"
#include "inspect_messages.hpp"
#include "whole_file.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr int SOUND = 0;
constexpr int NOT_SOUND = 1;
// Also the status of every failure of image_builder.
constexpr int NOT_JUDGED = 255;

int inspect_image(int argc, char* argv[]);
int inspect_file(const char* path);
int judge(image_check_result verdict, const unsigned char* payload, std::size_t payload_size);
void note_elf_payload(const unsigned char* payload, std::size_t payload_size);

} // namespace

int main(int argc, char* argv[])
{
    end_stopped_runs_as_failures();
    ignore_signals_of_failed_writes();
    int status = inspect_image(argc, argv);
    // What it prints is the command's product: a report that did not reach
    // standard output (a full disk) must not end in success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return NOT_JUDGED;
    return status;
}

namespace {

// Options come before the path; "--" ends them, so that a file whose name
// begins with "-" can still be inspected.
int inspect_image(int argc, char* argv[])
{
    const char* name = program_name(argc, argv, INSPECT_NAME_WHEN_UNNAMED);
    int first = 1;
    while (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
        const char* option = argv[first++];
        if (std::strcmp(option, "--") == 0)
            break;
        if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
            std::printf(INSPECT_USAGE_FORMAT, name);
            report(INSPECT_HELP);
            return SOUND;
        }
        if (std::strcmp(option, "--version") == 0) {
            std::printf(INSPECT_VERSION_FORMAT, IMAGE_BUILDER_VERSION);
            return SOUND;
        }
        first = argc + 1;
    }
    if (argc - first != 1) {
        std::printf(INSPECT_USAGE_FORMAT, name);
        return NOT_JUDGED;
    }
    return inspect_file(arguments_as_given(argc, argv)[first]);
}

int inspect_file(const char* path)
{
    // An image never exceeds this block, so it needs no allocation that
    // could fail; it is static so that a small stack limit cannot end the run.
    static unsigned char image[IMAGE_SIZE_MAX];
    // A file shorter than a header is read too before it is called too
    // short, since one that holds more than it measures is too long.
    read_result read = read_whole_file(path, image, IMAGE_SIZE_MAX);
    switch (read.status) {
    case read_status::read:
        break;
    case read_status::not_opened:
        report(MESSAGE_IMAGE_NOT_OPENED);
        return NOT_JUDGED;
    case read_status::too_long:
        report(MESSAGE_IMAGE_TOO_LONG);
        return NOT_SOUND;
    case read_status::failed:
        report(MESSAGE_IMAGE_SHORT_READ);
        return NOT_JUDGED;
    }
    std::size_t image_size = read.length;

    image_check_result verdict = image_check(image, image_size);
    if (verdict == IMAGE_CHECK_TOO_SHORT) {
        report(MESSAGE_IMAGE_TOO_SHORT);
        return NOT_SOUND;
    }
    const unsigned char* payload = image + IMAGE_HEADER_SIZE;
    std::size_t payload_size = image_size - IMAGE_HEADER_SIZE;
    std::printf(INSPECT_HEADER_FORMAT,
                static_cast<unsigned>(image_check_word(image + IMAGE_CHECK_TOTAL_LENGTH_OFFSET)),
                static_cast<unsigned>(image_check_word(image + IMAGE_CHECK_RESERVED0_OFFSET)),
                static_cast<unsigned>(image_check_word(image + IMAGE_CHECK_CHECKSUM_OFFSET)),
                static_cast<unsigned>(image_check_word(image + IMAGE_CHECK_RESERVED1_OFFSET)), payload_size);
    int status = judge(verdict, payload, payload_size);
    note_elf_payload(payload, payload_size);
    return status;
}

int judge(image_check_result verdict, const unsigned char* payload, std::size_t payload_size)
{
    switch (verdict) {
    case IMAGE_CHECK_OK:
        report(MESSAGE_IMAGE_OK);
        return SOUND;
    case IMAGE_CHECK_LENGTH_MISMATCH:
        report(MESSAGE_LENGTH_MISMATCH);
        return NOT_SOUND;
    case IMAGE_CHECK_RESERVED_NOT_ZERO:
        report(MESSAGE_RESERVED_NOT_ZERO);
        return NOT_SOUND;
    case IMAGE_CHECK_CHECKSUM_MISMATCH:
        std::printf(CHECKSUM_MISMATCH_FORMAT,
                    static_cast<unsigned>(image_check_sum(0, payload, payload_size)));
        return NOT_SOUND;
    case IMAGE_CHECK_TOO_SHORT:
    case IMAGE_CHECK_TOO_LONG:
        // Reported before the header; read_whole_file refuses a longer file.
        break;
    }
    return NOT_SOUND;
}

// The commonest mistake of all is an image of the linked program itself:
// sound by its header, and found out only on the board. The note is not
// part of the report, whose lines and status stay those of any payload.
void note_elf_payload(const unsigned char* payload, std::size_t payload_size)
{
    static constexpr unsigned char ELF_MAGIC[] = {0x7f, 'E', 'L', 'F'};
    if (payload_size < sizeof ELF_MAGIC || std::memcmp(payload, ELF_MAGIC, sizeof ELF_MAGIC) != 0)
        return;
    // After the report also where both go to one file.
    (void)std::fflush(stdout);
    (void)std::fputs(NOTE_ELF_PAYLOAD, stderr);
}

} // namespace
