// image_builder run as a child in a fresh directory per case: what it prints,
// its status and the files it leaves, including the failures that only an
// interposed C library can provoke.
#include "builder_messages.hpp"
#include "command_runner.hpp"
#include "image_format.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int FAILED = 255;
const char* const OLD_CONTENT = "an older, longer image that must not be touched by a failed run\n";

std::string usage_for(const std::string& name)
{
    char line[256];
    (void)std::snprintf(line, sizeof line, BUILDER_USAGE_FORMAT, name.c_str());
    return line;
}

// The image built independently of the program's own code paths.
std::string image_of(const std::string& payload)
{
    auto length = static_cast<std::uint32_t>(payload.size() + IMAGE_HEADER_SIZE);
    std::uint32_t sum =
        std::accumulate(payload.begin(), payload.end(), std::uint32_t{0}, [](std::uint32_t total, char byte) {
            return total + static_cast<unsigned char>(byte);
        });
    std::string header(IMAGE_HEADER_SIZE, '\0');
    for (std::size_t byte = 0; byte < 4; ++byte) {
        header[byte] = static_cast<char>(length >> (8 * byte));
        header[8 + byte] = static_cast<char>(sum >> (8 * byte));
    }
    return header + payload;
}

std::string pattern_of(std::size_t size)
{
    std::string payload(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        payload[index] = static_cast<char>((index * 131 + 7) % 256);
    return payload;
}

struct command_case {
    const char* name;
    // Lays out the scratch directory before the run.
    std::function<void(const std::string& directory)> setup;
    std::vector<std::string> arguments;
    std::string expected_output;
    int expected_status;
    // Each named file must hold these bytes afterwards, or be absent (nullopt).
    std::map<std::string, std::optional<std::string>> expected_files;
    std::string standard_input = {};
    bool standard_input_is_pipe = false;
};

std::string path_in(const std::string& directory, const std::string& name)
{
    std::string path = directory;
    path += '/';
    path += name;
    return path;
}

void make_sparse(const std::string& path, off_t size)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, size), 0);
    close(descriptor);
}

void run_case(const command_case& test, bool argument_zero_matters = false)
{
    SCOPED_TRACE(test.name);
    scratch_directory scratch;
    if (test.setup)
        test.setup(scratch.path);
    command_request request;
    request.program = IMAGE_BUILDER_PATH;
    request.arguments = test.arguments;
    request.working_directory = scratch.path;
    request.standard_input_is_pipe = test.standard_input_is_pipe;
    request.standard_input = test.standard_input;
    request.argument_zero_matters = argument_zero_matters;
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_output, test.expected_output);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, test.expected_status);
    for (const auto& [name, content] : test.expected_files) {
        std::string path = path_in(scratch.path, name);
        if (!content) {
            EXPECT_FALSE(file_exists(path)) << name << " should not exist";
        } else if (file_exists(path)) {
            EXPECT_EQ(read_file(path), *content) << name;
        } else {
            ADD_FAILURE() << name << " is missing";
        }
    }
}

std::function<void(const std::string&)> files(const std::map<std::string, std::string>& contents)
{
    return [contents](const std::string& directory) {
        for (const auto& [name, content] : contents)
            write_file(path_in(directory, name), content);
    };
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
        run_case(test);

    const command_case named_cases[] = {
        {"no program name at all", files({{"in", "x"}}), {}, usage_for("image_builder"), FAILED, {}},
        {"program name only", files({{"in", "x"}}), {"./some/name"}, usage_for("./some/name"), FAILED, {}},
        {"name printed as data, not as a format", {}, {"%s%n%x"}, usage_for("%s%n%x"), FAILED, {}},
    };
    for (const command_case& test : named_cases)
        run_case(test, true);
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
        {"same path for source and destination",
         files({{"firmware.bin", "abc"}}),
         {program, "firmware.bin", "firmware.bin"},
         "",
         0,
         {{"firmware.bin", image_of("abc")}}},
    };
    for (const command_case& test : cases)
        run_case(test);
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
        {"pipe has no length",
         {},
         {program, "/dev/stdin", "out"},
         MESSAGE_SOURCE_TOO_LONG,
         FAILED,
         {{"out", std::nullopt}},
         "abc",
         true},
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
        run_case(test);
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

struct fault_report {
    long calls = 0;
    std::string failed;
    int blocks_held = -1;
    int streams_open = -1;
};

// The report is one line of name=value words.
fault_report read_report(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::string line = read_file(path);
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find_first_of(" \n", start);
        std::string word = line.substr(start, end - start);
        std::size_t equals = word.find('=');
        if (equals != std::string::npos)
            values[word.substr(0, equals)] = word.substr(equals + 1);
        start = end == std::string::npos ? line.size() : end + 1;
    }
    EXPECT_EQ(values.size(), 4U) << line;
    fault_report report;
    report.calls = std::stol(values["calls"]);
    report.failed = values["failed"];
    report.blocks_held = std::stoi(values["blocks_held"]);
    report.streams_open = std::stoi(values["streams_open"]);
    return report;
}

enum class destination_after { untouched, image, as_left };

struct fault_outcome {
    std::string output;
    int status;
    destination_after destination;
};

// Every call the program makes that can fail is failed once, in turn, and
// each run must end with its own message, release all it held, and leave the
// destination alone when the failure comes before the destination is opened.
TEST(image_builder, every_failing_call_is_reported_and_released)
{
    const std::string payload = pattern_of(300);
    const std::map<std::string, fault_outcome> outcomes = {
        {"malloc", {MESSAGE_BUFFER_NOT_OBTAINED, FAILED, destination_after::untouched}},
        {"fopen:read", {MESSAGE_SOURCE_NOT_OPENED, FAILED, destination_after::untouched}},
        {"fseek:end", {MESSAGE_SOURCE_TOO_LONG, FAILED, destination_after::untouched}},
        {"ftell", {MESSAGE_SOURCE_TOO_LONG, FAILED, destination_after::untouched}},
        // The read then starts at the end and comes up short.
        {"fseek:start", {MESSAGE_SOURCE_SHORT_READ, FAILED, destination_after::untouched}},
        {"fread", {MESSAGE_SOURCE_SHORT_READ, FAILED, destination_after::untouched}},
        // Closing the source is not examined: the payload is already in memory.
        {"fclose:read", {"", 0, destination_after::image}},
        {"fopen:write", {MESSAGE_DESTINATION_NOT_OPENED, FAILED, destination_after::untouched}},
        {"fwrite", {MESSAGE_DESTINATION_WRITE, FAILED, destination_after::as_left}},
        {"fclose:write", {MESSAGE_DESTINATION_WRITE, FAILED, destination_after::as_left}},
    };

    auto run_with_fault = [&](long fail_at, const std::string& directory) {
        write_file(directory + "/in", payload);
        write_file(directory + "/out", OLD_CONTENT);
        command_request request;
        request.program = IMAGE_BUILDER_PATH;
        request.arguments = {"image_builder", "in", "out"};
        request.working_directory = directory;
        request.environment = {
            std::string("LD_PRELOAD=") + FAULT_INJECTION_PATH, "IMAGE_FAULT_PROGRAM=image_builder",
            // A sanitized build loads its runtime after the preloaded library.
            "ASAN_OPTIONS=verify_asan_link_order=0", "IMAGE_FAULT_CALL=" + std::to_string(fail_at),
            "IMAGE_FAULT_REPORT=" + directory + "/report"};
        return run_command(request);
    };

    long calls = 0;
    {
        scratch_directory scratch;
        command_result result = run_with_fault(0, scratch.path);
        ASSERT_EQ(result.status, 0) << result.standard_output;
        fault_report report = read_report(scratch.path + "/report");
        EXPECT_EQ(report.failed, "none");
        EXPECT_EQ(report.blocks_held, 0);
        EXPECT_EQ(report.streams_open, 0);
        calls = report.calls;
    }

    std::set<std::string> failed_calls;
    for (long fail_at = 1; fail_at <= calls; ++fail_at) {
        SCOPED_TRACE("failing call " + std::to_string(fail_at));
        scratch_directory scratch;
        command_result result = run_with_fault(fail_at, scratch.path);
        fault_report report = read_report(scratch.path + "/report");
        SCOPED_TRACE(report.failed);
        failed_calls.insert(report.failed);
        auto found = outcomes.find(report.failed);
        ASSERT_NE(found, outcomes.end()) << "a call with no expected outcome: " << report.failed;
        const fault_outcome& outcome = found->second;
        EXPECT_EQ(result.standard_output, outcome.output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, outcome.status);
        EXPECT_EQ(report.blocks_held, 0);
        EXPECT_EQ(report.streams_open, 0);
        std::string destination = read_file(scratch.path + "/out");
        if (outcome.destination == destination_after::untouched) {
            EXPECT_EQ(destination, OLD_CONTENT);
        } else if (outcome.destination == destination_after::image) {
            EXPECT_EQ(destination, image_of(payload));
        }
    }

    // Each call a successful run makes was failed once; a call that stopped
    // being made or being counted would leave its outcome unexercised.
    std::set<std::string> expected_calls;
    for (const auto& [name, outcome] : outcomes)
        expected_calls.insert(name);
    EXPECT_EQ(failed_calls, expected_calls);
}

} // namespace
