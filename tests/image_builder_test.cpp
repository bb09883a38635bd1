// image_builder run as a child in a fresh directory per case: what it prints,
// its status and the files it leaves, including the failures that only an
// interposed C library can provoke.
#include "builder_messages.hpp"
#include "command_case.hpp"
#include "command_runner.hpp"
#include "fault_loop.hpp"
#include "image_format.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char* const OLD_CONTENT = "an older, longer image that must not be touched by a failed run\n";

std::string usage_for(const std::string& name)
{
    char line[256];
    (void)std::snprintf(line, sizeof line, BUILDER_USAGE_FORMAT, name.c_str());
    return line;
}

TEST(image_builder, command_line)
{
    // A launcher starts the program by its path, so these cases use that name.
    const std::string program = IMAGE_BUILDER_PATH;
    const command_case launched_cases[] = {
        {"one argument", files({{"in", "x"}}), {program, "in"}, usage_for(program), FAILED, {{"in", "x"}}},
        {"three arguments",
         files({{"in", "x"}, {"out", OLD_CONTENT}}),
         {program, "in", "out", "extra"},
         usage_for(program),
         FAILED,
         {{"in", "x"}, {"out", OLD_CONTENT}, {"extra", std::nullopt}}},
    };
    for (const command_case& test : launched_cases)
        run_case(IMAGE_BUILDER_PATH, test);

    const command_case named_cases[] = {
        {"no program name at all", files({{"in", "x"}}), {}, usage_for("image_builder"), FAILED, {}},
        {"program name only", files({{"in", "x"}}), {"./some/name"}, usage_for("./some/name"), FAILED, {}},
        {"name printed as data, not as a format", {}, {"%s%n%x"}, usage_for("%s%n%x"), FAILED, {}},
    };
    for (const command_case& test : named_cases)
        run_case(IMAGE_BUILDER_PATH, test, true);
}

TEST(image_builder, builds_images)
{
    const std::string program = "image_builder";
    const std::string full = pattern_of(PAYLOAD_SIZE_MAX);
    const command_case cases[] = {
        {"empty source", files({{"in", ""}}), {program, "in", "out"}, "", 0, {{"out", image_of("")}}},
        {"abc",
         files({{"in", "abc"}}),
         {program, "in", "out"},
         "",
         0,
         {{"out", image_of("abc")}, {"in", "abc"}}},
        {"largest source", files({{"in", full}}), {program, "in", "out"}, "", 0, {{"out", image_of(full)}}},
        {"longer destination is truncated",
         files({{"in", "abc"}, {"out", OLD_CONTENT}}),
         {program, "in", "out"},
         "",
         0,
         {{"out", image_of("abc")}}},
        {"an empty device is an empty source",
         {},
         {program, "/dev/null", "out"},
         "",
         0,
         {{"out", image_of("")}}},
        {"same path for source and destination",
         files({{"firmware.bin", "abc"}}),
         {program, "firmware.bin", "firmware.bin"},
         "",
         0,
         {{"firmware.bin", image_of("abc")}}},
    };
    for (const command_case& test : cases)
        run_case(IMAGE_BUILDER_PATH, test);
}

TEST(image_builder, reports_failures)
{
    const std::string program = "image_builder";
    const command_case cases[] = {
        {"missing source",
         {},
         {program, "missing", "out"},
         MESSAGE_SOURCE_NOT_OPENED,
         FAILED,
         {{"out", std::nullopt}}},
        {"one byte over the limit",
         files({{"in", pattern_of(PAYLOAD_SIZE_MAX + 1)}, {"out", OLD_CONTENT}}),
         {program, "in", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", OLD_CONTENT}}},
        {"sparse source of 4 GiB and 10 bytes does not wrap to 10",
         [](const std::string& directory) { make_sparse(directory + "/in", (off_t{1} << 32) + 10); },
         {program, "in", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", std::nullopt}}},
        // Past 2 GiB a 32-bit host without 64-bit file offsets cannot even open it.
        {"sparse source of 3 GiB",
         [](const std::string& directory) { make_sparse(directory + "/in", off_t{3} << 30); },
         {program, "in", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", std::nullopt}}},
        {"pipe has no length",
         {},
         {program, "/dev/stdin", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", std::nullopt}},
         "abc",
         true},
        // These measure 0 bytes by seeking but hold more, or never end.
        {"a /proc file holds more than it measures",
         {},
         {program, "/proc/self/status", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", std::nullopt}}},
        {"a device that never ends",
         files({{"out", OLD_CONTENT}}),
         {program, "/dev/zero", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", OLD_CONTENT}}},
        {"source is a directory",
         [](const std::string& directory) { mkdir((directory + "/in").c_str(), 0755); },
         {program, "in", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", std::nullopt}}},
        {"destination directory missing",
         files({{"in", "abc"}}),
         {program, "in", "no/such/out"},
         MESSAGE_DESTINATION_NOT_OPENED,
         FAILED,
         {{"in", "abc"}}},
        {"destination is a directory",
         [](const std::string& directory) {
             write_file(directory + "/in", "abc");
             mkdir((directory + "/out").c_str(), 0755);
         },
         {program, "in", "out"},
         MESSAGE_DESTINATION_NOT_OPENED,
         FAILED,
         {{"in", "abc"}}},
        {"full device: the failure shows only when the image is written",
         files({{"in", "abc"}}),
         {program, "in", "/dev/full"},
         MESSAGE_DESTINATION_WRITE,
         FAILED,
         {{"in", "abc"}}},
    };
    for (const command_case& test : cases)
        run_case(IMAGE_BUILDER_PATH, test);
}

// Some file systems (tmpfs among them) refuse to seek to a directory's end
// and then report position 0, which must not pass as an empty source.
TEST(image_builder, directory_on_tmpfs_is_not_an_empty_source)
{
    struct stat status {};
    if (stat("/dev/shm", &status) != 0 || !S_ISDIR(status.st_mode))
        GTEST_SKIP() << "no /dev/shm here";
    std::string directory = "/dev/shm/image_builder_test_XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    scratch_directory scratch;
    command_request request;
    request.program = IMAGE_BUILDER_PATH;
    request.arguments = {"image_builder", directory, "out"};
    request.working_directory = scratch.path;
    command_result result = run_command(request);
    rmdir(directory.c_str());
    EXPECT_EQ(result.standard_output, MESSAGE_SOURCE_TOO_LONG);
    EXPECT_EQ(result.status, FAILED);
    EXPECT_FALSE(file_exists(scratch.path + "/out"));
}

// Every call the program makes that can fail is failed once, in turn. A
// failure before the destination is opened must leave it untouched.
TEST(image_builder, every_failing_call_is_reported_and_released)
{
    const std::string payload = pattern_of(300);
    auto destination_untouched = [](const std::string& directory) {
        EXPECT_EQ(read_file(path_in(directory, "out")), OLD_CONTENT);
    };
    auto destination_holds_image = [payload](const std::string& directory) {
        EXPECT_EQ(read_file(path_in(directory, "out")), image_of(payload));
    };
    fault_loop loop;
    loop.program_path = IMAGE_BUILDER_PATH;
    loop.program_name = "image_builder";
    loop.arguments = {"in", "out"};
    loop.setup = files({{"in", payload}, {"out", OLD_CONTENT}});
    loop.outcomes = {
        {"malloc", {MESSAGE_BUFFER_NOT_OBTAINED, FAILED, destination_untouched}},
        {"fopen:read", {MESSAGE_SOURCE_NOT_OPENED, FAILED, destination_untouched}},
        {"fseek:end", {MESSAGE_SOURCE_TOO_LONG, FAILED, destination_untouched}},
        {"ftell", {MESSAGE_SOURCE_TOO_LONG, FAILED, destination_untouched}},
        // The read then starts at the end and comes up short.
        {"fseek:start", {MESSAGE_SOURCE_SHORT_READ, FAILED, destination_untouched}},
        {"fread", {MESSAGE_SOURCE_SHORT_READ, FAILED, destination_untouched}},
        // The read that confirms the source ends there.
        {"fgetc", {MESSAGE_SOURCE_SHORT_READ, FAILED, destination_untouched}},
        // Closing the source is not examined: the payload is already in memory.
        {"fclose:read", {"", 0, destination_holds_image}},
        {"fopen:write", {MESSAGE_DESTINATION_NOT_OPENED, FAILED, destination_untouched}},
        // What a failed write or close leaves is left as it is.
        {"fwrite", {MESSAGE_DESTINATION_WRITE, FAILED, {}}},
        {"fclose:write", {MESSAGE_DESTINATION_WRITE, FAILED, {}}},
    };
    fail_each_call(loop);
}

} // namespace
