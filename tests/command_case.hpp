// One row of a command's test table, the routine that runs it in a fresh
// directory and checks it, and the small fixtures the rows lay out.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr int FAILED = 255;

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
    bool standard_input_is_socket = false;
};

// Checks standard output byte for byte, standard error empty, the status and
// the files named.
void run_case(const std::string& program, const command_case& test, bool without_launcher = false);

std::string path_in(const std::string& directory, const std::string& name);
// A setup that writes these files, by name and content.
std::function<void(const std::string& directory)> files(const std::map<std::string, std::string>& contents);
void make_sparse(const std::string& path, off_t size);
