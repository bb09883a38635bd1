// Drives a command through the preloaded fault-injection library: one run
// per call the command makes that can fail, each with that call failed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// What a run with one call failed must print, end with and leave.
struct expected_run {
    std::string output;
    int status = 0;
    // Checks the files the run left in its directory; may be empty.
    std::function<void(const std::string& directory)> check_files;
};

struct failure_plan {
    std::string program_path;
    // argv[0]: the library arms itself only in the program of this name.
    std::string program_name;
    std::vector<std::string> arguments;
    std::function<void(const std::string& directory)> setup;
    // What failing each call must lead to, by the name the library reports.
    std::map<std::string, expected_run> expected_runs;
};

// A clean run counts the calls; then each is failed in turn, in a fresh
// directory. Every run must print what its call's entry expects and nothing
// on standard error, end with its status, and hold no block or stream at
// exit; every entry must have been reached, so that no path goes untested.
void fail_each_call(const failure_plan& plan);
