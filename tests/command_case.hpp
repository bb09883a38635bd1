// One row of a command's test table, the routine that runs it in a fresh
// directory and checks it, and the small fixtures the rows lay out.
#pragma once

#include "command_runner.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

inline constexpr int FAILED = 255;

// In the arguments of a row that runs another program (a shell, strace),
// stands for the command under test.
inline const std::string COMMAND = "{command}";
// At the start of an argument, stands for the scratch directory the row runs
// in: the argument is then given as the command sees such a path.
inline const std::string DIRECTORY = "{directory}";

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
    // The names each folder (by its path in the scratch directory, "." for
    // itself) holds afterwards, so that a file left beside shows.
    std::map<std::string, std::set<std::string>> names_left = {};
    // Permission and set-ID bits, and owner and group, of named files
    // afterwards (links followed).
    std::map<std::string, mode_t> expected_modes = {};
    std::map<std::string, std::pair<uid_t, gid_t>> expected_owners = {};
    // Named files that must still be the file they were after the setup
    // (written in place), and those that must be a new file (replaced).
    std::set<std::string> same_file = {};
    std::set<std::string> new_file = {};
    std::optional<mode_t> umask = {};
    std::vector<std::pair<int, rlim_t>> limits = {};
    // The run as this user, in its own group and the groups listed.
    std::optional<uid_t> user = {};
    std::vector<gid_t> groups = {};
    // Another program that runs the command (a shell, strace), run without
    // the launcher: COMMAND in the arguments stands for the command.
    std::string program = {};
    std::vector<std::string> environment = {};
    // Runs in a thread of its own from just before the run until it has
    // ended, when running turns false.
    std::function<void(const std::string& directory, const std::atomic<bool>& running)> beside = {};
    // Checks of its own after the run.
    std::function<void(const std::string& directory, const command_result& result)> check = {};
    // Bounds on how long the run takes, in milliseconds (0: none).
    unsigned at_least_milliseconds = 0;
    unsigned at_most_milliseconds = 0;
    bool standard_output_is_socket = false;
    // A run ended by a signal that dumps core: an emulator (qemu-user) says
    // so on standard error with one line of its own, which is let be.
    bool ended_by_core_signal = false;
};

// Checks standard output byte for byte, standard error empty, the status and
// the files named. A row whose setup calls skip_row() is not run: it is kept
// with its reason among the rows not run, and false returned.
bool run_case(const std::string& program, const command_case& test, bool without_launcher = false);

// Called by a setup that finds the host cannot lay out its case (no extended
// attributes here), with the reason.
void skip_row(const std::string& reason);

// The reason given to skip_row() since the last call, emptied; empty where
// none was, for a table that lays out its rows itself.
std::string take_row_skip();

// A row left out before it is laid out, for the reason given.
void row_not_run(const std::string& name, const std::string& reason);

// The rows not run since the last call, a line each with its reason, so that
// a test that left any out ends skipped, naming them, and not passed.
std::string take_rows_not_run();

// What a row's setup changed that removing its folder does not undo (a
// mount, a file flag), undone last first when the list goes, however its
// scope ends: an early return, a failed assertion, an exception.
class undo_list {
  public:
    undo_list() = default;
    ~undo_list();
    undo_list(const undo_list&) = delete;
    undo_list& operator=(const undo_list&) = delete;
    void add(std::function<void()> step);

  private:
    std::vector<std::function<void()>> steps;
};

// The list of the row run_case is laying out and running, which it undoes
// before it removes the row's folder.
undo_list& row_undo();

// What the scratch folders' file system keeps of what a row may lay out,
// found once by trying it in a scratch folder: why it cannot, or empty.
// vfat and exFAT keep no symbolic or hard links and no FIFOs (the links'
// probe), and no owners or modes:
// every file there has the mode the mount gives.
const std::string& links_refused_here();
const std::string& modes_refused_here();
// The mode every plain file has where modes are refused; what a mode of its
// own gets there.
mode_t mode_of_every_file_here();
mode_t mode_kept_here(mode_t mode);
// Whether the file system makes files without a name (O_TMPFILE).
bool unnamed_files_here();

std::string path_in(const std::string& directory, const std::string& name);
// A setup that writes these files, by name and content.
std::function<void(const std::string& directory)> files(const std::map<std::string, std::string>& contents);
void make_sparse(const std::string& path, off_t size);
