// Runs a built command as a child process in a chosen directory and captures
// what it prints and its exit status, for the command tests.
#pragma once

#include <string>
#include <vector>

struct command_result {
    int status = -1;
    std::string standard_output;
    std::string standard_error;
};

struct command_request {
    std::string program;
    // The whole argument vector, argv[0] included; empty runs with argc 0.
    std::vector<std::string> arguments;
    std::string working_directory;
    // Added to the test's own environment.
    std::vector<std::string> environment;
    // When set, standard input is a pipe holding these bytes.
    bool standard_input_is_pipe = false;
    std::string standard_input;
};

command_result run_command(const command_request& request);

// A fresh directory that is removed with everything in it when the value goes.
struct scratch_directory {
    std::string path;
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
