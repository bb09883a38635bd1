// Running one row of a command's test table.
#include "command_case.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// How long a row's run may take: ended by SIGALRM after that, so that a
// command that hangs fails its row, and what waits beside it while it runs
// (a reader, a poll of the folder) ends with it, slow as an emulator is.
constexpr unsigned ROW_TIME_LIMIT_SECONDS = 120;

// These three carry what a row's setup says to run_case without a parameter. skip_row() fills
// row_skipped, which run_case clears before the setup and takes after it; rows_left_out gathers
// over many rows until take_rows_not_run() empties it; undo_of_row is null except while a run_case
// is under way. No lock guards them, so a row's beside thread must leave them alone.
std::string row_skipped;
std::string rows_left_out;
undo_list* undo_of_row = nullptr;

// Points row_undo() at a row's list while the row runs.
struct row_undo_in_use {
    explicit row_undo_in_use(undo_list& undo) { undo_of_row = &undo; }
    ~row_undo_in_use() { undo_of_row = nullptr; }
    row_undo_in_use(const row_undo_in_use&) = delete;
    row_undo_in_use& operator=(const row_undo_in_use&) = delete;
};

// Follows links, so what a row expects is said of a link's target. A failed stat fails the test
// but does not stop it: the zeroed status is returned and the checks go on with it.
struct stat status_after(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

} // namespace

void skip_row(const std::string& reason)
{
    row_skipped = reason;
}

std::string take_row_skip()
{
    return std::exchange(row_skipped, std::string());
}

void row_not_run(const std::string& name, const std::string& reason)
{
    std::printf("Skipped the row \"%s\": %s\n", name.c_str(), reason.c_str());
    rows_left_out += "\"" + name + "\": " + reason + "\n";
}

std::string take_rows_not_run()
{
    return std::exchange(rows_left_out, std::string());
}

undo_list::~undo_list()
{
    // A step must not throw: this destructor is noexcept, as destructors are unless declared
    // otherwise, so an exception leaving a step would end the whole program.
    while (!steps.empty()) {
        steps.back()();
        steps.pop_back();
    }
}

void undo_list::add(std::function<void()> step)
{
    steps.push_back(std::move(step));
}

undo_list& row_undo()
{
    // The list is set from before the setup until run_case returns, so a row's check may add steps
    // as well.
    if (undo_of_row == nullptr)
        throw std::logic_error("row_undo() called outside a row's setup");
    return *undo_of_row;
}

bool run_case(const std::string& program, const command_case& test, bool without_launcher)
{
    SCOPED_TRACE(test.name);
    scratch_directory scratch;
    // Declared after the folder: undone before the folder is removed.
    undo_list undo;
    // Declared last, so gone first: by the time the undo steps run, row_undo() already throws, and
    // no step can add to the list being emptied.
    const row_undo_in_use undo_in_use(undo);
    // A reason left by a setup that was called outside run_case would otherwise skip this row.
    row_skipped.clear();
    if (test.setup)
        test.setup(scratch.path);
    if (const std::string reason = take_row_skip(); !reason.empty()) {
        row_not_run(test.name, reason);
        return false;
    }
    // An ASSERT in a setup, as in make_sparse, returns from that function alone, so the failure
    // has to be looked for here. It is asked of the whole test: a fatal failure in an earlier row
    // of the same test stops this row too.
    if (testing::Test::HasFatalFailure())
        return false;
    // Taken after the setup and before the run, to compare with the inode numbers found
    // afterwards.
    std::map<std::string, ino_t> files_before;
    for (const std::set<std::string>* names : {&test.same_file, &test.new_file})
        for (const std::string& name : *names)
            files_before[name] = status_after(path_in(scratch.path, name)).st_ino;
    command_request request;
    request.program = test.program.empty() ? program : test.program;
    request.arguments = test.arguments;
    // COMMAND must be the whole argument, DIRECTORY only its start. In the folder /tmp/x,
    // "{directory}/out" becomes /tmp/x/out, or Z:\tmp\x\out for Windows commands.
    for (std::string& argument : request.arguments) {
        if (argument == COMMAND)
            argument = program;
        else if (argument.starts_with(DIRECTORY))
            argument = name_as_started(scratch.path + argument.substr(DIRECTORY.size()));
    }
    request.working_directory = scratch.path;
    request.standard_input_is_pipe = test.standard_input_is_pipe;
    request.standard_input_is_socket = test.standard_input_is_socket;
    request.standard_input = test.standard_input;
    // With a program of the row's own, the launcher would wrap that shell or tracer and not the
    // command under test.
    request.without_launcher = without_launcher || !test.program.empty();
    request.umask = test.umask;
    request.limits = test.limits;
    request.user = test.user;
    request.groups = test.groups;
    request.environment = test.environment;
    request.standard_output_is_socket = test.standard_output_is_socket;
    request.time_limit_seconds = ROW_TIME_LIMIT_SECONDS;
    // The thread holds references to this flag, the row and the folder, so it is joined below
    // before any of them goes.
    std::atomic<bool> running{true};
    std::thread beside;
    if (test.beside)
        beside = std::thread([&] { test.beside(scratch.path, running); });
    auto started = std::chrono::steady_clock::now();
    command_result result = run_command(request);
    auto taken =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Cleared before the join: a beside function that loops while running is true would otherwise
    // never return.
    running = false;
    if (beside.joinable())
        beside.join();
    EXPECT_EQ(result.standard_output, test.expected_output);
    std::string error = result.standard_error;
    // Cut only where the row expects such a signal; elsewhere the line stays and fails the check
    // for empty standard error. Without a line end, find gives npos, npos + 1 wraps to 0 and
    // nothing is erased.
    const std::string emulator_report = "qemu: uncaught target signal ";
    if (test.ended_by_core_signal && error.starts_with(emulator_report))
        error.erase(0, error.find('\n') + 1);
    EXPECT_EQ(error, "");
    EXPECT_EQ(result.status, test.expected_status);
    if (test.at_least_milliseconds > 0) {
        EXPECT_GE(taken.count(), test.at_least_milliseconds);
    }
    if (test.at_most_milliseconds > 0) {
        EXPECT_LE(taken.count(), test.at_most_milliseconds);
    }
    // A file that should be there is looked for first, because read_file throws on a missing one
    // and would end the test before the later checks. A dangling link counts as existing.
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
    for (const auto& [folder, names] : test.names_left)
        EXPECT_EQ(names_in(path_in(scratch.path, folder)), names) << "in " << folder;
    // The mask drops the file type: a plain file's 0100640 is compared as 0640.
    for (const auto& [name, mode] : test.expected_modes)
        EXPECT_EQ(status_after(path_in(scratch.path, name)).st_mode & 07777, mode) << name;
    for (const auto& [name, owner] : test.expected_owners) {
        struct stat status = status_after(path_in(scratch.path, name));
        EXPECT_EQ(status.st_uid, owner.first) << name;
        EXPECT_EQ(status.st_gid, owner.second) << name;
    }
    // A file truncated and rewritten keeps its inode number; one written beside the old and
    // renamed over it existed at the same time, so its number differs.
    for (const std::string& name : test.same_file)
        EXPECT_EQ(status_after(path_in(scratch.path, name)).st_ino, files_before[name])
            << name << " was replaced, not written in place";
    for (const std::string& name : test.new_file)
        EXPECT_NE(status_after(path_in(scratch.path, name)).st_ino, files_before[name])
            << name << " was written in place, not replaced";
    if (test.check)
        test.check(scratch.path, result);
    // True says that the row was run, not that it passed: failed expectations reach the test
    // through GoogleTest alone.
    return true;
}

namespace {

// What the probes found in one scratch folder, tried in it once.
struct file_system_probe {
    std::string links_refused;
    std::string modes_refused;
    mode_t mode_of_every_file = 0;
    bool unnamed_files = false;
};

const file_system_probe& probe()
{
    // A static local, so the folder is probed at the first question and the answers are kept until
    // the program ends.
    static const file_system_probe found = [] {
        file_system_probe result;
        scratch_directory scratch;
        const std::string file = path_in(scratch.path, "file");
        write_file(file, "probe");
        // Each kind is tried only after the one before it worked, so the reason names the first
        // that was refused.
        if (symlink("file", path_in(scratch.path, "symbolic").c_str()) != 0)
            result.links_refused = std::string("symlink: ") + std::strerror(errno);
        else if (link(file.c_str(), path_in(scratch.path, "hard").c_str()) != 0)
            result.links_refused = std::string("link: ") + std::strerror(errno);
        else if (mkfifo(path_in(scratch.path, "fifo").c_str(), 0600) != 0)
            result.links_refused = std::string("mkfifo: ") + std::strerror(errno);
        struct stat status {};
        // A file system may refuse chmod or accept it and keep its own mode; both count as
        // refused. write_file asks for 0644, so 0640 is a change that can be seen.
        if (chmod(file.c_str(), 0640) != 0)
            result.modes_refused = std::string("chmod 0640: ") + std::strerror(errno);
        else if (stat(file.c_str(), &status) == 0 && (status.st_mode & 07777) != 0640)
            result.modes_refused = "chmod 0640 kept no such mode";
        // Where modes are kept this is just the 0640 set above; mode_kept_here uses it only where
        // they are refused.
        if (stat(file.c_str(), &status) == 0)
            result.mode_of_every_file = status.st_mode & 07777;
#if defined(O_TMPFILE)
        int unnamed = open(scratch.path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        result.unnamed_files = unnamed >= 0;
        if (unnamed >= 0)
            close(unnamed);
#endif
        if (!result.links_refused.empty())
            result.links_refused =
                "the scratch folder's file system keeps no links or FIFOs (" + result.links_refused + ")";
        if (!result.modes_refused.empty())
            result.modes_refused =
                "the scratch folder's file system keeps no owners or modes (" + result.modes_refused + ")";
        return result;
    }();
    return found;
}

} // namespace

const std::string& links_refused_here()
{
    return probe().links_refused;
}

const std::string& modes_refused_here()
{
    return probe().modes_refused;
}

mode_t mode_of_every_file_here()
{
    return probe().mode_of_every_file;
}

mode_t mode_kept_here(mode_t mode)
{
    // Where every file has 0755, a row that asks for 0600 is told to expect 0755; elsewhere it
    // gets its 0600 back.
    return modes_refused_here().empty() ? mode : mode_of_every_file_here();
}

bool unnamed_files_here()
{
    return probe().unnamed_files;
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
    // The map is captured by copy, since the setup runs long after the table's temporaries have
    // gone. Folders in a name must exist already: write_file makes none.
    return [contents](const std::string& directory) {
        for (const auto& [name, content] : contents)
            write_file(path_in(directory, name), content);
    };
}

// Gives the file its size without writing data, so that it reads as zeros. It returns void because
// ASSERT needs that.
void make_sparse(const std::string& path, off_t size)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, size), 0);
    close(descriptor);
}
