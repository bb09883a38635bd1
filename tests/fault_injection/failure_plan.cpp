// Failing each of a command's calls in turn, shared by the commands' tests.
#include "failure_plan.hpp"

#include "command_runner.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

// Runs a command once untouched to count its interceptable calls, then once more for each call
// with that one made to fail, and checks every outcome against the plan. The plan and the number
// of the call to fail reach the preloaded library through environment variables, and its findings
// come back in a report file in the run's scratch folder. That report names the failed call, which
// selects the expected output, status and file check. The counting run must come first, since its
// total bounds the loop.
struct fault_report {
    long calls = 0;
    std::string failed;
    long blocks_held = -1;
    long streams_open = -1;
};

// The report is one line of name=value words.
fault_report read_report(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::string line = read_file(path);
    std::size_t start = 0;
    // For "calls=12 failed=none\n" the first word ends at the blank, index 8, and the next starts
    // at 9. A last word without a line end leaves end at npos; substr then stops at the end of the
    // line and start moves to its size, which ends the loop.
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
    // A name absent from the report yields an empty string here, on which std::stol throws, so it
    // cannot pass for a count of 0.
    report.calls = std::stol(values["calls"]);
    report.failed = values["failed"];
    report.blocks_held = std::stol(values["blocks_held"]);
    report.streams_open = std::stol(values["streams_open"]);
    return report;
}

command_result run_with_fault(const failure_plan& plan, long fail_at, const std::string& directory)
{
    if (plan.setup)
        plan.setup(directory);
    command_request request;
    request.program = plan.program_path;
    request.arguments = {plan.program_name};
    request.arguments.insert(request.arguments.end(), plan.arguments.begin(), plan.arguments.end());
    request.working_directory = directory;
    // LD_PRELOAD splits at blanks, which a build folder's path may hold: the
    // library is named alone there and found through LD_LIBRARY_PATH.
    const std::string library = FAULT_INJECTION_PATH;
    // "/a b/libx.so" splits into "/a b/" and "libx.so". Without a slash, npos + 1 wraps to 0, and
    // the whole text is the name.
    const std::size_t name_start = library.rfind('/') + 1;
    request.environment = {
        "LD_PRELOAD=" + library.substr(name_start), "LD_LIBRARY_PATH=" + library.substr(0, name_start),
        "IMAGE_FAULT_PROGRAM=" + plan.program_name,
        // A sanitized build loads its runtime after the preloaded library.
        "ASAN_OPTIONS=verify_asan_link_order=0", "IMAGE_FAULT_CALL=" + std::to_string(fail_at),
        "IMAGE_FAULT_REPORT=" + directory + "/fault_report"};
    return run_command(request);
}

} // namespace

void fail_each_call(const failure_plan& plan)
{
    if (commands_static() || commands_on_windows())
        GTEST_SKIP()
            << "the preloaded library reaches a dynamic Linux program alone: its calls cannot be failed";
    long calls = 0;
    {
        scratch_directory scratch;
        // Calls are numbered from 1, so 0 selects none: the report must say "none".
        command_result result = run_with_fault(plan, 0, scratch.path);
        ASSERT_EQ(result.status, 0) << result.standard_output;
        fault_report report = read_report(scratch.path + "/fault_report");
        EXPECT_EQ(report.failed, "none");
        EXPECT_EQ(report.blocks_held, 0);
        EXPECT_EQ(report.streams_open, 0);
        calls = report.calls;
    }

    std::set<std::string> failed_calls;
    for (long fail_at = 1; fail_at <= calls; ++fail_at) {
        SCOPED_TRACE("failing call " + std::to_string(fail_at));
        scratch_directory scratch;
        command_result result = run_with_fault(plan, fail_at, scratch.path);
        fault_report report = read_report(scratch.path + "/fault_report");
        SCOPED_TRACE(report.failed);
        failed_calls.insert(report.failed);
        auto found = plan.expected_runs.find(report.failed);
        // Stops the whole function, so later calls go untried.
        ASSERT_NE(found, plan.expected_runs.end()) << "a call with no expected run: " << report.failed;
        const expected_run& expected = found->second;
        EXPECT_EQ(result.standard_output, expected.output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(report.blocks_held, 0);
        EXPECT_EQ(report.streams_open, 0);
        if (expected.check_files)
            expected.check_files(scratch.path);
    }

    // A call that stopped being made or being counted would leave its
    // entry unreached.
    std::set<std::string> expected_calls;
    // Calls of the same name share one entry, so each of them must meet the same expectations.
    for (const auto& [name, expected] : plan.expected_runs)
        expected_calls.insert(name);
    EXPECT_EQ(failed_calls, expected_calls);
}
