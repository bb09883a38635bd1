// What the destination gets on the file system the scratch folder is on, for
// the cases that need that file system itself rather than a folder of it: a
// full disk, a reader while the image is replaced, a file in an overlay's
// lower layer. The kernel lab (tests/kernel/run) runs it on each of its file
// systems; on the host, the cases that would fill a disk or mount skip.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const OLD_CONTENT = "an older image that a failed run must leave as it is\n";

// More room than this left on the scratch folder's file system is not a
// disposable one made for the run: the cases that fill it do not.
constexpr unsigned long long MOST_ROOM_FILLED = 512ULL << 20U;

std::string environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool in_disposable_kernel()
{
    return environment_value("IMAGE_TESTS_DISPOSABLE_KERNEL") == "1";
}

std::string file_system_under_test()
{
    return environment_value("IMAGE_TESTS_FILE_SYSTEM");
}

// Takes every block left on the folder's file system into a file "filler",
// so that the next block any file asks for is refused; the row is skipped
// where that file system is not a small one made for the run.
void fill_file_system(const std::string& folder)
{
    const std::string path = path_in(folder, "filler");
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0) << path << ": " << std::strerror(errno);
    struct statvfs room {};
    ASSERT_EQ(fstatvfs(descriptor, &room), 0);
    const unsigned long long left = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
    if (left > MOST_ROOM_FILLED) {
        close(descriptor);
        skip_row("the scratch folder's file system has " + std::to_string(left >> 20U) +
                 " MiB left, more than a file system made for the run");
        return;
    }
    // Most of it at once where the file system reserves room, then the
    // rest written, in ever smaller pieces, each one flushed, since a
    // network file system says it is full only then.
    off_t size = 0;
    constexpr off_t MEBIBYTE = 1 << 20;
    if (left > 2ULL * MEBIBYTE && fallocate(descriptor, 0, 0, static_cast<off_t>(left) - MEBIBYTE) == 0)
        size = static_cast<off_t>(left) - MEBIBYTE;
    const std::string block(MEBIBYTE, 'f');
    for (std::size_t piece :
         {std::size_t{1} << 20U, std::size_t{1} << 16U, std::size_t{1} << 12U, std::size_t{512}}) {
        for (;;) {
            ssize_t written = pwrite(descriptor, block.data(), piece, size);
            if (written <= 0)
                break;
            if (fsync(descriptor) != 0) {
                EXPECT_EQ(ftruncate(descriptor, size), 0)
                    << "the filler's last piece could not be taken back";
                break;
            }
            size += written;
            if (static_cast<std::size_t>(written) < piece)
                break;
        }
    }
    (void)fsync(descriptor);
    close(descriptor);
}

// A removed file's room comes back a moment after the removal: btrfs frees
// it when it commits, which syncfs makes it do, and an NFS server when it
// closes the file it still holds open. A case waits for the room an earlier
// case's filler had, since its own files must be whole before it fills the
// disk.
void wait_for_room(const std::string& folder)
{
    constexpr unsigned long long ROOM_FOR_A_CASE = 1ULL << 20U;
    const struct timespec pause = {0, 100000000L};
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << folder << ": " << std::strerror(errno);
    for (int attempt = 0; attempt < 100; ++attempt) {
        (void)syncfs(descriptor);
        struct statvfs room {};
        if (fstatvfs(descriptor, &room) == 0 &&
            static_cast<unsigned long long>(room.f_bavail) * room.f_frsize >= ROOM_FOR_A_CASE) {
            close(descriptor);
            return;
        }
        (void)nanosleep(&pause, nullptr);
    }
    close(descriptor);
    ADD_FAILURE() << folder << ": less than 1 MiB free after 10 s, with the earlier cases' files removed";
}

// A user and group number that no account here has, found now: another
// user for the rows that need one.
uid_t free_user()
{
    for (uid_t user = 61000; user < 65000; ++user)
        if (getpwuid(user) == nullptr && getgrgid(user) == nullptr)
            return user;
    return 0;
}

// The cases every file system can lay out, with no owner given, link made or
// flag set, so that vfat and exFAT run them too: what the destination is
// left with is the same everywhere. (A lock is waited for in place alone,
// which a file of one name on these file systems is not written.)
TEST(destination_file_system, the_everyday_cases_on_this_file_system)
{
    if (commands_on_windows())
        GTEST_SKIP() << "Linux's file systems, for the Linux commands: the Windows commands' cases are "
                        "destination_windows'";
    const std::string payload = pattern_of(2000);
    const std::string image = image_of(payload);
    std::vector<command_case> cases = {
        {
            .name = "a new file",
            .setup = files({{"in", payload}}),
            .arguments = {"image_builder", "in", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image}},
            .names_left = {{".", {"in", "out"}}},
        },
        {
            .name = "a file replaced",
            .setup = files({{"in", payload}, {"out", OLD_CONTENT}}),
            .arguments = {"image_builder", "in", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image}},
            .names_left = {{".", {"in", "out"}}},
        },
        {
            .name = "a file-size limit below the image: the file stays",
            .setup = files({{"in", payload}, {"out", OLD_CONTENT}}),
            .arguments = {"image_builder", "in", "out"},
            .expected_output = DESTINATION_WRITE,
            .expected_status = FAILED,
            .expected_files = {{"out", OLD_CONTENT}},
            .names_left = {{".", {"in", "out"}}},
            .limits = {{RLIMIT_FSIZE, 1000}},
        },
    };
    {
        const bool as_root = geteuid() == 0;
        const uid_t other = as_root ? free_user() : geteuid();
        ASSERT_NE(other, 0U) << "no free user number found";
        // Root's file and folder, which the other user may read and not
        // write, whatever modes the file system keeps.
        cases.push_back({
            .name = "root's file, as another user: refused, the file stays",
            .setup =
                [payload, as_root](const std::string& directory) {
                    if (!as_root) {
                        skip_row("running the command as another user needs root");
                        return;
                    }
                    files({{"in", payload}, {"out", OLD_CONTENT}})(directory);
                    (void)chmod(directory.c_str(), 0755);
                    (void)chmod(path_in(directory, "in").c_str(), 0644);
                    (void)chmod(path_in(directory, "out").c_str(), 0644);
                },
            .arguments = {COMMAND, "in", "out"},
            .expected_output = DESTINATION_NOT_OPENED,
            .expected_status = FAILED,
            .expected_files = {{"out", OLD_CONTENT}},
            .names_left = {{".", {"in", "out"}}},
            .user = other,
        });
    }
    // The command as any user may run it: the build's folder may be closed
    // to others.
    scratch_directory commands;
    const std::string command = path_in(commands.path, "image_builder");
    (void)chmod(commands.path.c_str(), 0755);
    write_file(command, read_file(tested_builder()));
    ASSERT_EQ(chmod(command.c_str(), 0755), 0);
    for (const command_case& test : cases)
        run_case(test.user ? command : tested_builder(), test);
}

// A full disk: an image that fits in the blocks the old file has is
// written, as a plain write of it is (the oracle's row says so of the file
// system first).
TEST(destination_file_system, a_rebuild_that_fits_is_written_on_a_full_disk)
{
    if (!in_disposable_kernel())
        GTEST_SKIP() << "it fills the scratch folder's file system: only in the disposable kernel "
                        "(tests/kernel/run), which makes a small one for it";
    if (file_system_under_test() == "9p")
        GTEST_SKIP() << "the 9p share is a folder of the host's own disk, which is not filled";
    const std::string payload = pattern_of(12000);
    const std::string image = image_of(payload);
    const std::string old_file = pattern_of(14000);
    // btrfs puts what is written over on new blocks, which a full disk does
    // not have: the manual says the run is refused there, the file as it
    // was.
    const bool copy_on_write = file_system_under_test() == "btrfs";
    const std::vector<command_case> cases = {
        {
            .name = "a plain write over a 14000-byte file, on a full disk",
            .setup =
                [&](const std::string& directory) {
                    wait_for_room(directory);
                    write_file(path_in(directory, "image"), image);
                    write_file(path_in(directory, "out"), old_file);
                    fill_file_system(directory);
                },
            .arguments = {"destination_oracle", "image", "out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image}},
            .names_left = {{".", {"filler", "image", "out"}}},
            .program = DESTINATION_ORACLE_PATH,
        },
        {
            .name = copy_on_write ? "the command over a 14000-byte file, on a full disk: no new blocks for it"
                                  : "the command over a 14000-byte file, on a full disk: written in place",
            .setup =
                [&](const std::string& directory) {
                    wait_for_room(directory);
                    write_file(path_in(directory, "in"), payload);
                    write_file(path_in(directory, "out"), old_file);
                    fill_file_system(directory);
                },
            .arguments = {"image_builder", "in", "out"},
            .expected_output = copy_on_write ? DESTINATION_WRITE : "",
            .expected_status = copy_on_write ? FAILED : 0,
            .expected_files = {{"out", copy_on_write ? old_file : image}},
            .names_left = {{".", {"filler", "in", "out"}}},
            .same_file = {"out"},
        },
        {
            .name = "a 9000-byte image over a 4000-byte one, on a full disk: the old one stays",
            .setup =
                [&](const std::string& directory) {
                    wait_for_room(directory);
                    write_file(path_in(directory, "in"), pattern_of(9000));
                    write_file(path_in(directory, "out"), image_of(pattern_of(4000)));
                    fill_file_system(directory);
                },
            .arguments = {"image_builder", "in", "out"},
            .expected_output = DESTINATION_WRITE,
            .expected_status = FAILED,
            .expected_files = {{"out", image_of(pattern_of(4000))}},
            .names_left = {{".", {"filler", "in", "out"}}},
        },
    };
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

// Whole file contents by a descriptor already open (the name may be given
// to another file meanwhile), or what the read that failed said.
std::string contents_of(int descriptor, int& read_error)
{
    std::string contents;
    char block[4096];
    read_error = 0;
    for (;;) {
        ssize_t count = read(descriptor, block, sizeof block);
        if (count < 0)
            read_error = errno;
        if (count <= 0)
            break;
        contents.append(block, static_cast<std::size_t>(count));
    }
    return contents;
}

// Rebuilt over and over, by runs at once as a parallel build makes them,
// while a reader opens it: each open finds a file, the old image or the new
// one, never none and never part of one.
TEST(destination_file_system, a_reader_finds_the_old_image_or_the_new_one_while_it_is_replaced)
{
    if (commands_on_windows())
        GTEST_SKIP() << "Linux's file systems, for the Linux commands: the Windows commands' cases are "
                        "destination_windows'";
    scratch_directory scratch;
    // The full disk's case before it may still hold its room on NFS.
    wait_for_room(scratch.path);
    const std::string images[] = {image_of(pattern_of(3000)), image_of(pattern_of(9000))};
    write_file(path_in(scratch.path, "in0"), pattern_of(3000));
    write_file(path_in(scratch.path, "in1"), pattern_of(9000));
    const std::string out = path_in(scratch.path, "out");
    write_file(out, images[0]);
    std::atomic<bool> writing{true};
    unsigned missing = 0;
    unsigned opened = 0;
    std::vector<std::string> torn;
    std::thread reader([&] {
        while (writing) {
            int descriptor = open(out.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) {
                missing += errno == ENOENT ? 1 : 0;
                continue;
            }
            ++opened;
            int read_error = 0;
            std::string seen = contents_of(descriptor, read_error);
            close(descriptor);
            if (read_error != 0)
                torn.push_back(std::string("a read failed: ") + std::strerror(read_error));
            else if (seen != images[0] && seen != images[1])
                torn.push_back(std::to_string(seen.size()) + " bytes");
        }
    });
    constexpr int WRITERS = 4;
    constexpr int RUNS_EACH = 10;
    std::vector<std::vector<int>> statuses(WRITERS);
    std::vector<std::thread> writers;
    writers.reserve(WRITERS);
    for (int writer = 0; writer < WRITERS; ++writer)
        writers.emplace_back([&, writer] {
            for (int run = 0; run < RUNS_EACH; ++run) {
                command_request request;
                request.program = tested_builder();
                request.arguments = {"image_builder", "in" + std::to_string((writer + run) % 2), "out"};
                request.working_directory = scratch.path;
                statuses[static_cast<std::size_t>(writer)].push_back(run_command(request).status);
            }
        });
    for (std::thread& thread : writers)
        thread.join();
    writing = false;
    reader.join();
    EXPECT_EQ(statuses, std::vector<std::vector<int>>(WRITERS, std::vector<int>(RUNS_EACH, 0)));
    // A FUSE file system's rename is its own process's: a reader may find
    // no file at the name for a moment, as the manual says.
    if (file_system_under_test() != "fuse") {
        EXPECT_EQ(missing, 0U) << "a reader found no file at the name, in " << opened
                               << " opens that found one";
    }
    EXPECT_EQ(torn, std::vector<std::string>{}) << "a reader saw part of an image, or could not read it";
    const std::string left = read_file(out);
    EXPECT_TRUE(left == images[0] || left == images[1]) << "the image left is " << left.size() << " bytes";
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in0", "in1", "out"}));
}

// An overlay of the lower layer "lower" and the upper "upper", both on a
// tmpfs of its own, mounted at "merged"; taken down by its owner.
struct overlay_mount {
    std::string base;
    std::string merged;
    bool mounted = false;
    explicit overlay_mount(const std::string& directory)
        : base(path_in(directory, "base")), merged(path_in(directory, "merged"))
    {
        EXPECT_EQ(mkdir(base.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(merged.c_str(), 0755), 0);
        if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=4m") != 0)
            return;
        for (const char* layer : {"lower", "upper", "work"})
            EXPECT_EQ(mkdir(path_in(base, layer).c_str(), 0755), 0);
    }
    bool mount_layers()
    {
        const std::string options = "lowerdir=" + path_in(base, "lower") +
                                    ",upperdir=" + path_in(base, "upper") +
                                    ",workdir=" + path_in(base, "work");
        mounted = mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0;
        return mounted;
    }
    ~overlay_mount()
    {
        if (mounted)
            (void)umount2(merged.c_str(), MNT_DETACH);
        (void)umount2(base.c_str(), MNT_DETACH);
    }
    overlay_mount(const overlay_mount&) = delete;
    overlay_mount& operator=(const overlay_mount&) = delete;
};

// A destination that is in an overlay's lower layer, as an image built into
// a container's image is: the lower layer is never written, and the merged
// folder shows what a write in place there would.
TEST(destination_file_system, a_destination_in_an_overlay_s_lower_layer)
{
    if (!in_disposable_kernel())
        GTEST_SKIP() << "it mounts an overlay: only in the disposable kernel (tests/kernel/run)";
    if (file_system_under_test() != "overlay")
        GTEST_SKIP() << "the overlayfs row runs it, on layers of its own";
    const std::string image = image_of(pattern_of(5000));
    struct lower_case {
        const char* name;
        bool second_name;
        const char* destination;
        // The merged folder's names and bytes afterwards, and the lower
        // layer's, which stay.
        std::map<std::string, std::string> merged;
        std::set<std::string> upper;
    };
    const std::vector<lower_case> cases = {
        {"one name: replaced", false, "out", {{"out", image}}, {"in", "out"}},
        // A write in place writes the file both names lead to; overlayfs
        // copies up the name opened alone, and the other keeps the old
        // bytes, as after any program's write there.
        {"two names: the name given has the image, the other the old bytes",
         true,
         "out",
         {{"out", image}, {"other", OLD_CONTENT}},
         {"in", "out"}},
        {"a new name beside it: made in the upper layer",
         false,
         "new",
         {{"new", image}, {"out", OLD_CONTENT}},
         {"in", "new"}},
    };
    for (const lower_case& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory scratch;
        overlay_mount overlay(scratch.path);
        const std::string lower = path_in(overlay.base, "lower");
        write_file(path_in(lower, "out"), OLD_CONTENT);
        if (test.second_name) {
            ASSERT_EQ(link(path_in(lower, "out").c_str(), path_in(lower, "other").c_str()), 0);
        }
        ASSERT_TRUE(overlay.mount_layers()) << "overlay: " << std::strerror(errno);
        write_file(path_in(overlay.merged, "in"), pattern_of(5000));
        command_request request;
        request.program = tested_builder();
        request.arguments = {"image_builder", "in", test.destination};
        request.working_directory = overlay.merged;
        command_result result = run_command(request);
        EXPECT_EQ(result.status, 0) << described(result);
        std::set<std::string> merged_names = {"in"};
        for (const auto& [name, bytes] : test.merged) {
            EXPECT_EQ(read_file(path_in(overlay.merged, name)), bytes) << name;
            merged_names.insert(name);
        }
        EXPECT_EQ(names_in(overlay.merged), merged_names);
        EXPECT_EQ(read_file(path_in(lower, "out")), OLD_CONTENT) << "the lower layer was written";
        EXPECT_EQ(names_in(path_in(overlay.base, "upper")), test.upper);
    }
}

} // namespace
