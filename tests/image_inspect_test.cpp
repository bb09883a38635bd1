// image_inspect run as a child in a fresh directory per case: the images
// image_builder makes inspect as ok, damaged ones are named, and every
// failure prints its one message with status 255.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "fault_loop.hpp"
#include "image_format.hpp"
#include "inspect_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string header_lines(unsigned total_length, unsigned checksum, std::size_t payload)
{
    char lines[256];
    (void)std::snprintf(lines, sizeof lines, INSPECT_HEADER_FORMAT, total_length, checksum, payload);
    return lines;
}

std::string checksum_mismatch(unsigned sum)
{
    char line[128];
    (void)std::snprintf(line, sizeof line, CHECKSUM_MISMATCH_FORMAT, sum);
    return line;
}

std::string usage_for(const std::string& name)
{
    char line[256];
    (void)std::snprintf(line, sizeof line, INSPECT_USAGE_FORMAT, name.c_str());
    return line;
}

TEST(image_inspect, images_the_builder_makes_are_ok)
{
    std::mt19937 generator(316);
    std::uniform_int_distribution<std::size_t> any_size(2, PAYLOAD_SIZE_MAX - 1);
    std::vector<std::size_t> sizes = {0, 1, 300, PAYLOAD_SIZE_MAX};
    for (int round = 0; round < 4; ++round)
        sizes.push_back(any_size(generator));
    for (std::size_t size : sizes) {
        SCOPED_TRACE("payload of " + std::to_string(size));
        scratch_directory scratch;
        std::string payload = pattern_of(size);
        write_file(path_in(scratch.path, "in"), payload);
        command_request build;
        build.program = IMAGE_BUILDER_PATH;
        build.arguments = {"image_builder", "in", "image"};
        build.working_directory = scratch.path;
        ASSERT_EQ(run_command(build).status, 0);
        command_request inspect;
        inspect.program = IMAGE_INSPECT_PATH;
        inspect.arguments = {"image_inspect", "image"};
        inspect.working_directory = scratch.path;
        command_result result = run_command(inspect);
        EXPECT_EQ(result.standard_output,
                  header_lines(static_cast<unsigned>(size + IMAGE_HEADER_SIZE), sum_of(payload), size) +
                      MESSAGE_IMAGE_OK);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(image_inspect, names_the_first_fault)
{
    const std::string payload = pattern_of(300);
    const std::string sound = image_of(payload);
    const unsigned sum = sum_of(payload);
    auto with_byte = [&](std::size_t offset, char value) {
        std::string image = sound;
        image[offset] = value;
        return image;
    };
    const std::string inspect = "image_inspect";
    const command_case cases[] = {
        {"sound image",
         files({{"image", sound}}),
         {inspect, "image"},
         header_lines(316, sum, 300) + MESSAGE_IMAGE_OK,
         0,
         {{"image", sound}}},
        {"truncated",
         files({{"image", sound.substr(0, 315)}}),
         {inspect, "image"},
         header_lines(316, sum, 299) + MESSAGE_LENGTH_MISMATCH,
         FAILED,
         {}},
        {"a byte appended",
         files({{"image", sound + 'x'}}),
         {inspect, "image"},
         header_lines(316, sum, 301) + MESSAGE_LENGTH_MISMATCH,
         FAILED,
         {}},
        {"reserved word set",
         files({{"image", with_byte(13, 1)}}),
         {inspect, "image"},
         header_lines(316, sum, 300) + MESSAGE_RESERVED_NOT_ZERO,
         FAILED,
         {}},
        // The length is checked first, then the reserved words, then the sum.
        {"length and reserved word both wrong",
         files({{"image", with_byte(4, 1).substr(0, 315)}}),
         {inspect, "image"},
         header_lines(316, sum, 299) + MESSAGE_LENGTH_MISMATCH,
         FAILED,
         {}},
        {"payload byte changed",
         files({{"image", with_byte(20, 0)}}),
         {inspect, "image"},
         header_lines(316, sum, 300) + checksum_mismatch(sum - static_cast<unsigned char>(sound[20])),
         FAILED,
         {}},
        {"checksum changed",
         files({{"image", with_byte(8, 0)}}),
         {inspect, "image"},
         header_lines(316, sum & 0xFFFFFF00U, 300) + checksum_mismatch(sum),
         FAILED,
         {}},
        {"sixteen zero bytes",
         files({{"image", std::string(16, '\0')}}),
         {inspect, "image"},
         header_lines(0, 0, 0) + MESSAGE_LENGTH_MISMATCH,
         FAILED,
         {}},
        {"the empty payload's image",
         files({{"image", image_of("")}}),
         {inspect, "image"},
         header_lines(16, 0, 0) + MESSAGE_IMAGE_OK,
         0,
         {}},
        {"the largest image",
         files({{"image", image_of(pattern_of(PAYLOAD_SIZE_MAX))}}),
         {inspect, "image"},
         header_lines(16384, sum_of(pattern_of(PAYLOAD_SIZE_MAX)), PAYLOAD_SIZE_MAX) + MESSAGE_IMAGE_OK,
         0,
         {}},
    };
    for (const command_case& test : cases)
        run_case(IMAGE_INSPECT_PATH, test);
}

TEST(image_inspect, reports_failures)
{
    const std::string program = IMAGE_INSPECT_PATH;
    const command_case cases[] = {
        {"no image named", {}, {program}, usage_for(program), FAILED, {}},
        {"two images named",
         files({{"a", image_of("")}}),
         {program, "a", "a"},
         usage_for(program),
         FAILED,
         {}},
        {"missing image", {}, {program, "missing"}, MESSAGE_IMAGE_NOT_OPENED, FAILED, {}},
        {"fifteen bytes",
         files({{"image", std::string(15, '\0')}}),
         {program, "image"},
         MESSAGE_IMAGE_TOO_SHORT,
         FAILED,
         {}},
        {"one byte over the largest image",
         files({{"image", image_of(pattern_of(PAYLOAD_SIZE_MAX)) + 'x'}}),
         {program, "image"},
         MESSAGE_IMAGE_TOO_LONG,
         FAILED,
         {}},
        {"sparse file of 4 GiB and 20 bytes is not read",
         [](const std::string& directory) {
             make_sparse(path_in(directory, "image"), (off_t{1} << 32) + 20);
         },
         {program, "image"},
         MESSAGE_IMAGE_TOO_LONG,
         FAILED,
         {}},
        {"sparse file of 3 GiB",
         [](const std::string& directory) { make_sparse(path_in(directory, "image"), off_t{3} << 30); },
         {program, "image"},
         MESSAGE_IMAGE_TOO_LONG,
         FAILED,
         {}},
        // These measure less than they hold, or never end.
        {"a /proc file holds more than it measures",
         {},
         {program, "/proc/self/status"},
         MESSAGE_IMAGE_TOO_LONG,
         FAILED,
         {}},
        {"a device that never ends", {}, {program, "/dev/zero"}, MESSAGE_IMAGE_TOO_LONG, FAILED, {}},
        {"an empty device is too short", {}, {program, "/dev/null"}, MESSAGE_IMAGE_TOO_SHORT, FAILED, {}},
        {"a pipe has no length",
         {},
         {program, "/dev/stdin"},
         MESSAGE_IMAGE_TOO_LONG,
         FAILED,
         {},
         image_of("abc"),
         true},
    };
    for (const command_case& test : cases)
        run_case(IMAGE_INSPECT_PATH, test);

    const command_case named_cases[] = {
        {"no program name at all", {}, {}, usage_for("image_inspect"), FAILED, {}},
        {"name printed as data", {}, {"%s%n"}, usage_for("%s%n"), FAILED, {}},
    };
    for (const command_case& test : named_cases)
        run_case(IMAGE_INSPECT_PATH, test, true);
}

TEST(image_inspect, a_report_that_cannot_be_written_is_a_failure)
{
    scratch_directory scratch;
    write_file(path_in(scratch.path, "image"), image_of("abc"));
    command_request request;
    request.program = IMAGE_INSPECT_PATH;
    request.arguments = {"image_inspect", "image"};
    request.working_directory = scratch.path;
    request.standard_output_path = "/dev/full";
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, FAILED);
}

TEST(image_inspect, every_failing_call_is_reported_and_released)
{
    const std::string sound = image_of(pattern_of(300));
    const std::string sound_report = header_lines(316, sum_of(pattern_of(300)), 300) + MESSAGE_IMAGE_OK;
    auto image_untouched = [sound](const std::string& directory) {
        EXPECT_EQ(read_file(path_in(directory, "image")), sound);
    };
    fault_loop loop;
    loop.program_path = IMAGE_INSPECT_PATH;
    loop.program_name = "image_inspect";
    loop.arguments = {"image"};
    loop.setup = files({{"image", sound}});
    loop.outcomes = {
        {"fopen:read", {MESSAGE_IMAGE_NOT_OPENED, FAILED, image_untouched}},
        {"fseek:end", {MESSAGE_IMAGE_TOO_LONG, FAILED, image_untouched}},
        {"ftell", {MESSAGE_IMAGE_TOO_LONG, FAILED, image_untouched}},
        {"fseek:start", {MESSAGE_IMAGE_SHORT_READ, FAILED, image_untouched}},
        {"fread", {MESSAGE_IMAGE_SHORT_READ, FAILED, image_untouched}},
        {"fgetc", {MESSAGE_IMAGE_SHORT_READ, FAILED, image_untouched}},
        {"fclose:read", {sound_report, 0, image_untouched}},
    };
    fail_each_call(loop);
}

} // namespace
