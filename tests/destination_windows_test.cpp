// How the Windows image_builder leaves its destination, run under wine:
// Windows' own open decides (the read-only attribute, links, sharing, byte-
// range locks), whatever the path's spelling, and a run stopped or refused
// leaves no file of its own behind.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const OLD_CONTENT = "an older image that a failed run must leave as it is\n";

using clock_type = std::chrono::steady_clock;

// The scratch folder as a Windows program names it, in place of this in an
// argument.
const std::string FOLDER = "{folder}";

struct windows_case {
    const char* name;
    std::function<void(const std::string& folder)> setup;
    // The destination; the source is "in", which holds "abc".
    std::string destination;
    std::string expected_output;
    int expected_status;
    // Each named file must hold these bytes afterwards.
    std::map<std::string, std::string> expected_files;
    // Every name in the folder afterwards: no file of the run's own is left.
    std::set<std::string> expected_names;
    // Names that must still be symbolic links.
    std::set<std::string> links = {};
    // Names that must be new files, renamed over the old, or the same files,
    // written in place.
    std::set<std::string> new_files = {};
    std::set<std::string> same_files = {};
    // Names with the hidden attribute afterwards; no other name has it.
    std::set<std::string> hidden = {};
};

ino_t file_number(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Wine keeps a file's DOS attributes in an extended attribute, as hex.
constexpr const char* DOS_ATTRIBUTES = "user.DOSATTRIB";
constexpr unsigned long HIDDEN_ATTRIBUTE = 0x2;

bool hidden(const std::string& path)
{
    char value[64] = {};
    ssize_t length = getxattr(path.c_str(), DOS_ATTRIBUTES, value, sizeof value - 1);
    return length > 0 && (std::strtoul(value, nullptr, 16) & HIDDEN_ATTRIBUTE) != 0;
}

void make_hidden(const std::string& path)
{
    const std::string value = "0x2";
    ASSERT_EQ(setxattr(path.c_str(), DOS_ATTRIBUTES, value.data(), value.size(), 0), 0) << path;
}

std::string with_folder(const std::string& text, const std::string& folder)
{
    std::string result = text;
    std::size_t place = result.find(FOLDER);
    if (place != std::string::npos)
        result.replace(place, FOLDER.size(), name_as_started(folder));
    return result;
}

void run_windows_case(const windows_case& test)
{
    SCOPED_TRACE(test.name);
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    if (test.setup)
        test.setup(scratch.path);
    std::map<std::string, ino_t> numbers;
    for (const std::set<std::string>* names : {&test.new_files, &test.same_files})
        for (const std::string& name : *names)
            numbers[name] = file_number(path_in(scratch.path, name));
    command_request request;
    request.program = tested_builder();
    request.arguments = {"image_builder", "in", with_folder(test.destination, scratch.path)};
    request.working_directory = scratch.path;
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_output, test.expected_output);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, test.expected_status);
    for (const auto& [name, content] : test.expected_files) {
        if (file_exists(path_in(scratch.path, name))) {
            EXPECT_EQ(read_file(path_in(scratch.path, name)), content) << name;
        } else {
            ADD_FAILURE() << name << " is missing";
        }
    }
    EXPECT_EQ(names_in(scratch.path), test.expected_names);
    for (const std::string& name : test.new_files)
        EXPECT_NE(file_number(path_in(scratch.path, name)), numbers[name]) << name << " was written in place";
    for (const std::string& name : test.same_files)
        EXPECT_EQ(file_number(path_in(scratch.path, name)), numbers[name]) << name << " was renamed over";
    for (const std::string& name : names_in(scratch.path))
        EXPECT_EQ(hidden(path_in(scratch.path, name)), test.hidden.contains(name)) << name;
    for (const std::string& name : test.links) {
        struct stat status {};
        EXPECT_EQ(lstat(path_in(scratch.path, name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << name << " is a link no more";
    }
}

void read_only(const std::string& path)
{
    write_file(path, OLD_CONTENT);
    // Wine shows a file without write permission as read-only.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
}

// Windows' rules, as the system's open applies them: the read-only
// attribute refuses the file however it is named (\\.\ names a file as
// well as a device), a link is followed and its file gets the image, a
// folder or a missing folder is refused, a device is written.
TEST(destination_windows, the_open_decides)
{
    if (!commands_on_windows())
        GTEST_SKIP() << "Windows' rules, for the Windows commands under wine";
    const std::string image = image_of("abc");
    const std::vector<windows_case> cases = {
        {"the read-only attribute",
         [](const std::string& folder) { read_only(path_in(folder, "out")); },
         "out",
         DESTINATION_NOT_OPENED,
         FAILED,
         {{"out", OLD_CONTENT}},
         {"in", "out"}},
        {R"(a read-only file named with \\.\)",
         [](const std::string& folder) { read_only(path_in(folder, "out")); },
         R"(\\.\)" + FOLDER + "\\out",
         DESTINATION_NOT_OPENED,
         FAILED,
         {{"out", OLD_CONTENT}},
         {"in", "out"}},
        {"a plain file: a new file renamed over it",
         files({{"out", OLD_CONTENT}}),
         "out",
         "",
         0,
         {{"out", image}},
         {"in", "out"},
         {},
         {"out"}},
        {R"(a file named with \\.\ is a plain file, not a device)",
         files({{"out", OLD_CONTENT}}),
         R"(\\.\)" + FOLDER + "\\out",
         "",
         0,
         {{"out", image}},
         {"in", "out"},
         {},
         {"out"}},
        {"a hidden file stays hidden",
         [](const std::string& folder) {
             write_file(path_in(folder, "out"), OLD_CONTENT);
             make_hidden(path_in(folder, "out"));
         },
         "out",
         "",
         0,
         {{"out", image}},
         {"in", "out"},
         {},
         {},
         {},
         {"out"}},
        {R"(a new file named with \\?\)",
         nullptr,
         R"(\\?\)" + FOLDER + "\\out",
         "",
         0,
         {{"out", image}},
         {"in", "out"}},
        {"a file with two names: both get the image",
         [](const std::string& folder) {
             write_file(path_in(folder, "out"), OLD_CONTENT);
             ASSERT_EQ(link(path_in(folder, "out").c_str(), path_in(folder, "other").c_str()), 0);
         },
         "out",
         "",
         0,
         {{"out", image}, {"other", image}},
         {"in", "other", "out"},
         {},
         {},
         {"out"}},
        {"a symbolic link: its file gets the image, the link stays",
         [](const std::string& folder) {
             write_file(path_in(folder, "real.img"), OLD_CONTENT);
             ASSERT_EQ(symlink("real.img", path_in(folder, "out.img").c_str()), 0);
         },
         "out.img",
         "",
         0,
         {{"real.img", image}},
         {"in", "out.img", "real.img"},
         {"out.img"},
         {},
         {"real.img"}},
        {"a read-only file through a symbolic link",
         [](const std::string& folder) {
             read_only(path_in(folder, "real.img"));
             ASSERT_EQ(symlink("real.img", path_in(folder, "out.img").c_str()), 0);
         },
         "out.img",
         DESTINATION_NOT_OPENED,
         FAILED,
         {{"real.img", OLD_CONTENT}},
         {"in", "out.img", "real.img"},
         {"out.img"}},
        {"a symbolic link that leads nowhere yet: the file is made there",
         [](const std::string& folder) {
             ASSERT_EQ(symlink("real.img", path_in(folder, "out.img").c_str()), 0);
         },
         "out.img",
         "",
         0,
         {{"real.img", image}},
         {"in", "out.img", "real.img"},
         {"out.img"}},
        {"a folder",
         [](const std::string& folder) { ASSERT_EQ(mkdir(path_in(folder, "out").c_str(), 0755), 0); },
         "out",
         DESTINATION_NOT_OPENED,
         FAILED,
         {},
         {"in", "out"}},
        {"a folder that is not there", nullptr, "missing\\out", DESTINATION_NOT_OPENED, FAILED, {}, {"in"}},
        {"NUL, Windows' empty device", nullptr, "NUL", "", 0, {}, {"in"}},
        {R"(NUL named with \\.\)", nullptr, R"(\\.\NUL)", "", 0, {}, {"in"}},
    };
    for (const windows_case& test : cases)
        run_windows_case(test);
}

command_result build(const std::string& folder, const std::string& source, const std::string& destination)
{
    command_request request;
    request.program = tested_builder();
    request.arguments = {"image_builder", source, destination};
    request.working_directory = folder;
    return run_command(request);
}

// A path past 260 characters is reached, made and then replaced.
TEST(destination_windows, long_paths_are_reached)
{
    if (!commands_on_windows())
        GTEST_SKIP() << "Windows' rules, for the Windows commands under wine";
    for (std::size_t length : {300U, 1000U}) {
        SCOPED_TRACE("a path of more than " + std::to_string(length) + " characters, new and then replaced");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        std::string folder = scratch.path;
        while (folder.size() < length) {
            folder += "/" + std::string(100, 'd');
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        for (int run = 0; run < 2; ++run) {
            command_result result = build(scratch.path, "in", name_as_started(path_in(folder, "out.img")));
            EXPECT_EQ(result.standard_output, "");
            EXPECT_EQ(result.status, 0);
        }
        EXPECT_EQ(read_file(path_in(folder, "out.img")), image_of("abc"));
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"out.img"}));
    }
}

// A refusal by permission is the open's answer at once: a folder as the
// destination takes no longer than a source that is not there.
TEST(destination_windows, a_refusal_is_answered_at_once)
{
    if (!commands_on_windows())
        GTEST_SKIP() << "Windows' rules, for the Windows commands under wine";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    ASSERT_EQ(mkdir(path_in(scratch.path, "folder").c_str(), 0755), 0);
    clock_type::duration folder_fastest = clock_type::duration::max();
    clock_type::duration missing_fastest = clock_type::duration::max();
    for (int round = 0; round < 3; ++round) {
        clock_type::time_point started = clock_type::now();
        command_result folder = build(scratch.path, "in", "folder");
        folder_fastest = std::min(folder_fastest, clock_type::now() - started);
        EXPECT_EQ(folder.standard_output, DESTINATION_NOT_OPENED);
        EXPECT_EQ(folder.status, FAILED);
        started = clock_type::now();
        command_result missing = build(scratch.path, "missing", "out");
        missing_fastest = std::min(missing_fastest, clock_type::now() - started);
        EXPECT_EQ(missing.standard_output, "source file fopen error\n");
    }
    // Tried again for a second, as a file another program holds, it would
    // take a second longer.
    EXPECT_LT(folder_fastest, missing_fastest + std::chrono::milliseconds(500))
        << "a folder: " << std::chrono::duration_cast<std::chrono::milliseconds>(folder_fastest).count()
        << " ms, a missing source: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(missing_fastest).count() << " ms";
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"folder", "in"}));
}

constexpr unsigned HOLDER_LIMIT_SECONDS = 180;
constexpr auto HOLDER_START_LIMIT = std::chrono::seconds(60);

// Another Windows program holding the destination, by tests/windows/hold_open.c,
// until the test lets it go; or serving a named pipe as the source.
struct holder {
    scratch_directory signals;
    std::string held_marker = path_in(signals.path, "held");
    std::string release_marker = path_in(signals.path, "release");
    command_result result;
    std::atomic<bool> ended{false};
    std::thread holding;

    // The path as the holder names it: a file's as the program sees it, or
    // a pipe's name.
    holder(const std::string& program, const char* how, const std::string& path)
    {
        holding = std::thread([this, program, how, path] {
            command_request request;
            request.program = program;
            request.arguments = {"hold_open.exe", how, path, name_as_started(held_marker),
                                 name_as_started(release_marker)};
            // It lets go by itself two minutes after it holds the file.
            request.time_limit_seconds = HOLDER_LIMIT_SECONDS;
            result = run_command(request);
            ended = true;
        });
        // However long wine takes to start it, within a bound, the test goes
        // on once the file is held, or the holder has failed, which the test
        // reports.
        const clock_type::time_point started = clock_type::now();
        while (!file_exists(held_marker) && !ended && clock_type::now() - started < HOLDER_START_LIMIT)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(file_exists(held_marker) || ended) << "hold_open.exe held nothing within a minute";
    }
    void release() const { write_file(release_marker, ""); }
    ~holder()
    {
        release();
        holding.join();
    }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
};

// A test's Windows program, which .ci/check_windows builds beside the commands.
std::string helper_program(const char* name)
{
    return path_in(tested_builder().substr(0, tested_builder().rfind('/')), name);
}

std::string holder_program()
{
    return helper_program("hold_open.exe");
}

#define SKIP_WITHOUT_HOLDER()                                                                                \
    do {                                                                                                     \
        if (!commands_on_windows())                                                                          \
            GTEST_SKIP() << "Windows' rules, for the Windows commands under wine";                           \
        if (!file_exists(holder_program()))                                                                  \
            GTEST_SKIP() << "no hold_open.exe beside the commands (.ci/check_windows builds it)";            \
    } while (false)

long long milliseconds_since(clock_type::time_point started)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started).count();
}

// A file another program holds open without sharing it is refused as the open
// refuses it, after about a second, leaving nothing: held unshared, or held
// for removal, which an open for writing does not share. One it holds with
// a byte-range lock on every byte is refused after the lock's bound, about
// three seconds, not once the program lets go two minutes later. One of
// which it has a view mapped, which Windows cuts no shorter and a plain
// open that truncates is refused, is refused unchanged, after the second
// its rename is tried: not written and left with the old file's tail.
TEST(destination_windows, a_file_another_program_holds)
{
    SKIP_WITHOUT_HOLDER();
    struct held_case {
        const char* how;
        long long at_least_milliseconds;
    };
    for (const held_case& held : {held_case{"unshared", 900}, held_case{"removing", 900},
                                  held_case{"locked", 2900}, held_case{"mapped", 900}}) {
        SCOPED_TRACE(held.how);
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
        command_result result;
        long long took = 0;
        {
            holder holding(holder_program(), held.how, name_as_started(path_in(scratch.path, "out")));
            clock_type::time_point started = clock_type::now();
            result = build(scratch.path, "in", "out");
            took = milliseconds_since(started);
            EXPECT_FALSE(holding.ended) << "the holder ended first, with status " << holding.result.status;
        }
        EXPECT_EQ(result.standard_output, DESTINATION_NOT_OPENED);
        EXPECT_EQ(result.status, FAILED);
        EXPECT_GE(took, held.at_least_milliseconds);
        EXPECT_LT(took, 30000);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), OLD_CONTENT);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
    }
}

// A program that lets the file be written but not renamed over: the run
// waits for it about a second, then writes in place.
TEST(destination_windows, a_file_that_cannot_be_renamed_over_is_written_in_place)
{
    SKIP_WITHOUT_HOLDER();
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    write_file(path_in(scratch.path, "out"), OLD_CONTENT);
    command_result result;
    {
        holder holding(holder_program(), "undeletable", name_as_started(path_in(scratch.path, "out")));
        result = build(scratch.path, "in", "out");
    }
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
}

// Every name under a folder with what it holds; a folder's name ends in /.
std::map<std::string, std::string> contents_of(const std::string& folder, const std::string& prefix = "")
{
    std::map<std::string, std::string> contents;
    for (const std::string& name : names_in(folder)) {
        struct stat status {};
        std::string path = path_in(folder, name);
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            contents[prefix + name + "/"] = "";
            contents.merge(contents_of(path, prefix + name + "/"));
        } else {
            contents[prefix + name] = read_file(path);
        }
    }
    return contents;
}

// Started by a Windows parent with a wide command line, in which \uXXXX
// stands for that UTF-16 code unit (tests/windows/run_wide.c).
command_result run_wide(const std::string& folder, const std::string& program,
                        const std::vector<std::string>& arguments)
{
    command_request request;
    request.program = helper_program("run_wide.exe");
    request.arguments = {"run_wide.exe", name_as_started(program)};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.working_directory = folder;
    return run_command(request);
}

// Paths as a plain CreateFileW + WriteFile takes them, held against that
// open (tests/windows/plain_write.c) on a copy of the same folder: a path
// given with \\?\ is taken as spelt, with no dot, "..", trailing dot or
// space taken out; a lone surrogate, which no UTF-8 holds, is kept, not
// made U+FFFD, the name of another file; a name too long for the file
// system is refused as that open refuses it, not failed once written. What
// the plain open writes the command writes, and what it refuses is "fopen
// file error", with the same names left in the folder.
TEST(destination_windows, paths_are_taken_as_a_plain_open_takes_them)
{
    if (!commands_on_windows())
        GTEST_SKIP() << "Windows' rules, for the Windows commands under wine";
    if (!file_exists(helper_program("run_wide.exe")) || !file_exists(helper_program("plain_write.exe")))
        GTEST_SKIP()
            << "no run_wide.exe and plain_write.exe beside the commands (.ci/check_windows builds them)";
    const std::string replacement = "a\xEF\xBF\xBD"
                                    "b.img";
    struct path_case {
        const char* name;
        std::function<void(const std::string& folder)> setup;
        std::string destination;
    };
    const std::vector<path_case> cases = {
        {R"(\\?\ and a trailing dot: not the file without it)", files({{"out.img", OLD_CONTENT}}),
         R"(\\?\)" + FOLDER + R"(\out.img.)"},
        {R"(\\?\ through sub\..)",
         [](const std::string& folder) {
             write_file(path_in(folder, "out.img"), OLD_CONTENT);
             ASSERT_EQ(mkdir(path_in(folder, "sub").c_str(), 0755), 0);
         },
         R"(\\?\)" + FOLDER + R"(\sub\..\out.img)"},
        {R"(\\?\ through dir.\: not dir\)",
         [](const std::string& folder) { ASSERT_EQ(mkdir(path_in(folder, "dir").c_str(), 0755), 0); },
         R"(\\?\)" + FOLDER + R"(\dir.\out.img)"},
        {R"(\\?\ and a plain name)", files({{"out.img", OLD_CONTENT}}), R"(\\?\)" + FOLDER + R"(\out.img)"},
        {"a lone surrogate, beside the name with U+FFFD", files({{replacement, OLD_CONTENT}}),
         R"(a\uD800b.img)"},
        {"a new name of 256 characters", nullptr, std::string(256, 'n')},
        {"a new name of 255 characters", nullptr, std::string(255, 'n')},
    };
    const std::string image = image_of("abc");
    scratch_directory source;
    write_file(path_in(source.path, "image"), image);
    for (const path_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory built;
        scratch_directory plain;
        for (const std::string& folder : {built.path, plain.path})
            if (test.setup)
                test.setup(folder);
        write_file(path_in(source.path, "in"), "abc");
        command_result by_command = run_wide(
            built.path, tested_builder(),
            {name_as_started(path_in(source.path, "in")), with_folder(test.destination, built.path)});
        command_result by_open = run_wide(
            plain.path, helper_program("plain_write.exe"),
            {name_as_started(path_in(source.path, "image")), with_folder(test.destination, plain.path)});
        ASSERT_TRUE(by_open.status == 0 || by_open.status == 1) << described(by_open);
        if (by_open.status == 0) {
            EXPECT_EQ(by_command.standard_output, "");
            EXPECT_EQ(by_command.status, 0);
        } else {
            EXPECT_EQ(by_command.standard_output, DESTINATION_NOT_OPENED);
            EXPECT_EQ(by_command.status, FAILED);
        }
        EXPECT_EQ(contents_of(built.path), contents_of(plain.path));
    }
}

// The processes whose arguments hold every one of these words.
std::vector<pid_t> processes_with(const std::vector<std::string>& words)
{
    std::vector<pid_t> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return found;
    while (dirent* entry = readdir(processes)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || number <= 0)
            continue;
        // Read where it is still there: a process may end at any moment,
        // and one that has is no longer of interest.
        std::string arguments;
        int descriptor =
            open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            char block[4096];
            ssize_t length = 0;
            while ((length = read(descriptor, block, sizeof block)) > 0)
                arguments.append(block, static_cast<std::size_t>(length));
            close(descriptor);
        }
        bool all = !arguments.empty();
        for (const std::string& word : words)
            all = all && arguments.find(word) != std::string::npos;
        if (all)
            found.push_back(static_cast<pid_t>(number));
    }
    closedir(processes);
    return found;
}

// The names in the folder once they have settled: wine removes a file a
// run marked for removal when it closes the file, which may come a moment
// after the run's process has ended. Waited for within a bound, so that a
// file left for good still shows.
std::set<std::string> settled_names(const std::string& folder, const std::set<std::string>& expected)
{
    clock_type::time_point started = clock_type::now();
    std::set<std::string> names = names_in(folder);
    while (names != expected && clock_type::now() - started < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        names = names_in(folder);
    }
    return names;
}

// Whether a file of the run's own is in the folder.
bool private_file_in(const std::string& folder)
{
    return std::ranges::any_of(names_in(folder),
                               [](const std::string& name) { return name.starts_with(".image_builder."); });
}

// Wine turns SIGINT into Ctrl+C for a console program: its handler of the
// Unix signal starts a thread for the console's handlers, inside the signal
// handler, on whatever the interrupted thread was doing. Now and then (a
// stop in a run's last milliseconds, on a busy machine) that breaks wine's
// own process: it hangs, a thread left waiting for ever on a lock of wine's
// ntdll.so with SIGALRM blocked, or the C library's allocator finds its
// heap corrupted and ends the process, status 1 ("malloc(): unsorted double
// linked list corrupted"). The program's memory is Windows' heap, not the C
// library's, and Windows stops a console program by a thread the system
// starts, interrupting none: there the run ends with 255, or 0 once done.
// Such a round is tried again, said so.
constexpr unsigned STOPPED_RUN_LIMIT_SECONDS = 20;
constexpr int WINE_HUNG = 142;
// How the C library's allocator begins the line it ends a process with.
const std::vector<std::string> HEAP_CORRUPTION_REPORTS = {
    "malloc(): ",
    "malloc_consolidate(): ",
    "free(): ",
    "realloc(): ",
    "double free or corruption",
    "corrupted size vs. prev_size",
    "corrupted double-linked list",
    "munmap_chunk(): ",
};

// Whether wine's part of the run found the C library's heap corrupted.
bool heap_corruption_reported(const command_result& result)
{
    return std::ranges::any_of(HEAP_CORRUPTION_REPORTS, [&](const std::string& report) {
        return result.standard_error.starts_with(report) ||
               result.standard_error.find("\n" + report) != std::string::npos;
    });
}

struct stop_moment {
    const char* name;
    // How another program holds "out" meanwhile, or nullptr.
    const char* held_as;
    bool out_there;
    // Whether the source's bytes come before the stop; the stop then comes
    // this long after them, or once the run's new file is seen. Early in a
    // wait: a stop's way through wine to the handler takes a while on a busy
    // machine, and a stop that comes before the wait changes nothing either.
    bool source_given;
    int milliseconds_after_source;
    bool once_private_file_seen;
};

struct stopped_result {
    command_result run;
    // Whether the run had opened its source: one that had not has not
    // started (wine fails a start now and then, status 1, before the
    // program runs), and says nothing of a stop.
    bool reading = false;
    // Whether the stop found the run still there to be sent to.
    bool stop_sent = false;
    // Whether the run's file was seen where the moment waits for it.
    bool private_file_seen = false;
};

// One round: the run reads its source from a pipe that the test holds
// open, and is stopped where the moment says. image_builder's, or the
// program's given, with the pipe as its one argument.
stopped_result stopped_run(const std::string& folder, const stop_moment& moment,
                           const std::string& program = "")
{
    std::unique_ptr<holder> held_destination;
    if (moment.held_as != nullptr)
        held_destination = std::make_unique<holder>(holder_program(), moment.held_as,
                                                    name_as_started(path_in(folder, "out")));
    const std::string pipe_name = R"(\\.\pipe\image_builder_test.)" + folder.substr(folder.rfind('/') + 1);
    holder source(holder_program(), "pipe", pipe_name);
    const std::string run_program = program.empty() ? tested_builder() : program;
    stopped_result stopped;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        command_request request;
        request.program = run_program;
        request.arguments = {"image_builder", pipe_name, "out"};
        if (!program.empty())
            request.arguments = {"image_inspect", pipe_name};
        request.working_directory = folder;
        request.time_limit_seconds = STOPPED_RUN_LIMIT_SECONDS;
        stopped.run = run_command(request);
        ended = true;
    });
    // Its console handler is set before it reads: it reads once the pipe
    // has a reader.
    const std::string reading = source.held_marker + ".read";
    while (!(stopped.reading = file_exists(reading)) && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped.reading = stopped.reading || file_exists(reading);
    if (moment.source_given) {
        source.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(moment.milliseconds_after_source));
    }
    clock_type::time_point started = clock_type::now();
    while (moment.once_private_file_seen && !(stopped.private_file_seen = private_file_in(folder)) &&
           !ended && clock_type::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (pid_t process : processes_with({run_program.substr(run_program.rfind('/') + 1), pipe_name}))
        stopped.stop_sent = kill(process, SIGINT) == 0 || stopped.stop_sent;
    run.join();
    return stopped;
}

// Whether a round says nothing of the stop and is tried again (twice at
// most; the third such round's result is judged as any other): the run
// never started, or wine hung on the stop or broke its own heap. Said on
// the test's output, never silent.
bool tried_again(const stopped_result& stopped, const std::string& moment, int round)
{
    const char* why = nullptr;
    if (!stopped.reading)
        why = "the run ended before it opened its source, as when wine fails a start";
    else if (stopped.run.status == WINE_HUNG)
        why = "wine hung on the stop";
    else if (stopped.run.status != 0 && stopped.run.status != FAILED && heap_corruption_reported(stopped.run))
        why = "wine's handling of the stop corrupted the C library's heap";
    if (why == nullptr || round >= 2)
        return false;
    std::printf("tried again, %s: %s: %s\n", moment.c_str(), why, described(stopped.run).c_str());
    return true;
}

// Ctrl+C at each moment a run may wait ends it as a failure ends it, 255
// and no message, the destination as it was and nothing beside it: at its
// start, reading the source; waiting for a file another program holds;
// waiting for another program's byte-range lock; its new file written and
// waiting for its name, the old file held by a program that lets no rename
// over it.
TEST(destination_windows, ctrl_c_at_any_moment_is_a_failure_that_changes_nothing)
{
    SKIP_WITHOUT_HOLDER();
    const std::vector<stop_moment> moments = {
        {"at its start, reading the source, no destination there", nullptr, false, false, 0, false},
        {"at its start, reading the source, the destination there", nullptr, true, false, 0, false},
        {"waiting for a file another program holds", "unshared", true, true, 100, false},
        {"waiting for another program's lock", "locked", true, true, 300, false},
        {"its new file waiting for its name", "undeletable", true, true, 0, true},
    };
    for (const stop_moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        for (int round = 0;; ++round) {
            scratch_directory scratch;
            if (moment.out_there)
                write_file(path_in(scratch.path, "out"), OLD_CONTENT);
            stopped_result stopped = stopped_run(scratch.path, moment);
            if (tried_again(stopped, moment.name, round))
                continue;
            const command_result& result = stopped.run;
            EXPECT_TRUE(stopped.reading)
                << "the run ended before it opened its source: " << described(result);
            EXPECT_TRUE(stopped.stop_sent) << "the run ended before its stop: " << described(result);
            EXPECT_EQ(result.standard_output, "");
            EXPECT_EQ(result.status, FAILED) << described(result);
            if (moment.once_private_file_seen) {
                EXPECT_TRUE(stopped.private_file_seen) << "the run's new file was never seen";
            }
            std::set<std::string> expected;
            if (moment.out_there) {
                EXPECT_EQ(read_file(path_in(scratch.path, "out")), OLD_CONTENT);
                expected.insert("out");
            }
            EXPECT_EQ(settled_names(scratch.path, expected), expected);
            break;
        }
    }
}

// image_inspect stopped by Ctrl+C while it reads has not judged the image:
// 255, not the status Windows or wine would give, which "if errorlevel 1"
// takes for a sound image.
TEST(destination_windows, ctrl_c_leaves_an_image_not_judged)
{
    SKIP_WITHOUT_HOLDER();
    for (int round = 0;; ++round) {
        scratch_directory scratch;
        stopped_result stopped =
            stopped_run(scratch.path, {"reading", nullptr, false, false, 0, false}, tested_inspect());
        if (tried_again(stopped, "reading", round))
            continue;
        const command_result& result = stopped.run;
        EXPECT_TRUE(stopped.reading) << "the run ended before it opened its source: " << described(result);
        EXPECT_TRUE(stopped.stop_sent) << "the run ended before its stop: " << described(result);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.status, 255) << described(result);
        EXPECT_EQ(names_in(scratch.path), std::set<std::string>{});
        break;
    }
}

// Ctrl+C while a file is written in place waits until the image is in and
// cut to its length: at any moment of such a run the file is whole, old or
// new, and nothing is beside it. A stop that comes once the run is done
// leaves it done.
TEST(destination_windows, ctrl_c_never_tears_a_write_in_place)
{
    SKIP_WITHOUT_HOLDER();
    const std::string image = image_of("abc");
    for (int milliseconds : {0, 1, 2, 3, 5, 8, 12, 20}) {
        const std::string moment = "stopped " + std::to_string(milliseconds) + " ms after the source's bytes";
        SCOPED_TRACE(moment);
        for (int round = 0;; ++round) {
            scratch_directory scratch;
            // A file of two names is written in place.
            write_file(path_in(scratch.path, "out"), OLD_CONTENT);
            ASSERT_EQ(link(path_in(scratch.path, "out").c_str(), path_in(scratch.path, "other").c_str()), 0);
            stopped_result stopped =
                stopped_run(scratch.path, {"in place", nullptr, true, true, milliseconds, false});
            if (tried_again(stopped, moment, round))
                continue;
            const command_result& result = stopped.run;
            EXPECT_TRUE(stopped.reading)
                << "the run ended before it opened its source: " << described(result);
            EXPECT_EQ(result.standard_output, "");
            std::string content = read_file(path_in(scratch.path, "out"));
            if (result.status == 0) {
                EXPECT_EQ(content, image);
            } else {
                EXPECT_EQ(result.status, FAILED) << described(result);
                EXPECT_TRUE(content == OLD_CONTENT || content == image)
                    << "torn: " << content.size() << " bytes";
            }
            EXPECT_EQ(settled_names(scratch.path, {"other", "out"}), (std::set<std::string>{"other", "out"}));
            break;
        }
    }
}

} // namespace
