// Running one row of a command's test table.
#include "command_case.hpp"

#include "command_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

void run_case(const std::string& program, const command_case& test, bool without_launcher)
{
    SCOPED_TRACE(test.name);
    scratch_directory scratch;
    if (test.setup)
        test.setup(scratch.path);
    command_request request;
    request.program = program;
    request.arguments = test.arguments;
    request.working_directory = scratch.path;
    request.standard_input_is_pipe = test.standard_input_is_pipe;
    request.standard_input_is_socket = test.standard_input_is_socket;
    request.standard_input = test.standard_input;
    request.without_launcher = without_launcher;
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

std::string path_in(const std::string& directory, const std::string& name)
{
    std::string path = directory;
    path += '/';
    path += name;
    return path;
}

std::function<void(const std::string&)> files(const std::map<std::string, std::string>& contents)
{
    return [contents](const std::string& directory) {
        for (const auto& [name, content] : contents)
            write_file(path_in(directory, name), content);
    };
}

void make_sparse(const std::string& path, off_t size)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, size), 0);
    close(descriptor);
}
