// What a test program leaves when it ends: its scratch folders removed and
// the commands it started ended, also when a signal or ctest's timeout ends
// it; and the removal of a folder that a plain recursive remove cannot take.
#include "command_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The program run again as a test program that holds a scratch folder with
// a file in it and a command that runs until it is ended.
const char* const HOLD = "--hold-a-scratch-folder-and-a-command";
// The same program ending of its own accord once it holds the folder.
const char* const HOLD_AND_END = "--hold-a-scratch-folder-and-end";

int hold_scratch_folder(bool wait_in_command)
{
    scratch_directory scratch;
    write_file(scratch.path + "/file", "kept until the program ends");
    std::printf("%s\n%s\n", scratch.path.c_str(), command_mark().c_str());
    (void)std::fflush(stdout);
    if (wait_in_command) {
        command_request request;
        request.program = "/bin/sh";
        // A command and the command it starts.
        request.arguments = {"sh", "-c", "sleep 60 & wait"};
        (void)run_command(request);
    }
    return 0;
}

std::string program_path;

struct held_program {
    pid_t process = -1;
    std::string scratch_path;
    // What its commands have in their environment.
    std::string mark;
};

// Starts the program holding a folder, with its scratch folders in
// temporary, and waits until it says which folder it holds and how it marks
// its commands.
held_program start_holding(const std::string& temporary, const char* how)
{
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    held_program held;
    held.process = fork();
    if (held.process == 0) {
        (void)dup2(ends[1], STDOUT_FILENO);
        (void)setenv("TMPDIR", temporary.c_str(), 1);
        (void)unsetenv("IMAGE_TESTS_SCRATCH");
        execl(program_path.c_str(), program_path.c_str(), how, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    std::string told;
    char block[4096];
    ssize_t count = 0;
    while (std::count(told.begin(), told.end(), '\n') < 2 && (count = read(ends[0], block, sizeof block)) > 0)
        told.append(block, static_cast<std::size_t>(count));
    close(ends[0]);
    const std::size_t line_end = told.find('\n');
    held.scratch_path = told.substr(0, line_end);
    if (line_end != std::string::npos)
        held.mark = told.substr(line_end + 1, told.find('\n', line_end + 1) - line_end - 1);
    return held;
}

// The processes whose environment carries the mark.
std::vector<pid_t> marked_processes(const std::string& mark)
{
    std::vector<pid_t> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return found;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || number <= 0)
            continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/environ";
        int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        std::string environment(1, '\0');
        char block[4096];
        ssize_t count = 0;
        while ((count = read(descriptor, block, sizeof block)) > 0)
            environment.append(block, static_cast<std::size_t>(count));
        close(descriptor);
        if (environment.find(std::string(1, '\0') + mark + '\0') != std::string::npos)
            found.push_back(static_cast<pid_t>(number));
    }
    closedir(processes);
    return found;
}

// Waits up to ten seconds for the check to hold.
bool settles(const std::function<bool()>& check)
{
    for (int round = 0; round < 1000; ++round) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
}

// However the program ends (ctest's timeout and kill send SIGKILL, Ctrl+C
// SIGINT, a stopped run SIGTERM), nothing it made is left in the folder it
// was given, and no command it started runs on.
TEST(scratch_root, a_program_ended_by_a_signal_leaves_no_folder_and_no_command)
{
    // Under wine the folder also gets wine's own, which outlives the run.
    if (commands_on_windows())
        GTEST_SKIP() << "the test programs' own folders, checked with the Linux commands";
    for (int signal_number : {SIGKILL, SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signal_number));
        scratch_directory temporary;
        held_program held = start_holding(temporary.path, HOLD);
        ASSERT_GT(held.process, 0);
        ASSERT_TRUE(held.scratch_path.starts_with(temporary.path + "/")) << held.scratch_path;
        ASSERT_TRUE(held.mark.starts_with("IMAGE_TESTS_STARTED_BY=" + std::to_string(held.process) + "."))
            << held.mark;
        EXPECT_TRUE(file_exists(held.scratch_path + "/file"));
        // The shell and its sleep.
        EXPECT_TRUE(settles([&] { return marked_processes(held.mark).size() == 2; }))
            << marked_processes(held.mark).size() << " marked processes";
        ASSERT_EQ(kill(held.process, signal_number), 0);
        int status = 0;
        ASSERT_EQ(waitpid(held.process, &status, 0), held.process);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_TRUE(settles([&] { return names_in(temporary.path).empty(); }))
            << "left: " << *names_in(temporary.path).begin();
        EXPECT_TRUE(settles([&] { return marked_processes(held.mark).empty(); }))
            << marked_processes(held.mark).size() << " commands still run";
    }
}

TEST(scratch_root, a_program_that_ends_of_its_own_accord_leaves_no_folder)
{
    scratch_directory temporary;
    held_program held = start_holding(temporary.path, HOLD_AND_END);
    ASSERT_GT(held.process, 0);
    int status = 0;
    ASSERT_EQ(waitpid(held.process, &status, 0), held.process);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(names_in(temporary.path), std::set<std::string>{});
}

// Folders deeper than a path can name, and folders their owner closed to
// itself, go with the rest.
TEST(scratch_root, a_folder_goes_whatever_its_depth_and_modes)
{
    std::string removed;
    {
        scratch_directory scratch;
        removed = scratch.path;
        int folder = open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        const std::string name(200, 'd');
        for (int depth = 0; depth < 30; ++depth) {
            ASSERT_EQ(mkdirat(folder, name.c_str(), 0700), 0) << depth;
            int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(folder);
            folder = below;
            ASSERT_GE(folder, 0);
        }
        int file = openat(folder, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0);
        close(file);
        close(folder);
        ASSERT_EQ(mkdir((scratch.path + "/closed").c_str(), 0700), 0);
        write_file(scratch.path + "/closed/file", "");
        ASSERT_EQ(mkdir((scratch.path + "/closed/below").c_str(), 0700), 0);
        ASSERT_EQ(chmod((scratch.path + "/closed/below").c_str(), 0), 0);
        ASSERT_EQ(chmod((scratch.path + "/closed").c_str(), 0500), 0);
    }
    EXPECT_FALSE(file_exists(removed));
}

} // namespace

int main(int count, char** arguments)
{
    program_path = arguments[0];
    if (count == 2 && std::strcmp(arguments[1], HOLD) == 0)
        return hold_scratch_folder(true);
    if (count == 2 && std::strcmp(arguments[1], HOLD_AND_END) == 0)
        return hold_scratch_folder(false);
    testing::InitGoogleTest(&count, arguments);
    return RUN_ALL_TESTS();
}
