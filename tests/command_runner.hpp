// Runs a built command as a child process in a chosen directory and captures
// what it prints and its exit status, for the command tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// The commands under test: this build's, or those in the folder that
// IMAGE_TESTED_COMMANDS names, another build's (a static one, a Windows one
// started through the launcher, wine).
std::string tested_builder();
std::string tested_inspect();

// Whether the commands under test are Windows programs (image_builder.exe):
// the cases that need Linux alone (the preloaded library, /proc, /dev/full,
// FIFOs, modes and owners, resource limits) skip themselves there, saying so.
bool commands_on_windows();

// Whether the commands under test are static programs (this build's, built
// with IMAGE_STATIC, or another build's with IMAGE_TESTED_STATIC set), which
// the preloaded fault library cannot reach.
bool commands_static();

// The name a program started by this path sees as its own: Windows programs
// under wine see the path on wine's drive Z:.
std::string name_as_started(const std::string& path);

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
    // Added to the test's own environment, replacing variables of the same name.
    std::vector<std::string> environment;
    // A launcher (IMAGE_TEST_LAUNCHER, such as valgrind) replaces argv[0]
    // with the program's path, so a case about argv[0] itself runs bare.
    bool without_launcher = false;
    // When set, standard output goes to this file instead of being captured.
    std::string standard_output_path;
    // When set, standard output is a pipe whose reader has gone.
    bool standard_output_unread = false;
    // When set, standard output is a socket, read once the run has ended.
    bool standard_output_is_socket = false;
    // When set, standard input is a pipe that a process of its own writes
    // these bytes into, as a command before a | would, and then closes; the
    // writer stops when the reader goes.
    bool standard_input_is_pipe = false;
    // The same through a socket, as Node's and Python's child processes get
    // their standard input.
    bool standard_input_is_socket = false;
    std::string standard_input;
    // When set, the writer follows those bytes with zeros for as long as
    // anyone reads, as cat /dev/zero would.
    bool standard_input_endless = false;
    // When set, a run that takes longer is ended by SIGALRM (status 142), so
    // that a command that waits for ever fails its test instead of hanging it;
    // one the alarm cannot end is killed a few seconds later, status 142 too.
    unsigned time_limit_seconds = 0;
    // Resource limits (RLIMIT_FSIZE, RLIMIT_STACK) the child runs under.
    std::vector<std::pair<int, rlim_t>> limits;
    std::optional<mode_t> umask;
    // When set, the child runs as this user, in the group of the same
    // number and the supplementary groups listed (the tests run as root).
    std::optional<uid_t> user;
    std::vector<gid_t> groups;
    // A Windows program ends its lines with CRLF, on both streams; they are
    // given as LF, unless this is set.
    bool keep_line_ends = false;
};

// A run as a failure message gives it: its status and what it printed on
// each stream, for the cases whose runs a loaded machine may upset.
std::string described(const command_result& result);

// What a command run under strace is given besides the tests' environment:
// a sanitized command's leak check cannot run under ptrace.
std::vector<std::string> environment_under_strace();

// Runs the program, under the launcher that IMAGE_TEST_LAUNCHER names (words
// split at blanks) unless the case is about argv[0].
command_result run_command(const command_request& request);

// A fresh directory that is removed with everything in it when the value goes.
// It is made in a folder of this program's own, in IMAGE_TESTS_SCRATCH where
// that is set, else in $TMPDIR, which a process of its own removes however
// the program ends (tests/scratch_root.cpp).
struct scratch_directory {
    std::string path;
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
};

// Removes a folder with everything in it, whatever its paths' length, and
// clearing the file flags that keep a name (immutable, append-only) where
// they are in the way; what is mounted below it is left alone.
void remove_tree(const std::string& path);

// The variable every command the tests run has in its environment, and what
// it starts inherits, by which what is left running is ended when this
// program ends before it.
std::string command_mark();

std::string read_file(const std::string& path);
// Writes the file whole, or throws: a close that says the disk was full too.
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// The names in a folder, so that a file left behind shows.
std::set<std::string> names_in(const std::string& directory);
