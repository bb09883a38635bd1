// image_builder run as a child in a fresh directory per case: what it prints,
// its status and the files it leaves, including the failures that only an
// interposed C library can provoke.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "failure_plan.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char* const OLD_CONTENT = "an older, longer image that must not be touched by a failed run\n";

std::string usage_for(const std::string& name)
{
    return "usage:" + name + " <source file> <destination file>\n";
}

TEST(image_builder, command_line)
{
    // A launcher starts the program by its path, so these cases use that name.
    const std::string program = tested_builder();
    const command_case launched_cases[] = {
        {"one argument",
         files({{"in", "x"}}),
         {program, "in"},
         usage_for(name_as_started(program)),
         FAILED,
         {{"in", "x"}}},
        {"three arguments",
         files({{"in", "x"}, {"out", OLD_CONTENT}}),
         {program, "in", "out", "extra"},
         usage_for(name_as_started(program)),
         FAILED,
         {{"in", "x"}, {"out", OLD_CONTENT}, {"extra", std::nullopt}}},
    };
    for (const command_case& test : launched_cases)
        run_case(tested_builder(), test);

    if (commands_on_windows())
        GTEST_SKIP() << "wine gives a Windows program a name of its own: the cases of argv[0] need Linux";
    const command_case named_cases[] = {
        {"no program name at all", files({{"in", "x"}}), {}, usage_for("image_builder"), FAILED, {}},
        {"program name only", files({{"in", "x"}}), {"./some/name"}, usage_for("./some/name"), FAILED, {}},
        {"name printed as data, not as a format", {}, {"%s%n%x"}, usage_for("%s%n%x"), FAILED, {}},
    };
    for (const command_case& test : named_cases)
        run_case(tested_builder(), test, true);
}

TEST(image_builder, builds_images)
{
    using namespace std::string_literals;
    const std::string program = "image_builder";
    const std::string full = pattern_of(16368);
    const command_case cases[] = {
        // The images of the layout's edge cases, byte for byte.
        {"empty source",
         files({{"in", ""}}),
         {program, "in", "out"},
         "",
         0,
         {{"out", "\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s}}},
        {"abc",
         files({{"in", "abc"}}),
         {program, "in", "out"},
         "",
         0,
         {{"out", "\x13\0\0\0\0\0\0\0\x26\x01\0\0\0\0\0\0abc"s}, {"in", "abc"}}},
        {"one byte 0xFF",
         files({{"in", "\xFF"}}),
         {program, "in", "out"},
         "",
         0,
         {{"out", "\x11\0\0\0\0\0\0\0\xFF\0\0\0\0\0\0\0\xFF"s}}},
        {"largest source", files({{"in", full}}), {program, "in", "out"}, "", 0, {{"out", image_of(full)}}},
        {"longer destination is truncated",
         files({{"in", "abc"}, {"out", OLD_CONTENT}}),
         {program, "in", "out"},
         "",
         0,
         {{"out", image_of("abc")}}},
        {"same path for source and destination",
         files({{"firmware.bin", "abc"}}),
         {program, "firmware.bin", "firmware.bin"},
         "",
         0,
         {{"firmware.bin", image_of("abc")}}},
        // An ELF file is bytes like any other here, and success stays silent:
        // image_inspect is what notes it (run_case wants standard error empty).
        {"an ELF file as the source",
         files({{"firmware.elf", "\x7f"
                                 "ELF\x01\x01\x01"}}),
         {program, "firmware.elf", "out"},
         "",
         0,
         {{"out", "\x17\0\0\0\0\0\0\0\x59\x01\0\0\0\0\0\0\x7f"
                  "ELF\x01\x01\x01"s}}},
    };
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

TEST(image_builder, reports_failures)
{
    const std::string program = "image_builder";
    std::vector<command_case> cases = {
        {"missing source",
         {},
         {program, "missing", "out"},
         SOURCE_NOT_OPENED,
         FAILED,
         {{"out", std::nullopt}}},
        {"one byte over the limit",
         files({{"in", pattern_of(16369)}, {"out", OLD_CONTENT}}),
         {program, "in", "out"},
         SOURCE_TOO_LONG,
         FAILED,
         {{"out", OLD_CONTENT}}},
        {"destination directory missing",
         files({{"in", "abc"}}),
         {program, "in", "no/such/out"},
         DESTINATION_NOT_OPENED,
         FAILED,
         {{"in", "abc"}}},
        {"destination is a directory",
         [](const std::string& directory) {
             write_file(directory + "/in", "abc");
             mkdir((directory + "/out").c_str(), 0755);
         },
         {program, "in", "out"},
         DESTINATION_NOT_OPENED,
         FAILED,
         {{"in", "abc"}}},
    };
    if (!commands_on_windows()) {
        cases.push_back({"a source that never ends leaves the destination as it was",
                         files({{"out", OLD_CONTENT}}),
                         {program, "/dev/zero", "out"},
                         SOURCE_TOO_LONG,
                         FAILED,
                         {{"out", OLD_CONTENT}}});
        cases.push_back({"full device: the failure shows when the image is written",
                         files({{"in", "abc"}}),
                         {program, "in", "/dev/full"},
                         DESTINATION_WRITE,
                         FAILED,
                         {{"in", "abc"}}});
    }
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
    if (commands_on_windows())
        GTEST_SKIP() << "/dev/zero and /dev/full are Linux's: those cases were left out";
}

// A message's line ends as the host's console lines do: CRLF on Windows. The
// message without a line break has none there either.
TEST(image_builder, messages_end_as_the_hosts_lines)
{
    const std::string line_end = commands_on_windows() ? "\r\n" : "\n";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    command_request request;
    request.program = tested_builder();
    request.working_directory = scratch.path;
    request.keep_line_ends = true;
    request.arguments = {"image_builder", "missing", "out"};
    EXPECT_EQ(run_command(request).standard_output, "source file fopen error" + line_end);
    request.arguments = {"image_builder", "in", "no/such/out"};
    EXPECT_EQ(run_command(request).standard_output, DESTINATION_NOT_OPENED);
}

// Its messages are all it has to say: one that cannot be written still ends
// the run with its status, not by a signal.
TEST(image_builder, a_standard_output_no_one_reads)
{
    if (commands_on_windows())
        GTEST_SKIP() << "SIGPIPE is Linux's";
    scratch_directory scratch;
    command_request request;
    request.program = tested_builder();
    request.arguments = {"image_builder", "missing", "out"};
    request.working_directory = scratch.path;
    request.standard_output_unread = true;
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, FAILED);
}

// Every call the program makes that can fail is failed once, in turn. A
// failure before the destination is opened must leave it untouched.
TEST(image_builder, every_failing_call_is_reported_and_released)
{
    if (commands_on_windows())
        GTEST_SKIP() << "the preloaded fault library reaches Linux programs alone";
    const std::string payload = pattern_of(300);
    // Nothing is left beside the destination, whatever failed.
    auto destination_untouched = [](const std::string& directory) {
        EXPECT_EQ(read_file(path_in(directory, "out")), OLD_CONTENT);
        EXPECT_EQ(names_in(directory), (std::set<std::string>{"fault_report", "in", "out"}));
    };
    auto destination_holds_image = [payload](const std::string& directory) {
        EXPECT_EQ(read_file(path_in(directory, "out")), image_of(payload));
        EXPECT_EQ(names_in(directory), (std::set<std::string>{"fault_report", "in", "out"}));
    };
    failure_plan plan;
    plan.program_path = tested_builder();
    plan.program_name = "image_builder";
    plan.arguments = {"in", "out"};
    plan.setup = files({{"in", payload}, {"out", OLD_CONTENT}});
    plan.expected_runs = {
        {"malloc", {BUFFER_NOT_OBTAINED, FAILED, destination_untouched}},
        {"fopen:read", {SOURCE_NOT_OPENED, FAILED, destination_untouched}},
        // The source is measured on its descriptor, not by seeking.
        {"fread", {SOURCE_SHORT_READ, FAILED, destination_untouched}},
        // The read that confirms the source ends there.
        {"fgetc", {SOURCE_SHORT_READ, FAILED, destination_untouched}},
        // Closing the source is not examined: the payload is already in memory.
        {"fclose:read", {"", 0, destination_holds_image}},
        // The image is written aside: a failed write, close or rename leaves
        // the destination as it was.
        {"write", {DESTINATION_WRITE, FAILED, destination_untouched}},
        {"close:write", {DESTINATION_WRITE, FAILED, destination_untouched}},
        {"rename", {DESTINATION_WRITE, FAILED, destination_untouched}},
    };
    fail_each_call(plan);
}

} // namespace
