// The destination judged on what the run holds, not on what it looked at a
// moment before: another user's file put at the name after the look is
// opened as an open that creates opens it, a name freed after the look is
// not made by the look, a rename replaces only the file the run opened, and
// a replace keeps the file flags a write in place keeps. Each race is held
// open by strace delaying the run at the call, while the row's other party
// acts.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "destination_needs.hpp"
#include "expected_messages.hpp"
#include "free_identities.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const OLD_CONTENT = "an older image that a failed run must leave as it is\n";

// The calls that stat a path, by the names the hosts give them; "?" lets
// strace pass over a name its host lacks.
const char* const STAT_CALLS = "?newfstatat,?fstatat64,?statx,?stat,?stat64";

// The tests that need more than any host has, by name.
const std::map<std::string, unsigned>& requirements()
{
    static const std::map<std::string, unsigned> table = {
        {"another_user_s_object_made_after_the_look_meets_the_kernel_s_protection",
         NEEDS_ROOT | NEEDS_STRACE | NEEDS_MODES},
        {"a_name_freed_after_the_look_is_not_made_by_the_look", NEEDS_STRACE | NEEDS_MODES},
        {"a_name_freed_after_the_look_is_not_made_by_the_look/another user's file", NEEDS_ROOT},
        {"a_rename_replaces_only_the_file_the_run_opened", NEEDS_STRACE},
        {"a_replace_keeps_the_file_s_flags", NEEDS_DISPOSABLE_KERNEL},
        {"a_kill_leaves_what_the_manual_says", NEEDS_STRACE},
        {"a_signal_after_the_exchange_leaves_what_was_put_at_the_name", NEEDS_STRACE},
        {"a_folder_link_switched_after_the_look_leaves_each_file_its_own", NEEDS_STRACE | NEEDS_MODES},
        {"an_image_named_after_the_look_found_nothing_is_replaced", NEEDS_STRACE},
    };
    return table;
}

class destination_race : public destination_needs_test {
  protected:
    destination_race() : destination_needs_test(requirements()) {}
};

// The lines of a trace, each call one line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A call of the run, by its name and its place among the calls of that
// name, counted from 1 as strace counts them for an injection.
struct traced_call {
    std::string name;
    unsigned index = 0;
};

// The first of the calls whose line holds the text, in a run of the command
// in a folder laid out as the row's is; nullopt where none does.
std::optional<traced_call> call_index(const std::function<void(const std::string&)>& setup,
                                      const std::vector<std::string>& arguments, const std::string& calls,
                                      const std::string& text)
{
    scratch_directory scratch;
    scratch_directory logs;
    setup(scratch.path);
    const std::string log = path_in(logs.path, "calls");
    command_request request;
    request.program = strace_program();
    request.environment = environment_under_strace();
    request.without_launcher = true;
    request.arguments = {"strace", "-qq", "-o", log, "-e", "trace=" + calls, tested_builder()};
    request.arguments.insert(request.arguments.end(), arguments.begin() + 1, arguments.end());
    request.working_directory = scratch.path;
    (void)run_command(request);
    if (!file_exists(log))
        return std::nullopt;
    std::map<std::string, unsigned> seen;
    for (const std::string& line : lines_of(read_file(log))) {
        std::size_t parenthesis = line.find('(');
        if (parenthesis == std::string::npos || line.starts_with("+++") || line.starts_with("---"))
            continue;
        const std::string name = line.substr(0, parenthesis);
        unsigned index = ++seen[name];
        if (line.find(text) != std::string::npos)
            return traced_call{name, index};
    }
    return std::nullopt;
}

// Waits while the command runs until its trace holds the call, which strace
// is then holding; false where the run ended first. strace writes a call's
// line as the call is entered: one held on leaving it is let finish first.
bool wait_for_call(const std::string& log, const traced_call& call, const std::atomic<bool>& running,
                   bool held_on_leaving = false)
{
    while (running) {
        if (file_exists(log)) {
            const std::vector<std::string> lines = lines_of(read_file(log));
            auto calls = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with(call.name + "(");
            });
            if (calls >= static_cast<std::ptrdiff_t>(call.index))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (held_on_leaving)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return running;
}

// The row run under strace, which traces the call into the log, holds the
// run for a while at it, on entering it or on leaving it, and answers it as
// given (":error=EINVAL") where given.
command_case held_at(command_case row, const std::string& log, const traced_call& call, const char* moment,
                     const std::string& answer = "")
{
    const std::string injection =
        "inject=" + call.name + ":" + moment + "=1500000" + answer + ":when=" + std::to_string(call.index);
    std::vector<std::string> arguments = {"strace", "-qq",     "-o",   log, "-e", "trace=" + call.name,
                                          "-e",     injection, COMMAND};
    arguments.insert(arguments.end(), row.arguments.begin() + 1, row.arguments.end());
    row.arguments = arguments;
    row.program = strace_program();
    row.environment = environment_under_strace();
    row.limits.emplace_back(RLIMIT_CORE, 0);
    return row;
}

// Puts a file of the content at the path at once, owned by the owner: made
// beside it and renamed over it.
void put_file(const std::string& path, const std::string& content, uid_t owner, gid_t group, mode_t mode)
{
    const std::string made = path + ".made";
    write_file(made, content);
    EXPECT_EQ(chown(made.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(made.c_str(), mode), 0);
    EXPECT_EQ(rename(made.c_str(), path.c_str()), 0);
}

std::optional<int> protection_setting(const char* name)
{
    std::string path = std::string("/proc/sys/fs/") + name;
    if (!file_exists(path))
        return std::nullopt;
    return std::stoi(read_file(path));
}

// Root writes into a sticky folder open to all where, after the look found
// nothing, another user puts a file or a FIFO at the name: the open that
// meets it is one that may create, so that the kernel's protection of other
// users' files in sticky folders applies, as to a plain open that creates.
TEST_F(destination_race, another_user_s_object_made_after_the_look_meets_the_kernel_s_protection)
{
    SKIP_FOR_WINDOWS();
    // An owner no account here has.
    const uid_t other_user = identities_free_here().owner;
    const gid_t other_group = identities_free_here().owner_group;
    auto lay_out = [](const std::string& directory) {
        ASSERT_EQ(mkdir(path_in(directory, "shared").c_str(), 0700), 0);
        ASSERT_EQ(chmod(path_in(directory, "shared").c_str(), 01777), 0);
        write_file(path_in(directory, "in"), "abc");
    };
    const std::vector<std::string> arguments = {"image_builder", "in", "shared/out"};
    std::optional<traced_call> look = call_index(lay_out, arguments, STAT_CALLS, "AT_FDCWD, \"shared/out\"");
    if (!look)
        GTEST_SKIP() << "the command's look at the destination was not found in its trace";
    struct made_case {
        const char* name;
        const char* setting;
        bool fifo;
    };
    const made_case cases[] = {{"a file", "protected_regular", false}, {"a FIFO", "protected_fifos", true}};
    for (const made_case& test : cases) {
        std::optional<int> setting = protection_setting(test.setting);
        if (!setting) {
            row_not_run(test.name, std::string("fs.") + test.setting + " is not there");
            continue;
        }
        // A FIFO with no reader would hold the run: one reads it, and what
        // it reads is the image written into it.
        const bool protected_here = *setting != 0;
        scratch_directory logs;
        const std::string log = trace_log(logs, "calls");
        bool made = false;
        std::string read_from_fifo;
        std::atomic<bool> stop_reading{false};
        std::thread reader;
        command_case row = {
            .name = test.name,
            .setup = lay_out,
            .arguments = arguments,
            .expected_output = protected_here ? DESTINATION_NOT_OPENED : "",
            .expected_status = protected_here ? FAILED : 0,
            .expected_files = {},
            .names_left = {{"shared", {"out"}}},
            .expected_owners = {{"shared/out", {other_user, other_group}}},
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    if (!wait_for_call(log, *look, running, true))
                        return;
                    const std::string out = path_in(directory, "shared/out");
                    if (!test.fifo) {
                        put_file(out, OLD_CONTENT, other_user, other_group, 0666);
                        made = true;
                        return;
                    }
                    const std::string fifo = out + ".made";
                    made = mkfifo(fifo.c_str(), 0666) == 0 &&
                           chown(fifo.c_str(), other_user, other_group) == 0 &&
                           rename(fifo.c_str(), out.c_str()) == 0;
                    if (made)
                        reader = std::thread([out, &read_from_fifo, &stop_reading] {
                            int descriptor = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                            if (descriptor < 0)
                                return;
                            // Held open, so that no open of the run waits
                            // for a reader, and read until the run is over
                            // (a minute at most).
                            for (int round = 0; round < 6000; ++round) {
                                char block[256];
                                ssize_t got = read(descriptor, block, sizeof block);
                                if (got > 0)
                                    read_from_fifo.append(block, static_cast<std::size_t>(got));
                                else if (stop_reading)
                                    break;
                                else
                                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                            close(descriptor);
                        });
                },
            .check =
                [&](const std::string& directory, const command_result&) {
                    EXPECT_TRUE(made) << "nothing was made at the name meanwhile";
                    stop_reading = true;
                    if (reader.joinable())
                        reader.join();
                    const std::string out = path_in(directory, "shared/out");
                    if (test.fifo)
                        EXPECT_EQ(read_from_fifo, protected_here ? "" : image_of("abc"));
                    else
                        EXPECT_EQ(read_file(out), protected_here ? OLD_CONTENT : image_of("abc"));
                },
        };
        std::printf("The row \"%s\" runs with fs.%s at %d\n", test.name, test.setting, *setting);
        run_case(tested_builder(), held_at(row, log, *look, "delay_exit"));
        stop_reading = true;
        if (reader.joinable())
            reader.join();
    }
}

// A file the look found and that is gone before the open: the run makes the
// new file whole, and leaves nothing else. Where the file was the runner's
// own, the open does not create, and no empty file is ever seen at the
// name; another user's is opened by an open that may create, which makes an
// empty file where the name is freed just before it, and removes it again.
TEST_F(destination_race, a_name_freed_after_the_look_is_not_made_by_the_look)
{
    SKIP_FOR_WINDOWS();
    auto lay_out = [](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        write_file(path_in(directory, "out"), OLD_CONTENT);
    };
    std::optional<traced_call> look =
        call_index(lay_out, {"image_builder", "in", "out"}, STAT_CALLS, "AT_FDCWD, \"out\"");
    if (!look)
        GTEST_SKIP() << "the command's look at the destination was not found in its trace";
    struct freed_case {
        const char* name;
        // Another user's file, whose open is one that may create.
        bool another_user_s;
    };
    std::vector<freed_case> cases = {{"the runner's own file", false}};
    if (const std::string unmet = row_needs_unmet("another user's file"); unmet.empty())
        cases.push_back({"another user's file", true});
    else
        row_not_run("another user's file", unmet);
    for (const freed_case& test : cases) {
        scratch_directory logs;
        const std::string log = trace_log(logs, "calls");
        bool removed = false;
        unsigned empty_seen = 0;
        command_case row = {
            .name = test.name,
            .setup =
                [&](const std::string& directory) {
                    lay_out(directory);
                    if (test.another_user_s) {
                        EXPECT_EQ(chown(path_in(directory, "out").c_str(), identities_free_here().owner,
                                        identities_free_here().owner_group),
                                  0);
                    }
                    EXPECT_EQ(chmod(path_in(directory, "out").c_str(), 0666), 0);
                },
            .arguments = {"image_builder", "in", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of("abc")}},
            .names_left = {{".", {"in", "out"}}},
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    if (!wait_for_call(log, *look, running, true))
                        return;
                    const std::string out = path_in(directory, "out");
                    removed = unlink(out.c_str()) == 0;
                    while (running) {
                        struct stat status {};
                        if (stat(out.c_str(), &status) == 0 && status.st_size == 0)
                            ++empty_seen;
                    }
                },
            .check =
                [&](const std::string&, const command_result&) {
                    EXPECT_TRUE(removed) << "the file was not removed meanwhile";
                    if (!test.another_user_s) {
                        EXPECT_EQ(empty_seen, 0U) << "an empty file was seen at the name";
                    }
                },
        };
        run_case(tested_builder(), held_at(row, log, *look, "delay_exit"));
    }
}

// Another run names its image where the look found nothing, before the run
// opens the name: that image is a plain file the path names, and is
// replaced, not written in place under the readers that opened it. So it is
// where a third run renames its image over it after the open: the name is
// then still a plain file the path names.
TEST_F(destination_race, an_image_named_after_the_look_found_nothing_is_replaced)
{
    SKIP_FOR_WINDOWS();
    auto lay_out = [](const std::string& directory) { write_file(path_in(directory, "in"), "abc"); };
    std::optional<traced_call> open_call =
        call_index(lay_out, {"image_builder", "in", "out"}, "openat", "\"out\", O_WRONLY");
    if (!open_call)
        GTEST_SKIP() << "the command's open of the destination was not found in its trace";
    struct put_case {
        const char* name;
        // A third run's image is put over the second's once the open has
        // given that one, while the run is held on leaving the open.
        bool renamed_over_after_the_open;
    };
    const put_case cases[] = {
        {"another run's image named before the open", false},
        {"another run's image named before the open, a third's over it after", true},
    };
    for (const put_case& test : cases) {
        scratch_directory logs;
        const std::string log = trace_log(logs, "calls");
        std::vector<ino_t> put;
        command_case row = {
            .name = test.name,
            .setup = lay_out,
            .arguments = {"image_builder", "in", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of("abc")}},
            .names_left = {{".", {"in", "out"}}},
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    if (!wait_for_call(log, *open_call, running))
                        return;
                    const std::string out = path_in(directory, "out");
                    auto put_image = [&](const char* content) {
                        write_file(out + ".put", image_of(content));
                        struct stat status {};
                        if (stat((out + ".put").c_str(), &status) == 0 &&
                            rename((out + ".put").c_str(), out.c_str()) == 0)
                            put.push_back(status.st_ino);
                    };
                    put_image("another run's");
                    if (!test.renamed_over_after_the_open)
                        return;
                    // Past the hold on entering the open, within the one on
                    // leaving it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2250));
                    if (running)
                        put_image("a third run's");
                },
            .check =
                [&](const std::string& directory, const command_result&) {
                    ASSERT_EQ(put.size(), test.renamed_over_after_the_open ? 2U : 1U)
                        << "the images were not put at the name meanwhile";
                    struct stat status {};
                    ASSERT_EQ(stat(path_in(directory, "out").c_str(), &status), 0);
                    for (ino_t image : put)
                        EXPECT_NE(status.st_ino, image) << "an image put there was written in place, or left";
                },
        };
        run_case(tested_builder(), held_at(row, log, *open_call, "delay_enter",
                                           test.renamed_over_after_the_open ? ":delay_exit=1500000" : ""));
    }
}

// The rename that puts the new image in place meets a link or a FIFO that
// was put at the name after the look: it is left there, as a plain open's
// write would leave it, and nothing is left beside it. A name gone meanwhile
// gets the image, not the file it no longer names.
TEST_F(destination_race, a_rename_replaces_only_the_file_the_run_opened)
{
    SKIP_FOR_WINDOWS();
    const std::string calls = "?renameat,?renameat2";
    auto lay_out = [](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        write_file(path_in(directory, "out"), OLD_CONTENT);
    };
    std::optional<traced_call> rename = call_index(lay_out, {"image_builder", "in", "out"}, calls, "\"out\"");
    if (!rename)
        GTEST_SKIP() << "the command renames nothing over the destination here";
    struct put_case {
        const char* name;
        // What is put at the name meanwhile, or nothing.
        std::function<void(const std::string& path)> put;
        mode_t kind;
        // The file system cannot exchange names (EINVAL): the name is
        // checked at the moment of a plain rename.
        bool exchange_refused;
        // The name is removed meanwhile instead, as another run's rename
        // leaves none for a moment on FUSE.
        bool removed = false;
        // What is put is a second name of the user's file "other", which
        // keeps its content and both its names.
        bool second_name = false;
    };
    auto put_link = [](const std::string& path) { EXPECT_EQ(symlink("elsewhere", path.c_str()), 0); };
    auto put_fifo = [](const std::string& path) { EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); };
    auto put_second_name = [](const std::string& path) {
        const std::string other = path.substr(0, path.rfind('/') + 1) + "other";
        write_file(other, "other's");
        EXPECT_EQ(link(other.c_str(), path.c_str()), 0);
    };
    const put_case cases[] = {
        {"a link", put_link, S_IFLNK, false},
        {"a FIFO", put_fifo, S_IFIFO, false},
        {"a second name of another file", put_second_name, S_IFREG, false, false, true},
        {"a link, the exchange refused", put_link, S_IFLNK, true},
        {"a second name of another file, the exchange refused", put_second_name, S_IFREG, true, false, true},
        {"nothing, the exchange refused: replaced", nullptr, S_IFREG, true},
        {"the name gone, the exchange refused: the image put there", nullptr, S_IFREG, true, true},
    };
    for (const put_case& test : cases) {
        if (test.put && !links_refused_here().empty()) {
            row_not_run(test.name, links_refused_here());
            continue;
        }
        scratch_directory logs;
        const std::string log = trace_log(logs, "calls");
        bool put = false;
        command_case row = {
            .name = test.name,
            .setup = lay_out,
            .arguments = {"image_builder", "in", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {},
            .names_left = {{".", test.second_name ? std::set<std::string>{"in", "other", "out"}
                                                  : std::set<std::string>{"in", "out"}}},
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    if ((!test.put && !test.removed) || !wait_for_call(log, *rename, running))
                        return;
                    const std::string out = path_in(directory, "out");
                    if (test.removed) {
                        put = unlink(out.c_str()) == 0;
                        return;
                    }
                    test.put(out + ".put");
                    put = ::rename((out + ".put").c_str(), out.c_str()) == 0;
                },
            .check =
                [&](const std::string& directory, const command_result&) {
                    EXPECT_EQ(put, test.put != nullptr || test.removed)
                        << "nothing was done at the name meanwhile";
                    struct stat status {};
                    ASSERT_EQ(lstat(path_in(directory, "out").c_str(), &status), 0);
                    EXPECT_EQ(status.st_mode & S_IFMT, test.kind);
                    if (!test.put) {
                        EXPECT_EQ(read_file(path_in(directory, "out")), image_of("abc"));
                    }
                    if (test.second_name) {
                        EXPECT_EQ(read_file(path_in(directory, "out")), "other's");
                        struct stat other {};
                        ASSERT_EQ(lstat(path_in(directory, "other").c_str(), &other), 0);
                        EXPECT_EQ(status.st_ino, other.st_ino) << "out is no longer a name of other";
                    }
                },
        };
        if (!test.put)
            row.new_file = {"out"};
        run_case(tested_builder(),
                 held_at(row, log, *rename, "delay_enter", test.exchange_refused ? ":error=EINVAL" : ""));
    }
    if (const std::string rows = take_rows_not_run(); !rows.empty())
        GTEST_SKIP() << "the other rows ran; these did not:\n" << rows;
}

void clear_flag(const std::string& path, int flag);

// Sets a file flag a user may set on a file of its own until the row's undo
// list goes; false where the file system keeps none.
bool set_flag(const std::string& path, int flag)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool set = descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= flag, ioctl(descriptor, FS_IOC_SETFLAGS, &flags)) == 0;
    if (descriptor >= 0)
        close(descriptor);
    if (set)
        row_undo().add([path, flag] { clear_flag(path, flag); });
    return set;
}

void clear_flag(const std::string& path, int flag)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~flag;
        EXPECT_EQ(ioctl(descriptor, FS_IOC_SETFLAGS, &flags), 0) << path;
    }
    if (descriptor >= 0)
        close(descriptor);
}

int flags_of(const std::string& path)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    EXPECT_EQ(descriptor >= 0 ? ioctl(descriptor, FS_IOC_GETFLAGS, &flags) : -1, 0) << path;
    if (descriptor >= 0)
        close(descriptor);
    return flags;
}

// A file with flags its folder does not give a new file (chattr +d, +A) is
// written in place and keeps them, as a write in place does. The flags are
// set in the disposable kernel alone, where no flag a test leaves outlives it.
TEST_F(destination_race, a_replace_keeps_the_file_s_flags)
{
    if (commands_on_windows())
        GTEST_SKIP() << "file flags are Linux's";
    struct flag_case {
        const char* name;
        int flag;
    };
    const flag_case cases[] = {{"no dump", FS_NODUMP_FL}, {"no access time", FS_NOATIME_FL}};
    for (const flag_case& test : cases) {
        command_case row = {
            .name = test.name,
            .setup =
                [&](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "out"), OLD_CONTENT);
                    if (!set_flag(path_in(directory, "out"), test.flag))
                        skip_row(std::string("file flags were refused here: ") + std::strerror(errno));
                },
            .arguments = {"image_builder", "in", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of("abc")}},
            .names_left = {{".", {"in", "out"}}},
            .same_file = {"out"},
            .check =
                [&](const std::string& directory, const command_result&) {
                    EXPECT_EQ(flags_of(path_in(directory, "out")) & test.flag, test.flag);
                },
        };
        run_case(tested_builder(), row);
    }
}

// SIGKILL, which no program can catch, at the rename that puts a replace's
// new file in place: the destination holds the old image or the new one,
// and beside it is at most the private file the manual names, holding the
// other.
TEST_F(destination_race, a_kill_leaves_what_the_manual_says)
{
    SKIP_FOR_WINDOWS();
    const std::string old_image = image_of("an old image");
    auto lay_out = [&](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        write_file(path_in(directory, "out"), old_image);
    };
    std::optional<traced_call> rename =
        call_index(lay_out, {"image_builder", "in", "out"}, "?renameat,?renameat2", "\"out\"");
    if (!rename)
        GTEST_SKIP() << "the command renames nothing over the destination here";
    // strace delivers it as the call is entered, before the call is made.
    const std::string injection =
        "inject=" + rename->name + ":signal=SIGKILL:when=" + std::to_string(rename->index);
    command_case row = {
        .name = "at the rename",
        .setup = lay_out,
        .arguments = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + rename->name, "-e", injection,
                      COMMAND, "in", "out"},
        .expected_output = "",
        .expected_status = 128 + SIGKILL,
        .expected_files = {},
        .program = strace_program(),
        .environment = environment_under_strace(),
        .check =
            [&](const std::string& directory, const command_result&) {
                std::set<std::string> names = names_in(directory);
                names.erase("in");
                names.erase("out");
                ASSERT_LE(names.size(), 1U) << "more than the private file was left";
                std::set<std::string> images = {read_file(path_in(directory, "out"))};
                if (!names.empty()) {
                    const std::string left = *names.begin();
                    EXPECT_TRUE(left.starts_with(".image_builder.") && left.size() == 31) << left;
                    images.insert(read_file(path_in(directory, left)));
                }
                EXPECT_TRUE(images.contains(old_image) || images.contains(image_of("abc")));
                for (const std::string& image : images)
                    EXPECT_TRUE(image == old_image || image == image_of("abc")) << image.size() << " bytes";
            },
    };
    row.limits.emplace_back(RLIMIT_CORE, 0);
    run_case(tested_builder(), row);
}

// The link to the destination's folder switched to another folder (a
// release's "current") between the look's open of the folder and the open
// of the file: the file replaced is the one the folder holds, made like
// itself, and the other folder's file is left as it was.
TEST_F(destination_race, a_folder_link_switched_after_the_look_leaves_each_file_its_own)
{
    SKIP_FOR_WINDOWS();
    if (!links_refused_here().empty())
        GTEST_SKIP() << links_refused_here();
    auto lay_out = [](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        EXPECT_EQ(mkdir(path_in(directory, "first").c_str(), 0755), 0);
        EXPECT_EQ(mkdir(path_in(directory, "second").c_str(), 0755), 0);
        write_file(path_in(directory, "first/out"), OLD_CONTENT);
        write_file(path_in(directory, "second/out"), "the second folder's");
        EXPECT_EQ(chmod(path_in(directory, "first/out").c_str(), 0644), 0);
        EXPECT_EQ(chmod(path_in(directory, "second/out").c_str(), 0600), 0);
        EXPECT_EQ(symlink("first", path_in(directory, "current").c_str()), 0);
    };
    const std::vector<std::string> arguments = {"image_builder", "in", "current/out"};
    std::optional<traced_call> look = call_index(lay_out, arguments, STAT_CALLS, "AT_FDCWD, \"current/out\"");
    if (!look)
        GTEST_SKIP() << "the command's look at the destination was not found in its trace";
    scratch_directory logs;
    const std::string log = trace_log(logs, "calls");
    bool switched = false;
    command_case row = {
        .name = "switched before the open",
        .setup = lay_out,
        .arguments = arguments,
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"first/out", image_of("abc")}, {"second/out", "the second folder's"}},
        .names_left = {{".", {"current", "first", "in", "second"}}, {"first", {"out"}}, {"second", {"out"}}},
        .expected_modes = {{"first/out", 0644}, {"second/out", 0600}},
        .beside =
            [&](const std::string& directory, const std::atomic<bool>& running) {
                if (!wait_for_call(log, *look, running, true))
                    return;
                const std::string current = path_in(directory, "current");
                EXPECT_EQ(symlink("second", (current + ".new").c_str()), 0);
                switched = ::rename((current + ".new").c_str(), current.c_str()) == 0;
            },
        .check = [&](const std::string&, const command_result&) { EXPECT_TRUE(switched); },
    };
    run_case(tested_builder(), held_at(row, log, *look, "delay_exit"));
}

// A link put at the name after the look, which the exchange then swaps for
// the new image, and an ending signal before the run has looked at what
// came out: the link is put back, as without the signal, and the run ends
// by the signal with nothing beside it.
TEST_F(destination_race, a_signal_after_the_exchange_leaves_what_was_put_at_the_name)
{
    SKIP_FOR_WINDOWS();
    if (!links_refused_here().empty())
        GTEST_SKIP() << links_refused_here();
    auto lay_out = [](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        write_file(path_in(directory, "out"), OLD_CONTENT);
    };
    const std::vector<std::string> arguments = {"image_builder", "in", "out"};
    std::optional<traced_call> exchange = call_index(lay_out, arguments, "?renameat2", "RENAME_EXCHANGE");
    // The first look at the temporary name is at what the exchange put there.
    std::optional<traced_call> after = call_index(lay_out, arguments, STAT_CALLS, "\".image_builder.");
    if (!exchange || !after)
        GTEST_SKIP() << "the command exchanges no names here";
    scratch_directory logs;
    const std::string log = trace_log(logs, "calls");
    bool put = false;
    command_case row = {
        .name = "SIGINT at the look after the exchange",
        .setup = lay_out,
        .arguments = {"strace", "-qq", "-o", log, "-e", "trace=" + exchange->name + "," + after->name, "-e",
                      "inject=" + exchange->name +
                          ":delay_enter=1500000:when=" + std::to_string(exchange->index),
                      "-e", "inject=" + after->name + ":signal=SIGINT:when=" + std::to_string(after->index),
                      COMMAND, "in", "out"},
        .expected_output = "",
        .expected_status = 128 + SIGINT,
        .expected_files = {},
        .names_left = {{".", {"in", "out"}}},
        .program = strace_program(),
        .environment = environment_under_strace(),
        .beside =
            [&](const std::string& directory, const std::atomic<bool>& running) {
                if (!wait_for_call(log, *exchange, running))
                    return;
                const std::string out = path_in(directory, "out");
                EXPECT_EQ(symlink("elsewhere", (out + ".put").c_str()), 0);
                put = ::rename((out + ".put").c_str(), out.c_str()) == 0;
            },
        .check =
            [&](const std::string& directory, const command_result&) {
                EXPECT_TRUE(put) << "nothing was put at the name meanwhile";
                struct stat status {};
                ASSERT_EQ(lstat(path_in(directory, "out").c_str(), &status), 0);
                EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link put at the name is gone";
            },
    };
    row.limits.emplace_back(RLIMIT_CORE, 0);
    run_case(tested_builder(), row);
}

} // namespace
