// image_inspect run as a child in a fresh directory per case: the images
// image_builder makes inspect as ok, damaged ones are named, and every
// failure prints its one message with status 255.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "failure_plan.hpp"
#include "image_format.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Its statuses: a damaged image is told from one it could not judge.
constexpr int NOT_SOUND = 1;
// This status covers a wrong command line, an image that can't be opened or read, and a report
// that can't be written. A file too short or too long to be an image was read, so it gets
// NOT_SOUND instead.
constexpr int NOT_JUDGED = 255;

// The four header words in their order, then the payload's size.
std::string header_lines(unsigned total_length, unsigned checksum, std::size_t payload,
                         unsigned reserved0 = 0, unsigned reserved1 = 0)
{
    // The text takes at most 126 characters, with ten digits for total_length and twenty for a
    // 64-bit payload size, so 256 bytes hold it without cutting. The arguments follow the printed
    // order, in which reserved0 comes before checksum, unlike this function's own parameters.
    char lines[256];
    (void)std::snprintf(
        lines, sizeof lines,
        "total_length: %u\nreserved0: 0x%08x\nchecksum: 0x%08x\nreserved1: 0x%08x\npayload: %zu bytes\n",
        total_length, reserved0, checksum, reserved1, payload);
    return lines;
}

std::string checksum_mismatch(unsigned sum)
{
    // The line is 46 characters long whatever the sum, since %08x prints a 32-bit value as exactly
    // eight digits.
    char line[128];
    (void)std::snprintf(line, sizeof line, "checksum mismatch: payload sums to 0x%08x\n", sum);
    return line;
}

// The name is joined on as plain text and never used as a format, so a name such as "%s%n" is
// expected back unchanged.
std::string usage_for(const std::string& name)
{
    return "usage:" + name + " <image file>\n";
}

// A round trip through both programs: the builder writes the image from a payload file, then
// image_inspect must report the size and the sum that the test works out for itself from the same
// payload.
TEST(image_inspect, images_the_builder_makes_are_ok)
{
    // The fixed seed repeats the same sizes from run to run with one standard library. Another
    // library's distribution may draw others, so the trace below names the size.
    std::mt19937 generator(316);
    std::uniform_int_distribution<std::size_t> any_size(2, 16367);
    // Both ends of the range are always run: no payload at all, and 16368 bytes, which with the
    // 16-byte header make 16384, the largest image. The random sizes lie strictly between them,
    // from 2 to 16367.
    std::vector<std::size_t> sizes = {0, 1, 300, 16368};
    for (int round = 0; round < 4; ++round)
        sizes.push_back(any_size(generator));
    for (std::size_t size : sizes) {
        SCOPED_TRACE("payload of " + std::to_string(size));
        // A new directory for each size keeps an image left by the previous round from being
        // inspected in place of this one.
        scratch_directory scratch;
        std::string payload = pattern_of(size);
        write_file(path_in(scratch.path, "in"), payload);
        command_request build;
        build.program = tested_builder();
        build.arguments = {"image_builder", "in", "image"};
        build.working_directory = scratch.path;
        // An assertion rather than an expectation: if the build fails there is no image to
        // inspect, and going on would only add misleading failures.
        ASSERT_EQ(run_command(build).status, 0);
        command_request inspect;
        inspect.program = tested_inspect();
        inspect.arguments = {"image_inspect", "image"};
        inspect.working_directory = scratch.path;
        command_result result = run_command(inspect);
        EXPECT_EQ(result.standard_output,
                  header_lines(static_cast<unsigned>(size + 16), reference_sum(payload), size) + IMAGE_OK);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, 0);
    }
}

// The header lines are expected in full before the verdict, even for a damaged image. The payload
// line follows the file's real size, not total_length: 315 bytes give a payload of 299 beside a
// total_length of 316.
TEST(image_inspect, names_the_first_fault)
{
    // 300 payload bytes make a 316-byte image, so cutting it to 315 below loses exactly the last
    // payload byte and leaves the header whole.
    const std::string payload = pattern_of(300);
    const std::string sound = image_of(payload);
    const unsigned sum = reference_sum(payload);
    // Changes one byte in a copy, so the rows don't affect one another. Offsets count from the
    // start of the image: 4 to 7 are reserved0, 8 to 11 the checksum, 12 to 15 reserved1, and the
    // payload starts at 16.
    auto with_byte = [&](std::size_t offset, char value) {
        std::string image = sound;
        image[offset] = value;
        return image;
    };
    const std::string inspect = "image_inspect";
    // Words are little-endian: a 1 at offset 13 is the second byte of reserved1 and reads as
    // 0x100, and a 0 at offset 8 clears the checksum's low byte. Clearing offset 20 lowers the
    // payload's sum by that byte's old value. Both clearing rows need the old byte to be other
    // than zero, or the image would still be sound.
    const command_case cases[] = {
        {"sound image",
         files({{"image", sound}}),
         {inspect, "image"},
         header_lines(316, sum, 300) + IMAGE_OK,
         0,
         {{"image", sound}}},
        {"truncated",
         files({{"image", sound.substr(0, 315)}}),
         {inspect, "image"},
         header_lines(316, sum, 299) + LENGTH_MISMATCH,
         NOT_SOUND,
         {}},
        {"a byte appended",
         files({{"image", sound + 'x'}}),
         {inspect, "image"},
         header_lines(316, sum, 301) + LENGTH_MISMATCH,
         NOT_SOUND,
         {}},
        {"reserved word set",
         files({{"image", with_byte(13, 1)}}),
         {inspect, "image"},
         header_lines(316, sum, 300, 0, 0x100) + RESERVED_NOT_ZERO,
         NOT_SOUND,
         {}},
        // The length is checked first, then the reserved words, then the sum.
        {"length and reserved word both wrong",
         files({{"image", with_byte(4, 1).substr(0, 315)}}),
         {inspect, "image"},
         header_lines(316, sum, 299, 1) + LENGTH_MISMATCH,
         NOT_SOUND,
         {}},
        {"payload byte changed",
         files({{"image", with_byte(20, 0)}}),
         {inspect, "image"},
         header_lines(316, sum, 300) + checksum_mismatch(sum - static_cast<unsigned char>(sound[20])),
         NOT_SOUND,
         {}},
        {"checksum changed",
         files({{"image", with_byte(8, 0)}}),
         {inspect, "image"},
         header_lines(316, sum & 0xFFFFFF00U, 300) + checksum_mismatch(sum),
         NOT_SOUND,
         {}},
        {"sixteen zero bytes",
         files({{"image", std::string(16, '\0')}}),
         {inspect, "image"},
         header_lines(0, 0, 0) + LENGTH_MISMATCH,
         NOT_SOUND,
         {}},
        {"the empty payload's image",
         files({{"image", image_of("")}}),
         {inspect, "image"},
         header_lines(16, 0, 0) + IMAGE_OK,
         0,
         {}},
        {"the largest image",
         files({{"image", image_of(pattern_of(16368))}}),
         {inspect, "image"},
         header_lines(16384, reference_sum(pattern_of(16368)), 16368) + IMAGE_OK,
         0,
         {}},
    };
    for (const command_case& test : cases)
        run_case(tested_inspect(), test);
}

TEST(image_inspect, reports_failures)
{
    // These rows start the program under its own path as argv[0], because the usage line repeats
    // the name it was started by.
    const std::string program = tested_inspect();
    // The size limits are tried one byte outside: 15 bytes can't hold the 16-byte header, and
    // 16385 is one more than the largest image. In both cases the message stands alone, with no
    // header lines before it.
    const command_case cases[] = {
        {"no image named", {}, {program}, usage_for(name_as_started(program)), NOT_JUDGED, {}},
        {"two images named",
         files({{"a", image_of("")}}),
         {program, "a", "a"},
         usage_for(name_as_started(program)),
         NOT_JUDGED,
         {}},
        {"missing image", {}, {program, "missing"}, IMAGE_NOT_OPENED, NOT_JUDGED, {}},
        {"fifteen bytes",
         files({{"image", std::string(15, '\0')}}),
         {program, "image"},
         IMAGE_TOO_SHORT,
         NOT_SOUND,
         {}},
        {"one byte over the largest image",
         files({{"image", image_of(pattern_of(16368)) + 'x'}}),
         {program, "image"},
         IMAGE_TOO_LONG,
         NOT_SOUND,
         {}},
        // Windows' own empty device is NUL.
        {"an empty device is too short",
         {},
         {program, commands_on_windows() ? "NUL" : "/dev/null"},
         IMAGE_TOO_SHORT,
         NOT_SOUND,
         {}},
    };
    for (const command_case& test : cases)
        run_case(tested_inspect(), test);

    // The skip stands after the first table has run, so on Windows those rows are still checked
    // although the test is reported as skipped.
    if (commands_on_windows())
        GTEST_SKIP() << "wine gives a Windows program a name of its own: the cases of argv[0] need Linux";
    // With an empty argument list there is not even an argv[0], and the usage line must fall back
    // to the program's fixed name.
    const command_case named_cases[] = {
        {"no program name at all", {}, {}, usage_for("image_inspect"), NOT_JUDGED, {}},
        {"name printed as data", {}, {"%s%n"}, usage_for("%s%n"), NOT_JUDGED, {}},
    };
    for (const command_case& test : named_cases)
        run_case(tested_inspect(), test, true);
}

TEST(image_inspect, options)
{
    const std::string program = tested_inspect();
    // The bytes of "abc" are 0x61, 0x62 and 0x63, which sum to 0x126, and 16 + 3 gives the
    // total_length of 19 expected in the rows below.
    const std::string sound = image_of("abc");
    const std::string help =
        usage_for(name_as_started(program)) +
        "prints a boot image's header and judges it: status 0 sound, 1 not sound, 255 not judged\n";
    // The rows with "--" create files whose names look like options, so a report on the file
    // proves that the name was not taken as an option. A lone "-" is likewise a file name and not
    // standard input.
    const command_case cases[] = {
        {"help", {}, {program, "--help"}, help, 0, {}},
        {"-h, as --help", {}, {program, "-h"}, help, 0, {}},
        {"-h after --, a file named -h",
         files({{"-h", sound}}),
         {program, "--", "-h"},
         header_lines(19, 0x126, 3) + IMAGE_OK,
         0,
         {}},
        {"version", {}, {program, "--version"}, "image_inspect 1.0.0\n", 0, {}},
        {"an option it does not know",
         files({{"image", sound}}),
         {program, "--verbose", "image"},
         usage_for(name_as_started(program)),
         NOT_JUDGED,
         {}},
        {"-- ends the options: a file named --help",
         files({{"--help", sound}}),
         {program, "--", "--help"},
         header_lines(19, 0x126, 3) + IMAGE_OK,
         0,
         {}},
        {"a file named -, which is no option",
         files({{"-", sound}}),
         {program, "-"},
         header_lines(19, 0x126, 3) + IMAGE_OK,
         0,
         {}},
        {"-- and no file", {}, {program, "--"}, usage_for(name_as_started(program)), NOT_JUDGED, {}},
        {"two files after --",
         files({{"image", sound}}),
         {program, "--", "image", "image"},
         usage_for(name_as_started(program)),
         NOT_JUDGED,
         {}},
    };
    for (const command_case& test : cases)
        run_case(tested_inspect(), test);
}

// An image made of the linked program rather than of its binary is noted
// on standard error, after the report, which stays that of any payload, as
// does the status; only a payload that starts with the whole magic is one.
TEST(image_inspect, notes_an_elf_payload)
{
    const std::string note = "note: the payload is an ELF file, not objcopy -O binary's output\n";
    // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
    // of the escape. The length of 8 is given because the last byte is zero, where a plain C
    // string would end.
    const std::string elf = std::string("\x7f"
                                        "ELF\x01\x01\x01\0",
                                        8);
    // A row type of its own, since these cases check standard output and standard error
    // separately: the note must not change the report.
    struct elf_case {
        const char* name;
        std::string image;
        std::string expected_output;
        int expected_status;
        std::string expected_error;
    };
    std::string damaged = image_of(elf);
    // The payload sums to 0x159, so clearing the low checksum byte leaves 0x100 in the header
    // while the payload still sums to 0x159.
    damaged[8] = 0;
    // The note depends on the first four payload bytes alone: an image cut to 20 bytes keeps just
    // those four and is still noted. In the last row the magic lies in the header, where it reads
    // as total_length 0x464c457f, and the payload is eight zero bytes, so no note is due.
    const elf_case cases[] = {
        {"sound", image_of(elf), header_lines(24, 0x159, 8) + IMAGE_OK, 0, note},
        {"checksum damaged", damaged, header_lines(24, 0x100, 8) + checksum_mismatch(0x159), NOT_SOUND, note},
        {"truncated to the magic", image_of(elf).substr(0, 20), header_lines(24, 0x159, 4) + LENGTH_MISMATCH,
         NOT_SOUND, note},
        {"three bytes of the magic", image_of(elf.substr(0, 3)), header_lines(19, 0x110, 3) + IMAGE_OK, 0,
         ""},
        {"the magic but one byte",
         image_of("\x7f"
                  "ELG"),
         header_lines(20, 0x157, 4) + IMAGE_OK, 0, ""},
        {"the magic after the first byte",
         image_of("x\x7f"
                  "ELF"),
         header_lines(21, 0x1CE, 5) + IMAGE_OK, 0, ""},
        // The header is not the payload: the ELF file itself is judged as it is.
        {"an ELF file given as the image", elf + std::string(16, '\0'),
         header_lines(0x464c457f, 0, 8, 0x10101, 0) + LENGTH_MISMATCH, NOT_SOUND, ""},
    };
    for (const elf_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        write_file(path_in(scratch.path, "image"), test.image);
        command_request request;
        request.program = tested_inspect();
        request.arguments = {"image_inspect", "image"};
        request.working_directory = scratch.path;
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, test.expected_output);
        EXPECT_EQ(result.standard_error, test.expected_error);
        EXPECT_EQ(result.status, test.expected_status);
    }
}

// A run of image_inspect on the image of abc, laid out in the scratch folder.
command_request inspecting_abc(const scratch_directory& scratch)
{
    // The caller keeps the scratch directory alive until the run is over, since the request names
    // its path and the image lies in it. Callers then add the one setting their case is about.
    write_file(path_in(scratch.path, "image"), image_of("abc"));
    command_request request;
    request.program = tested_inspect();
    request.arguments = {"image_inspect", "image"};
    request.working_directory = scratch.path;
    return request;
}

// The report's lines end as the host's console lines do: CRLF on Windows.
TEST(image_inspect, lines_end_as_the_hosts)
{
    const std::string line_end = commands_on_windows() ? "\r\n" : "\n";
    scratch_directory scratch;
    command_request request = inspecting_abc(scratch);
    // The other tests compare with plain \n on either host, so this one asks for the line ends as
    // the program wrote them.
    request.keep_line_ends = true;
    EXPECT_EQ(run_command(request).standard_output,
              "total_length: 19" + line_end + "reserved0: 0x00000000" + line_end + "checksum: 0x00000126" +
                  line_end + "reserved1: 0x00000000" + line_end + "payload: 3 bytes" + line_end + "image ok" +
                  line_end);
}

TEST(image_inspect, a_report_that_cannot_be_written_is_a_failure)
{
    if (commands_on_windows())
        GTEST_SKIP() << "/dev/full is Linux's";
    scratch_directory scratch;
    command_request request = inspecting_abc(scratch);
    // Writes to /dev/full fail as on a full disk. Output to it is buffered, so the error may not
    // show until the buffer is flushed, and a program that ignored the flush would end with status
    // 0.
    request.standard_output_path = "/dev/full";
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, NOT_JUDGED);
}

TEST(image_inspect, a_report_no_one_reads_is_a_failure)
{
    if (commands_on_windows())
        GTEST_SKIP() << "SIGPIPE is Linux's";
    scratch_directory scratch;
    command_request request = inspecting_abc(scratch);
    // Writing to a pipe that has no reader raises SIGPIPE, which by default kills the process. The
    // expected status of 255 therefore shows that the program got the failure as an error and
    // ended by itself.
    request.standard_output_unread = true;
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, NOT_JUDGED) << "ended by a signal, or as a success";
}

// The image's block is not on the stack: a small stack limit does not end
// the run.
TEST(image_inspect, a_small_stack_is_enough)
{
    if (commands_on_windows())
        GTEST_SKIP() << "a stack limit is set with Linux's setrlimit";
    scratch_directory scratch;
    command_request request = inspecting_abc(scratch);
    // 20 KiB is 20480 bytes. A 16384-byte image block on the stack would leave only 4096 for all
    // else.
    request.limits = {{RLIMIT_STACK, 20 * 1024}};
    // valgrind needs a larger stack of its own.
    request.without_launcher = true;
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_output, header_lines(19, 0x126, 3) + IMAGE_OK);
    EXPECT_EQ(result.status, 0);
}

// Calls are made to fail by the preloaded library, and each expected run gives the output, the
// status and a check on the directory afterwards.
TEST(image_inspect, every_failing_call_is_reported_and_released)
{
    if (commands_on_windows())
        GTEST_SKIP() << "the preloaded fault library reaches Linux programs alone";
    const std::string sound = image_of(pattern_of(300));
    const std::string sound_report = header_lines(316, reference_sum(pattern_of(300)), 300) + IMAGE_OK;
    // The image is captured by value, so the check stored in the plan carries its own copy. It
    // proves that a failing run leaves its input as it was.
    auto image_untouched = [sound](const std::string& directory) {
        EXPECT_EQ(read_file(path_in(directory, "image")), sound);
    };
    failure_plan plan;
    plan.program_path = tested_inspect();
    plan.program_name = "image_inspect";
    // The program's name is given separately in the plan, so the arguments here begin with the
    // image and not with argv[0].
    plan.arguments = {"image"};
    plan.setup = files({{"image", sound}});
    // A failed read means the image can't be judged, so no header is reported. A failed close
    // after reading changes nothing, because the bytes are already in memory: the full report and
    // status 0 are still expected.
    plan.expected_runs = {
        {"fopen:read", {IMAGE_NOT_OPENED, NOT_JUDGED, image_untouched}},
        {"fread", {IMAGE_SHORT_READ, NOT_JUDGED, image_untouched}},
        {"fgetc", {IMAGE_SHORT_READ, NOT_JUDGED, image_untouched}},
        {"fclose:read", {sound_report, 0, image_untouched}},
    };
    fail_each_call(plan);
}

} // namespace
