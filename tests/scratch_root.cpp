// The folder a test program makes its scratch folders in, private to the
// program, and the process that removes it, and ends the commands the program
// started, however the program ends: a signal, ctest's timeout, a crash.
#include "command_runner.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// What the program writes to its cleaner as it ends of its own accord, having
// removed its folder and ended its commands itself.
constexpr char ENDED_NORMALLY = 'e';

// The flags that make the kernel refuse to remove a file, or a name in a
// folder, even to root.
constexpr int UNREMOVABLE_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL;

void clear_unremovable_flags(int descriptor)
{
    int flags = 0;
    if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && (flags & UNREMOVABLE_FLAGS) != 0) {
        flags &= ~UNREMOVABLE_FLAGS;
        (void)ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    }
}

void empty_folder(int folder, dev_t device);

// Removes the name and, for a folder on the same file system, all below it:
// what is mounted below the tree is left where it is.
void remove_entry(int folder, const char* name, dev_t device)
{
    struct stat status {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    const bool is_folder = S_ISDIR(status.st_mode);
    if (is_folder) {
        if (status.st_dev != device)
            return;
        int below = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0 && errno == EACCES && fchmodat(folder, name, 0700, 0) == 0)
            below = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below >= 0) {
            if ((status.st_mode & 0700) != 0700)
                (void)fchmod(below, 0700);
            empty_folder(below, device);
            close(below);
        }
    }
    const int how = is_folder ? AT_REMOVEDIR : 0;
    if (unlinkat(folder, name, how) == 0 || errno != EPERM)
        return;
    // A flag on the file or on its folder: cleared where the flags are ours
    // to clear (root's), and tried once more.
    if (S_ISREG(status.st_mode) || is_folder) {
        int entry = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (entry >= 0) {
            clear_unremovable_flags(entry);
            close(entry);
        }
    }
    clear_unremovable_flags(folder);
    (void)unlinkat(folder, name, how);
}

void empty_folder(int folder, dev_t device)
{
    int listing = dup(folder);
    if (listing < 0)
        return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(entries)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(entries);
    for (const std::string& name : names)
        remove_entry(folder, name.c_str(), device);
}

// Every process whose environment holds the mark the program gives its
// commands, killed until none is left: a command, a shell's children, the
// program strace runs.
void end_marked_processes(const std::string& mark)
{
    for (int round = 0; round < 500; ++round) {
        bool found = false;
        DIR* processes = opendir("/proc");
        if (processes == nullptr)
            return;
        while (const dirent* entry = readdir(processes)) {
            char* end = nullptr;
            long number = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || number <= 0)
                continue;
            std::string environment;
            int descriptor =
                open((std::string("/proc/") + entry->d_name + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                continue;
            char block[4096];
            ssize_t count = 0;
            while ((count = read(descriptor, block, sizeof block)) > 0)
                environment.append(block, static_cast<std::size_t>(count));
            close(descriptor);
            if (environment.starts_with(mark + '\0') ||
                environment.find(std::string(1, '\0') + mark + '\0') != std::string::npos) {
                found = true;
                (void)kill(static_cast<pid_t>(number), SIGKILL);
            }
        }
        closedir(processes);
        if (!found)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits, in a process of its own session (a Ctrl+C for the program's
// terminal does not reach it), that ctest does not wait for, until the
// program ends; then, unless the program ended of its own accord, ends the
// commands it left and removes the folder.
void start_cleaner(const std::string& folder, const std::string& mark, int& ending)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    pid_t first = fork();
    if (first < 0)
        fail("fork");
    if (first == 0) {
        if (setsid() < 0 || fork() != 0)
            _exit(0);
        int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 || dup2(nothing, STDOUT_FILENO) < 0 ||
            dup2(nothing, STDERR_FILENO) < 0 || dup2(ends[0], 3) < 0)
            _exit(1);
        (void)close_range(4, ~0U, 0);
        // Holding no folder, so that the file system under test can go.
        if (chdir("/") != 0)
            _exit(1);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            (void)signal(signal_number, SIG_IGN);
        char told = 0;
        ssize_t count = 0;
        while ((count = read(3, &told, 1)) < 0 && errno == EINTR) {
        }
        if (count == 1 && told == ENDED_NORMALLY)
            _exit(0);
        end_marked_processes(mark);
        remove_tree(folder);
        _exit(0);
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ending = ends[1];
}

struct private_root {
    std::string path;
    pid_t owner = getpid();
    int cleaner = -1;
    private_root()
    {
        const char* chosen = std::getenv("IMAGE_TESTS_SCRATCH");
        std::string base = chosen != nullptr && *chosen != '\0'
                               ? std::string(chosen)
                               : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/image_tests.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            fail("mkdtemp in " + base);
        path = pattern;
        // Other users the tests run the command as reach their folders in it;
        // a file system that keeps no modes (vfat) refuses, and lets all in.
        (void)chmod(path.c_str(), 0711);
        start_cleaner(path, command_mark(), cleaner);
    }
    ~private_root()
    {
        if (getpid() != owner)
            return;
        remove_tree(path);
        // Where it cannot be told, the cleaner does its work once more.
        if (write(cleaner, &ENDED_NORMALLY, 1) != 1)
            errno = 0;
        close(cleaner);
    }
    private_root(const private_root&) = delete;
    private_root& operator=(const private_root&) = delete;
};

const std::string& scratch_root()
{
    static private_root root;
    return root.path;
}

} // namespace

std::string command_mark()
{
    // The program's number and one of its own, which a later program given
    // the same number does not have.
    static const std::string mark = [] {
        std::random_device seed;
        char own[17];
        (void)std::snprintf(own, sizeof own, "%08x%08x", seed(), seed());
        return "IMAGE_TESTS_STARTED_BY=" + std::to_string(getpid()) + "." + own;
    }();
    return mark;
}

void remove_tree(const std::string& path)
{
    int parent = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    struct stat status {};
    if (fstat(parent, &status) == 0)
        remove_entry(parent, std::filesystem::path(path).filename().c_str(), status.st_dev);
    close(parent);
}

scratch_directory::scratch_directory()
{
    std::string pattern = scratch_root() + "/scratch.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path = pattern;
}

scratch_directory::~scratch_directory()
{
    remove_tree(path);
}
