// How image_builder leaves its destination: changed only where this user may
// write it; written aside and renamed into place where the result is the
// file an in-place write would leave, so that a failed run changes nothing
// and concurrent runs leave one whole image; otherwise written in place with
// the same promises (links, devices, descriptors, other users' files).
#include "command_case.hpp"
#include "command_runner.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const OLD_CONTENT = "an older image that a failed run must leave as it is\n";

struct stat status_of(const std::string& path, bool follow = true)
{
    struct stat status {};
    EXPECT_EQ(follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status), 0) << path;
    return status;
}

command_result build(const std::string& directory, const std::string& source, const std::string& destination)
{
    command_request request;
    request.program = tested_builder();
    request.arguments = {"image_builder", source, destination};
    request.working_directory = directory;
    return run_command(request);
}

// A file system of its own, mounted for one test and unmounted after; the
// test is skipped where mounting is refused.
struct mounted_folder {
    std::string path;
    bool mounted = false;
    mounted_folder(const std::string& where, const char* source, const char* type, unsigned long flags,
                   const char* options)
        : path(where)
    {
        mounted = mount(source, where.c_str(), type, flags, options) == 0;
    }
    ~mounted_folder()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    mounted_folder(const mounted_folder&) = delete;
    mounted_folder& operator=(const mounted_folder&) = delete;
};

TEST(destination, a_new_destination_gets_the_default_permissions)
{
    if (commands_on_windows())
        GTEST_SKIP() << "the umask and permission bits are POSIX's";
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        command_request request;
        request.program = tested_builder();
        request.arguments = {"image_builder", "in", "out"};
        request.working_directory = scratch.path;
        request.umask = mask;
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(status_of(path_in(scratch.path, "out")).st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
    }
}

// The file written aside goes in the destination's own folder, named from
// the whole path as the command was given it (on Windows, with a drive and
// backslashes).
TEST(destination, a_destination_given_by_its_whole_path)
{
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    write_file(path_in(scratch.path, "out"), OLD_CONTENT);
    command_result result = build(scratch.path, "in", name_as_started(path_in(scratch.path, "out")));
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
}

TEST(destination, an_existing_destination_keeps_its_mode_and_owner)
{
    if (commands_on_windows())
        GTEST_SKIP() << "modes and owners are POSIX's; a Windows file takes its folder's permissions";
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    const std::string out = path_in(scratch.path, "out");
    write_file(out, OLD_CONTENT);
    ASSERT_EQ(chown(out.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    command_result result = build(scratch.path, "in", "out");
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    struct stat status = status_of(out);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    EXPECT_EQ(status.st_uid, 1234U);
    EXPECT_EQ(status.st_gid, 5678U);
    EXPECT_EQ(read_file(out), image_of("abc"));
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
}

TEST(destination, links_stay_links)
{
    if (commands_on_windows())
        GTEST_SKIP() << "links are followed on Linux alone";
    {
        SCOPED_TRACE("a symbolic link: the file it points to gets the image");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        ASSERT_EQ(mkdir(path_in(scratch.path, "images").c_str(), 0755), 0);
        write_file(path_in(scratch.path, "images/real.img"), OLD_CONTENT);
        ASSERT_EQ(symlink("images/real.img", path_in(scratch.path, "link").c_str()), 0);
        EXPECT_EQ(build(scratch.path, "in", "link").status, 0);
        EXPECT_TRUE(S_ISLNK(status_of(path_in(scratch.path, "link"), false).st_mode));
        EXPECT_EQ(read_file(path_in(scratch.path, "images/real.img")), image_of("abc"));
        EXPECT_EQ(names_in(path_in(scratch.path, "images")), (std::set<std::string>{"real.img"}));
    }
    {
        SCOPED_TRACE("a symbolic link to a file not there yet");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        ASSERT_EQ(symlink("real.img", path_in(scratch.path, "link").c_str()), 0);
        EXPECT_EQ(build(scratch.path, "in", "link").status, 0);
        EXPECT_TRUE(S_ISLNK(status_of(path_in(scratch.path, "link"), false).st_mode));
        EXPECT_EQ(read_file(path_in(scratch.path, "real.img")), image_of("abc"));
    }
    {
        SCOPED_TRACE("a file with two names: both get the image");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
        ASSERT_EQ(link(path_in(scratch.path, "out").c_str(), path_in(scratch.path, "other").c_str()), 0);
        EXPECT_EQ(build(scratch.path, "in", "out").status, 0);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
        EXPECT_EQ(read_file(path_in(scratch.path, "other")), image_of("abc"));
        EXPECT_EQ(status_of(path_in(scratch.path, "out")).st_ino,
                  status_of(path_in(scratch.path, "other")).st_ino);
    }
}

TEST(destination, what_is_not_a_plain_file_is_written_in_place)
{
    if (commands_on_windows()) {
        SCOPED_TRACE("NUL, Windows' empty device");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        command_result result = build(scratch.path, "in", "NUL");
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in"}));
        GTEST_SKIP() << "/dev/null and FIFOs are Linux's: NUL alone was tried";
    }
    {
        SCOPED_TRACE("/dev/null stays the device");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        command_result result = build(scratch.path, "in", "/dev/null");
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(S_ISCHR(status_of("/dev/null").st_mode));
        for (const std::string& name : names_in("/dev"))
            EXPECT_FALSE(name.starts_with(".null.")) << "left in /dev: " << name;
    }
    {
        SCOPED_TRACE("a FIFO with a reader gets the image through it");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        const std::string fifo = path_in(scratch.path, "fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::string received;
        std::thread reader([&] {
            int descriptor = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char block[256];
            ssize_t count = 0;
            while (descriptor >= 0 && (count = read(descriptor, block, sizeof block)) > 0)
                received.append(block, static_cast<std::size_t>(count));
            close(descriptor);
        });
        command_result result = build(scratch.path, "in", "fifo");
        reader.join();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(received, image_of("abc"));
        EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
    }
}

TEST(destination, a_file_mounted_over_the_destination_is_written_in_place)
{
    if (commands_on_windows())
        GTEST_SKIP() << "a file mounted over a path is Linux's";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    write_file(path_in(scratch.path, "mounted"), OLD_CONTENT);
    write_file(path_in(scratch.path, "out"), "");
    mounted_folder over(path_in(scratch.path, "out"), path_in(scratch.path, "mounted").c_str(), nullptr,
                        MS_BIND, nullptr);
    if (!over.mounted)
        GTEST_SKIP() << "a bind mount was refused here: " << std::strerror(errno);
    command_result result = build(scratch.path, "in", "out");
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path_in(scratch.path, "mounted")), image_of("abc"));
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "mounted", "out"}));
}

TEST(destination, a_failed_write_leaves_the_destination_as_it_was)
{
    // A file-size limit is set with Linux's setrlimit; a full disk is
    // Windows' too, through wine.
    if (!commands_on_windows()) {
        SCOPED_TRACE("a file-size limit below the image");
        for (bool existed : {true, false}) {
            scratch_directory scratch;
            write_file(path_in(scratch.path, "in"), pattern_of(2000));
            if (existed)
                write_file(path_in(scratch.path, "out"), OLD_CONTENT);
            command_request request;
            request.program = tested_builder();
            request.arguments = {"image_builder", "in", "out"};
            request.working_directory = scratch.path;
            request.limits = {{RLIMIT_FSIZE, 1000}};
            command_result result = run_command(request);
            EXPECT_EQ(result.standard_output, "file fwrite error\n");
            EXPECT_EQ(result.status, FAILED);
            if (existed) {
                EXPECT_EQ(read_file(path_in(scratch.path, "out")), OLD_CONTENT);
            }
            const std::set<std::string> left =
                existed ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"};
            EXPECT_EQ(names_in(scratch.path), left);
        }
    }
    if (!commands_on_windows()) {
        SCOPED_TRACE("a link to a file not there yet, past a file-size limit: still not there");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), pattern_of(3000));
        ASSERT_EQ(symlink("real.img", path_in(scratch.path, "link").c_str()), 0);
        command_request request;
        request.program = tested_builder();
        request.arguments = {"image_builder", "in", "link"};
        request.working_directory = scratch.path;
        request.limits = {{RLIMIT_FSIZE, 1000}};
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, "file fwrite error\n");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "link"}));
    }
    scratch_directory scratch;
    const std::string folder = path_in(scratch.path, "small");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    mounted_folder small(folder, "tmpfs", "tmpfs", 0, "size=8k");
    if (!small.mounted)
        GTEST_SKIP() << "mounting a tmpfs was refused here: " << std::strerror(errno);
    {
        SCOPED_TRACE("the same path twice on a full disk: the binary stays");
        const std::string binary = pattern_of(8180);
        write_file(path_in(folder, "firmware.bin"), binary);
        command_result result = build(folder, "firmware.bin", "firmware.bin");
        EXPECT_EQ(result.standard_output, "file fwrite error\n");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(path_in(folder, "firmware.bin")), binary);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"firmware.bin"}));
        unlink(path_in(folder, "firmware.bin").c_str());
    }
    {
        SCOPED_TRACE("an existing image on a full disk stays");
        const std::string old_image = image_of(pattern_of(4000));
        write_file(path_in(folder, "firmware.img"), old_image);
        write_file(path_in(scratch.path, "in"), pattern_of(5000));
        command_result result = build(folder, path_in(scratch.path, "in"), "firmware.img");
        EXPECT_EQ(result.standard_output, "file fwrite error\n");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(path_in(folder, "firmware.img")), old_image);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"firmware.img"}));
    }
}

// Writers of one destination at once, from sources of different lengths, as
// a parallel build with a rule given twice runs them. With one name, a reader
// looks at the destination all the while: every image it sees, and the one
// left, must be whole, one of the sources' images. With a second name the
// runs write in place, taking turns: the image left must be whole.
TEST(destination, concurrent_runs_leave_one_whole_image)
{
    constexpr int WRITERS = 32;
    scratch_directory scratch;
    std::set<std::string> images;
    for (int writer = 0; writer < WRITERS; ++writer) {
        std::string payload = pattern_of(100 + static_cast<std::size_t>(writer) * 500);
        write_file(path_in(scratch.path, "in" + std::to_string(writer)), payload);
        images.insert(image_of(payload));
    }
    const std::string out = path_in(scratch.path, "out");
    const std::string other_name = path_in(scratch.path, "other");
    // Fewer rounds for Windows programs, each started through wine, and
    // under an emulator.
#if defined(IMAGE_TESTS_EMULATED)
    const int rounds = 2;
#else
    const int rounds = commands_on_windows() ? 2 : 10;
#endif
    for (bool linked : {false, true}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(linked ? "two names" : "one name") + ", round " + std::to_string(round));
            unlink(out.c_str());
            unlink(other_name.c_str());
            if (linked) {
                write_file(out, OLD_CONTENT);
                ASSERT_EQ(link(out.c_str(), other_name.c_str()), 0);
            }
            std::atomic<bool> writing{true};
            std::vector<std::string> torn;
            std::thread reader([&] {
                while (writing && !linked) {
                    int descriptor = open(out.c_str(), O_RDONLY | O_CLOEXEC);
                    if (descriptor < 0)
                        continue;
                    close(descriptor);
                    std::string seen = read_file(out);
                    if (!images.contains(seen))
                        torn.push_back(std::to_string(seen.size()) + " bytes, length field " +
                                       std::to_string(seen.size() >= 4 ? reference_word(seen, 0) : 0));
                }
            });
            std::vector<std::thread> writers;
            writers.reserve(WRITERS);
            std::vector<int> statuses(WRITERS, -1);
            for (int writer = 0; writer < WRITERS; ++writer)
                writers.emplace_back([&, writer] {
                    statuses[static_cast<std::size_t>(writer)] =
                        build(scratch.path, "in" + std::to_string(writer), "out").status;
                });
            for (std::thread& thread : writers)
                thread.join();
            writing = false;
            reader.join();
            EXPECT_EQ(statuses, std::vector<int>(WRITERS, 0));
            EXPECT_EQ(torn, std::vector<std::string>{}) << "a reader saw a half-written image";
            EXPECT_EQ(images.count(read_file(out)), 1U) << "the image left is not one of the sources'";
            if (linked) {
                EXPECT_EQ(read_file(other_name), read_file(out));
            }
            EXPECT_EQ(names_in(scratch.path).size(), WRITERS + (linked ? 2U : 1U))
                << "a file was left beside the image";
        }
    }
}

// The users the runs are made as, beside root: a runner, another user, and a
// group both may share.
constexpr uid_t RUNNER = 1001;
constexpr uid_t OTHER_USER = 1002;
constexpr gid_t SHARED_GROUP = 2000;

// A copy of the command that any user may run: the build's folder may be
// closed to them.
struct command_for_others {
    scratch_directory folder;
    std::string path = path_in(folder.path, "image_builder");
    command_for_others()
    {
        EXPECT_EQ(chmod(folder.path.c_str(), 0755), 0);
        write_file(path, read_file(tested_builder()));
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    }
};

const char* skip_reason_for_other_users()
{
    if (commands_on_windows())
        return "other users are played with Linux's setuid";
    if (geteuid() != 0)
        return "running the command as another user needs root";
    return nullptr;
}

// A folder of the shared group in the scratch folder, holding the source
// "in", which the runner reads whatever umask the tests run under.
std::string shared_folder_in(const scratch_directory& scratch, mode_t mode)
{
    EXPECT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    std::string folder = path_in(scratch.path, "shared");
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(chown(folder.c_str(), 0, SHARED_GROUP), 0);
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    write_file(path_in(folder, "in"), "abc");
    EXPECT_EQ(chmod(path_in(folder, "in").c_str(), 0644), 0);
    return folder;
}

// A run as the runner, in the shared group, in that folder.
command_request runner_request_in(const std::string& folder)
{
    command_request request;
    request.working_directory = folder;
    request.user = RUNNER;
    request.groups = {SHARED_GROUP};
    request.umask = 022;
    // A user who is not root looks up its groups: within a small stack.
    request.limits = {{RLIMIT_STACK, 128 * 1024}, {RLIMIT_CORE, 0}};
    return request;
}

// A destination in a folder the runner shares, or not, with another user.
// The run may change the destination only where opening it for writing
// would, and must leave its owner, group and mode as they were.
struct shared_folder_case {
    const char* name;
    mode_t folder_mode;
    // Absent when the owner is 0.
    uid_t file_owner;
    gid_t file_group;
    mode_t file_mode;
    const char* expected_output;
    int expected_status;
};

TEST(destination, only_what_the_user_may_write_is_changed)
{
    if (const char* reason = skip_reason_for_other_users())
        GTEST_SKIP() << reason;
    const shared_folder_case cases[] = {
        {"the runner's own read-only image", 0775, RUNNER, RUNNER, 0444, "fopen file error", FAILED},
        {"another user's 0644 file in a shared folder", 0775, OTHER_USER, SHARED_GROUP, 0644,
         "fopen file error", FAILED},
        {"another user's 0600 file in a shared folder", 0775, OTHER_USER, OTHER_USER, 0600,
         "fopen file error", FAILED},
        {"another user's 0666 file in a shared folder", 0775, OTHER_USER, SHARED_GROUP, 0666, "", 0},
        {"another user's 0666 file in a sticky folder", 01777, OTHER_USER, OTHER_USER, 0666, "", 0},
        {"the runner's own file with set-ID bits", 0775, RUNNER, SHARED_GROUP, 06764, "", 0},
        {"the runner's own file in a folder it may not write", 0755, RUNNER, RUNNER, 0640, "", 0},
        {"a new file in a folder it may not write", 0755, 0, 0, 0, "fopen file error", FAILED},
        {"a new file in a shared folder", 0775, 0, 0, 0, "", 0},
    };
    command_for_others command;
    for (const shared_folder_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        const std::string folder = shared_folder_in(scratch, test.folder_mode);
        const std::string out = path_in(folder, "out");
        bool existed = test.file_owner != 0;
        if (existed) {
            write_file(out, OLD_CONTENT);
            ASSERT_EQ(chown(out.c_str(), test.file_owner, test.file_group), 0);
            ASSERT_EQ(chmod(out.c_str(), test.file_mode), 0);
        }
        command_request request = runner_request_in(folder);
        request.program = command.path;
        request.arguments = {"image_builder", "in", "out"};
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, test.expected_output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, test.expected_status);
        bool written = test.expected_status == 0;
        const std::set<std::string> names =
            existed || written ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"};
        EXPECT_EQ(names_in(folder), names);
        if (existed) {
            EXPECT_EQ(read_file(out), written ? image_of("abc") : OLD_CONTENT);
            struct stat status = status_of(out);
            EXPECT_EQ(status.st_uid, test.file_owner);
            EXPECT_EQ(status.st_gid, test.file_group);
            EXPECT_EQ(status.st_mode & 07777, test.file_mode);
        } else if (written) {
            EXPECT_EQ(read_file(out), image_of("abc"));
            EXPECT_EQ(status_of(out).st_uid, RUNNER);
            EXPECT_EQ(status_of(out).st_mode & 07777, 0644U);
        }
    }
}

// A file made in a shared folder after the run found the destination
// absent, and before its rename, is not renamed over unseen: it is looked at
// again and gets what such a file gets. So also where the file system
// refuses a rename that replaces nothing (EINVAL, as NFS and many FUSE file
// systems answer RENAME_NOREPLACE) or the call itself (ENOSYS, as old kernels
// and some sandboxes do). strace holds the rename back, and gives that
// answer, while a thread makes the file.
TEST(destination, a_file_made_meanwhile_is_not_renamed_over)
{
    if (const char* reason = skip_reason_for_other_users())
        GTEST_SKIP() << reason;
    if (!file_exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace not found: install it to hold the rename back";
    struct made_case {
        const char* name;
        uid_t owner;
        mode_t mode;
        // What the file system answers the rename that replaces nothing.
        const char* answer;
        const char* expected_output;
        int expected_status;
        // Replaced whole by a rename, not written in place.
        bool replaced;
    };
    const made_case cases[] = {
        {"another user's 0644 file", OTHER_USER, 0644, "", "fopen file error", FAILED, false},
        {"another user's 0666 file", OTHER_USER, 0666, "", "", 0, false},
        {"another run's image, the runner's own", RUNNER, 0644, "", "", 0, true},
        {"another user's 0644 file, the flag refused", OTHER_USER, 0644, ":error=EINVAL", "fopen file error",
         FAILED, false},
        {"another user's 0666 file, the flag refused", OTHER_USER, 0666, ":error=EINVAL", "", 0, false},
        {"another user's 0644 file, the call refused", OTHER_USER, 0644, ":error=ENOSYS", "fopen file error",
         FAILED, false},
    };
    command_for_others command;
    for (const made_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        const std::string folder = shared_folder_in(scratch, 0775);
        const std::string out = path_in(folder, "out");
        // Once the file written aside is there, the destination has been
        // looked at.
        std::atomic<bool> running{true};
        std::atomic<bool> made{false};
        ino_t made_file = 0;
        std::thread maker([&] {
            while (running && !made) {
                for (const std::string& name : names_in(folder)) {
                    if (!name.starts_with(".image_builder."))
                        continue;
                    write_file(out, OLD_CONTENT);
                    made_file = status_of(out).st_ino;
                    made =
                        chown(out.c_str(), test.owner, test.owner) == 0 && chmod(out.c_str(), test.mode) == 0;
                    break;
                }
            }
        });
        command_request request = runner_request_in(folder);
        request.program = "/usr/bin/strace";
        request.environment = environment_under_strace();
        request.without_launcher = true;
        request.arguments = {"strace",     "-qq",
                             "-o",         "/dev/null",
                             "-e",         "trace=renameat,renameat2",
                             "-e",         "inject=renameat:delay_enter=300000",
                             "-e",         std::string("inject=renameat2:delay_enter=300000") + test.answer,
                             command.path, "in",
                             "out"};
        command_result result = run_command(request);
        running = false;
        maker.join();
        ASSERT_TRUE(made);
        EXPECT_EQ(result.standard_output, test.expected_output);
        EXPECT_EQ(result.status, test.expected_status);
        EXPECT_EQ(read_file(out), test.expected_status == 0 ? image_of("abc") : OLD_CONTENT);
        struct stat status = status_of(out);
        EXPECT_EQ(status.st_uid, test.owner);
        EXPECT_EQ(status.st_mode & 07777, test.mode);
        EXPECT_EQ(status.st_ino != made_file, test.replaced);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"in", "out"}));
    }
}

// Flags that refuse an open for writing even to root.
TEST(destination, an_immutable_or_append_only_file_is_refused)
{
    if (commands_on_windows())
        GTEST_SKIP() << "file flags are Linux's";
    for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        SCOPED_TRACE(flag == FS_IMMUTABLE_FL ? "immutable" : "append only");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        const std::string out = path_in(scratch.path, "out");
        write_file(out, OLD_CONTENT);
        int descriptor = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        int flags = 0;
        if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
            close(descriptor);
            GTEST_SKIP() << "this file system keeps no file flags: " << std::strerror(errno);
        }
        int set = flags | flag;
        if (ioctl(descriptor, FS_IOC_SETFLAGS, &set) != 0) {
            close(descriptor);
            GTEST_SKIP() << "setting a file flag was refused here: " << std::strerror(errno);
        }
        command_result result = build(scratch.path, "in", "out");
        EXPECT_EQ(ioctl(descriptor, FS_IOC_SETFLAGS, &flags), 0);
        close(descriptor);
        EXPECT_EQ(result.standard_output, "fopen file error");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(out), OLD_CONTENT);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
    }
}

// An append-only folder takes new names but lets none go: a file written
// aside there could never be removed, so the destination is written in
// place, new or old, and nothing is left beside it.
TEST(destination, an_append_only_folder_is_written_in_place)
{
    if (commands_on_windows())
        GTEST_SKIP() << "file flags are Linux's";
    scratch_directory scratch;
    const std::string folder = path_in(scratch.path, "images");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_file(path_in(scratch.path, "in"), "abc");
    write_file(path_in(folder, "out"), OLD_CONTENT);
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    int flags = 0;
    int set = 0;
    if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0 ||
        (set = flags | FS_APPEND_FL, ioctl(descriptor, FS_IOC_SETFLAGS, &set)) != 0) {
        close(descriptor);
        GTEST_SKIP() << "folder flags were refused here: " << std::strerror(errno);
    }
    command_result existing = build(scratch.path, "in", "images/out");
    command_result fresh = build(scratch.path, "in", "images/new");
    std::set<std::string> left = names_in(folder);
    EXPECT_EQ(ioctl(descriptor, FS_IOC_SETFLAGS, &flags), 0);
    close(descriptor);
    EXPECT_EQ(existing.standard_output, "");
    EXPECT_EQ(existing.status, 0);
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(read_file(path_in(folder, "out")), image_of("abc"));
    EXPECT_EQ(read_file(path_in(folder, "new")), image_of("abc"));
    EXPECT_EQ(left, (std::set<std::string>{"new", "out"}));
}

// An ACL as the kernel stores it: a version word, then entries of tag,
// permissions and id, in the order of their tags. This one lets user 1002
// read and write beside the owner.
std::string access_list_bytes()
{
    auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t user_id) {
        std::string bytes;
        for (int byte = 0; byte < 2; ++byte)
            bytes += static_cast<char>(tag >> (8 * byte));
        for (int byte = 0; byte < 2; ++byte)
            bytes += static_cast<char>(permissions >> (8 * byte));
        return bytes + word_bytes(user_id);
    };
    constexpr std::uint32_t NO_ID = 0xFFFFFFFF;
    return word_bytes(2) + entry(0x01, 6, NO_ID) + entry(0x02, 6, OTHER_USER) + entry(0x04, 4, NO_ID) +
           entry(0x10, 6, NO_ID) + entry(0x20, 4, NO_ID);
}

std::optional<std::string> attribute_of(const std::string& path, const char* name)
{
    char value[256];
    ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

// A replaced file keeps what the old one had beyond its bytes, as a file
// written in place does, and takes nothing its folder would give a new one.
TEST(destination, extended_attributes_and_the_access_list_are_kept)
{
    if (commands_on_windows())
        GTEST_SKIP() << "extended attributes and ACLs are Linux's";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    const std::string out = path_in(scratch.path, "out");
    write_file(out, OLD_CONTENT);
    const std::string access_list = access_list_bytes();
    if (setxattr(out.c_str(), "user.note", "kept", 4, 0) != 0 ||
        setxattr(out.c_str(), "system.posix_acl_access", access_list.data(), access_list.size(), 0) != 0)
        GTEST_SKIP() << "extended attributes or ACLs were refused here: " << std::strerror(errno);
    mode_t mode = status_of(out).st_mode & 07777;
    command_result result = build(scratch.path, "in", "out");
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(out), image_of("abc"));
    EXPECT_EQ(attribute_of(out, "user.note"), std::optional<std::string>("kept"));
    EXPECT_EQ(attribute_of(out, "system.posix_acl_access"), std::optional<std::string>(access_list));
    EXPECT_EQ(status_of(out).st_mode & 07777, mode);
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));

    SCOPED_TRACE("a folder whose default ACL the old file did not take");
    const std::string folder = path_in(scratch.path, "images");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_file(path_in(folder, "out"), OLD_CONTENT);
    ASSERT_EQ(chmod(path_in(folder, "out").c_str(), 0644), 0);
    ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", access_list.data(), access_list.size(), 0),
              0);
    result = build(scratch.path, "in", "images/out");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path_in(folder, "out")), image_of("abc"));
    EXPECT_EQ(attribute_of(path_in(folder, "out"), "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(status_of(path_in(folder, "out")).st_mode & 07777, 0644U);

    SCOPED_TRACE("a new file in that folder: the default ACL, not the umask, as an open would give");
    command_request request;
    request.program = tested_builder();
    request.arguments = {"image_builder", "in", "images/new"};
    request.working_directory = scratch.path;
    request.umask = 077;
    result = run_command(request);
    EXPECT_EQ(result.status, 0);
    // The default ACL's owner rw-, mask rw-, others r--, each masked by 0666.
    EXPECT_EQ(status_of(path_in(folder, "new")).st_mode & 07777, 0664U);
    EXPECT_EQ(attribute_of(path_in(folder, "new"), "system.posix_acl_access"),
              std::optional<std::string>(access_list));
}

// A path that names a descriptor is written through it, at its offset: the
// caller's file is never renamed over, so what comes next lands after it.
TEST(destination, a_descriptor_is_written_through)
{
    if (commands_on_windows())
        GTEST_SKIP() << "descriptor paths are Linux's";
    struct descriptor_case {
        const char* destination;
        int descriptor;
        const char* redirection;
    };
    const descriptor_case cases[] = {
        {"/dev/stdout", 1, ">"},       {"/dev/fd/1", 1, ">"},        {"/proc/self/fd/1", 1, ">"},
        {"/dev/stderr", 2, ">"},       {"/dev/fd/5", 5, ">"},        {"/dev/stdout", 1, ">>"},
        {"stdout_link", 1, ">"},       {"link_to_link", 1, ">"},     {"relative_link", 1, ">"},
        {"/dev/fd/./1", 1, ">"},       {"/proc/self/fd//1", 1, ">"}, {"//proc/self/fd/1", 1, ">"},
        {"/proc/self/./fd/1", 1, ">"},
    };
    for (const descriptor_case& test : cases) {
        const std::string number = std::to_string(test.descriptor);
        SCOPED_TRACE(std::string(test.destination) + " " + number + test.redirection + "both.img");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "a.bin"), "abc");
        write_file(path_in(scratch.path, "b.bin"), pattern_of(300));
        write_file(path_in(scratch.path, "both.img"), "");
        ASSERT_EQ(symlink("/dev/stdout", path_in(scratch.path, "stdout_link").c_str()), 0);
        ASSERT_EQ(symlink("stdout_link", path_in(scratch.path, "link_to_link").c_str()), 0);
        std::string to_root;
        for (char character : scratch.path)
            if (character == '/')
                to_root += "../";
        ASSERT_EQ(symlink((to_root + "dev/stdout").c_str(), path_in(scratch.path, "relative_link").c_str()),
                  0);
        ino_t before = status_of(path_in(scratch.path, "both.img")).st_ino;
        command_request request;
        request.program = "/bin/sh";
        request.without_launcher = true;
        std::string script = R"({ "$0" a.bin $1 && "$0" b.bin $1 && echo end >&)";
        script += number;
        script += "; } ";
        script += number;
        script += test.redirection;
        script += "both.img";
        request.arguments = {"sh", "-c", script, tested_builder(), test.destination};
        request.working_directory = scratch.path;
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(path_in(scratch.path, "both.img")),
                  image_of("abc") + image_of(pattern_of(300)) + "end\n");
        EXPECT_EQ(status_of(path_in(scratch.path, "both.img")).st_ino, before);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"a.bin", "b.bin", "both.img", "link_to_link",
                                                                 "relative_link", "stdout_link"}));
    }
    {
        SCOPED_TRACE("another process's descriptor, through a copy of it");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "a.bin"), "abc");
        command_request request;
        request.program = "/bin/sh";
        request.without_launcher = true;
        request.arguments = {"sh", "-c", R"(exec >out.img; "$0" a.bin /proc/$$/fd/1; echo " $?")",
                             tested_builder()};
        request.working_directory = scratch.path;
        command_result result = run_command(request);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(path_in(scratch.path, "out.img")), image_of("abc") + " 0\n");
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"a.bin", "out.img"}));
    }
    {
        SCOPED_TRACE("a descriptor open for reading, and one not open");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "a.bin"), "abc");
        write_file(path_in(scratch.path, "read.img"), OLD_CONTENT);
        command_request request;
        request.program = "/bin/sh";
        request.without_launcher = true;
        request.arguments = {
            "sh", "-c", R"("$0" a.bin /dev/fd/5 5<read.img; echo " $?"; "$0" a.bin /dev/fd/9; echo " $?")",
            tested_builder()};
        request.working_directory = scratch.path;
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, "fopen file error 255\nfopen file error 255\n");
        EXPECT_EQ(read_file(path_in(scratch.path, "read.img")), OLD_CONTENT);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"a.bin", "read.img"}));
    }
}

// Written in place, a destination keeps the promises of a replaced one: the
// room is made sure of before its first byte changes.
TEST(destination, a_file_written_in_place_is_left_whole_when_there_is_no_room)
{
    if (commands_on_windows())
        GTEST_SKIP() << "size limits and mounts are Linux's";
    {
        SCOPED_TRACE("a file-size limit below the image");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), pattern_of(2000));
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
        ASSERT_EQ(link(path_in(scratch.path, "out").c_str(), path_in(scratch.path, "other").c_str()), 0);
        command_request request;
        request.program = tested_builder();
        request.arguments = {"image_builder", "in", "out"};
        request.working_directory = scratch.path;
        request.limits = {{RLIMIT_FSIZE, 1000}};
        command_result result = run_command(request);
        EXPECT_EQ(result.standard_output, "file fwrite error\n");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), OLD_CONTENT);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "other", "out"}));
    }
    scratch_directory scratch;
    const std::string folder = path_in(scratch.path, "small");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    mounted_folder small(folder, "tmpfs", "tmpfs", 0, "size=16k");
    if (!small.mounted)
        GTEST_SKIP() << "mounting a tmpfs was refused here: " << std::strerror(errno);
    SCOPED_TRACE("a full disk");
    const std::string old_image = image_of(pattern_of(4000));
    write_file(path_in(folder, "firmware.img"), old_image);
    ASSERT_EQ(link(path_in(folder, "firmware.img").c_str(), path_in(folder, "other.img").c_str()), 0);
    write_file(path_in(folder, "filler"), pattern_of(8192));
    write_file(path_in(scratch.path, "in"), pattern_of(9000));
    command_result result = build(folder, path_in(scratch.path, "in"), "firmware.img");
    EXPECT_EQ(result.standard_output, "file fwrite error\n");
    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(read_file(path_in(folder, "firmware.img")), old_image);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"filler", "firmware.img", "other.img"}));
}

// Runs that write one file in place take turns by its lock; a lock another
// program holds for longer than a run takes (a reader's) refuses the file
// after about three seconds, leaving it as it was, rather than wait for ever.
TEST(destination, a_file_locked_by_another_program_is_refused_in_time)
{
    if (commands_on_windows())
        GTEST_SKIP() << "flock is POSIX's";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    write_file(path_in(scratch.path, "out"), OLD_CONTENT);
    ASSERT_EQ(link(path_in(scratch.path, "out").c_str(), path_in(scratch.path, "other").c_str()), 0);
    int reader = open(path_in(scratch.path, "other").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    auto started = std::chrono::steady_clock::now();
    command_result result = build(scratch.path, "in", "out");
    auto waited = std::chrono::steady_clock::now() - started;
    close(reader);
    EXPECT_EQ(result.standard_output, "fopen file error");
    EXPECT_EQ(result.status, FAILED);
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_EQ(read_file(path_in(scratch.path, "out")), OLD_CONTENT);
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "other", "out"}));
}

// A signal at any step of a run removes the file written aside, and the run
// ends by that signal; written in place, the file is left whole, old or new.
// strace delivers the signal as the command enters each call.
TEST(destination, a_signal_leaves_nothing_beside_the_destination_and_no_torn_image)
{
    if (commands_on_windows())
        GTEST_SKIP() << "signals are POSIX's";
    if (!file_exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace not found: install it to deliver signals at each call";
    const std::string payload = pattern_of(300);
    const std::string old_image = image_of(pattern_of(3000));
    struct signal_case {
        bool linked;
        std::vector<const char*> calls;
    };
    const signal_case cases[] = {
        {false, {"openat", "write", "fchown", "flistxattr", "fchmod", "renameat"}},
        {true, {"flock", "fallocate", "write", "ftruncate", "close"}},
    };
    for (const signal_case& test : cases) {
        for (const char* call : test.calls) {
            for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                SCOPED_TRACE(std::string(test.linked ? "two names, " : "one name, ") + call + ", signal " +
                             std::to_string(signal_number));
                scratch_directory scratch;
                write_file(path_in(scratch.path, "in"), payload);
                write_file(path_in(scratch.path, "out"), old_image);
                if (test.linked) {
                    ASSERT_EQ(
                        link(path_in(scratch.path, "out").c_str(), path_in(scratch.path, "other").c_str()),
                        0);
                }
                command_request request;
                request.program = "/usr/bin/strace";
                request.environment = environment_under_strace();
                request.without_launcher = true;
                // The file written aside is the last file the run creates;
                // the last close is the image's.
                std::string when = std::string(call) == "openat" ? ":when=3+" : "";
                // Some hosts name a call with a suffix: a 32-bit one fchown32
                // and ftruncate64, one with renameat2 alone (riscv64, as its
                // emulator passes it on) that. "?" lets strace pass over a
                // name its host lacks.
                std::string calls = call;
                for (const char* suffix : {"2", "32", "64"}) {
                    calls += ",?";
                    calls += call;
                    calls += suffix;
                }
                std::string injection = "inject=";
                injection += calls;
                injection += ":signal=";
                injection += std::to_string(signal_number);
                injection += when;
                request.arguments = {
                    "strace",         "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e", injection,
                    tested_builder(), "in",  "out"};
                request.working_directory = scratch.path;
                request.limits = {{RLIMIT_CORE, 0}};
                command_result result = run_command(request);
                EXPECT_EQ(result.status, 128 + signal_number);
                const std::set<std::string> names = test.linked ? std::set<std::string>{"in", "other", "out"}
                                                                : std::set<std::string>{"in", "out"};
                EXPECT_EQ(names_in(scratch.path), names);
                std::string left = read_file(path_in(scratch.path, "out"));
                EXPECT_TRUE(left == old_image || left == image_of(payload)) << left.size() << " bytes left";
            }
        }
    }
}

// The file written aside is its owner's alone until the image is in it, and
// its name has a fixed length, so that any name the system takes can be a
// destination.
TEST(destination, the_file_written_aside_is_private_and_any_name_fits)
{
    if (commands_on_windows())
        GTEST_SKIP() << "modes and path limits are POSIX's";
    if (file_exists("/usr/bin/strace")) {
        SCOPED_TRACE("looked at while the run waits to write the image and to give it its mode");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
        ASSERT_EQ(chmod(path_in(scratch.path, "out").c_str(), 0644), 0);
        std::atomic<bool> running{true};
        // The modes seen before the image was in it, and the names.
        std::set<mode_t> modes_seen;
        std::set<std::string> names_seen;
        std::thread watcher([&] {
            while (running)
                for (const std::string& name : names_in(scratch.path)) {
                    struct stat status {};
                    if (name.starts_with(".") && stat(path_in(scratch.path, name).c_str(), &status) == 0) {
                        names_seen.insert(name);
                        if (status.st_size < 19)
                            modes_seen.insert(status.st_mode & 07777);
                    }
                }
        });
        command_request request;
        request.program = "/usr/bin/strace";
        request.environment = environment_under_strace();
        request.without_launcher = true;
        request.arguments = {"strace",
                             "-qq",
                             "-o",
                             "/dev/null",
                             "-e",
                             "trace=write,fchmod",
                             "-e",
                             "inject=write,fchmod:delay_enter=200000",
                             tested_builder(),
                             "in",
                             "out"};
        request.working_directory = scratch.path;
        command_result result = run_command(request);
        running = false;
        watcher.join();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
        EXPECT_EQ(status_of(path_in(scratch.path, "out")).st_mode & 07777, 0644U);
        EXPECT_EQ(modes_seen, (std::set<mode_t>{0600}));
        ASSERT_EQ(names_seen.size(), 1U);
        EXPECT_EQ(names_seen.begin()->size(), 26U) << *names_seen.begin();
    }
    const std::string longest_name(255, 'n');
    {
        SCOPED_TRACE("a name of 255 bytes, new and then replaced");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        for (int run = 0; run < 2; ++run) {
            command_result result = build(scratch.path, "in", longest_name);
            EXPECT_EQ(result.standard_output, "");
            EXPECT_EQ(result.status, 0);
        }
        EXPECT_EQ(read_file(path_in(scratch.path, longest_name)), image_of("abc"));
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", longest_name}));
    }
    {
        SCOPED_TRACE("a path of PATH_MAX - 1 bytes");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        std::string path = scratch.path;
        while (path.size() + 1 + 200 + 1 + 1 < PATH_MAX) {
            path += "/" + std::string(200, 'd');
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        const std::size_t last = PATH_MAX - 1 - path.size() - 1;
        path += "/" + std::string(last, 'f');
        ASSERT_EQ(path.size(), PATH_MAX - 1U);
        for (int run = 0; run < 2; ++run) {
            command_result result = build(scratch.path, "in", path);
            EXPECT_EQ(result.standard_output, "");
            EXPECT_EQ(result.status, 0);
        }
        EXPECT_EQ(read_file(path), image_of("abc"));
    }
    {
        SCOPED_TRACE("a path longer than the system takes");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        std::string path;
        while (path.size() < 5000)
            path += "d/";
        path += "out";
        command_result result = build(scratch.path, "in", path);
        EXPECT_EQ(result.standard_output, "fopen file error");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in"}));
    }
    {
        SCOPED_TRACE("an empty path names nothing");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        command_result result = build(scratch.path, "in", "");
        EXPECT_EQ(result.standard_output, "fopen file error");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in"}));
    }
}

} // namespace
