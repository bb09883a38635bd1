// How image_builder leaves its destination: the system's open decides
// whether it may be changed; a new file appears whole or not at all; a file
// named directly is replaced only where the new one matches it, and every
// other destination (links, devices, descriptors, other users' files, set-ID
// files) is written in place, as the kernel leaves a file so written.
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
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <sched.h>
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

// The users the runs are made as, beside root (a runner, another user, and a
// group both may share), and the owner root gives a file: numbers no account
// here has.
const free_identities& identities()
{
    return identities_free_here();
}

const std::vector<std::string> IN_TO_OUT = {"image_builder", "in", "out"};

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

void give(const std::string& path, uid_t owner, gid_t group, mode_t mode)
{
    EXPECT_EQ(lchown(path.c_str(), owner, group), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void make_folder(const std::string& path, mode_t mode)
{
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The program's mounts made in a mount namespace of its own, which goes with
// its last process, however the program ends: why it could not be made, or
// nothing.
const std::string& private_mounts_refused()
{
    static const std::string refusal = [] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        return std::string();
    }();
    return refusal;
}

void clear_flag(const std::string& path, int flag);

// A file system mounted over a path of the scratch folder until the undo
// list goes; false, with the row skipped, where it cannot be.
bool mount_for(undo_list& undo, const std::string& where, const char* source, const char* type,
               unsigned long flags, const char* options)
{
    if (!in_disposable_kernel()) {
        skip_row(DISPOSABLE_KERNEL_ONLY);
        return false;
    }
    if (!private_mounts_refused().empty()) {
        skip_row(private_mounts_refused());
        return false;
    }
    if (mount(source, where.c_str(), type, flags, options) != 0) {
        skip_row(std::string("mounting was refused here: ") + std::strerror(errno));
        return false;
    }
    undo.add([where] { EXPECT_EQ(umount2(where.c_str(), MNT_DETACH), 0) << where; });
    return true;
}

// Sets a file flag (FS_IMMUTABLE_FL, FS_APPEND_FL) until the undo list goes;
// false, with the row skipped, where the file system keeps none (tmpfs may
// not) or refuses it.
bool set_flag(undo_list& undo, const std::string& path, int flag)
{
    if (!in_disposable_kernel()) {
        skip_row(DISPOSABLE_KERNEL_ONLY);
        return false;
    }
    int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    bool set = descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= flag, ioctl(descriptor, FS_IOC_SETFLAGS, &flags)) == 0;
    if (!set)
        skip_row(std::string("file flags were refused here: ") + std::strerror(errno));
    if (descriptor >= 0)
        close(descriptor);
    if (set)
        undo.add([path, flag] { clear_flag(path, flag); });
    return set;
}

void clear_flag(const std::string& path, int flag)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~flag;
        EXPECT_EQ(ioctl(descriptor, FS_IOC_SETFLAGS, &flags), 0) << path;
    }
    if (descriptor >= 0)
        close(descriptor);
}

// Other users are Linux's: the tests that need them are left out for
// Windows programs, which run under wine as one user.
#define SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS()                                                               \
    if (!commands_on_windows()) {                                                                            \
    } else                                                                                                   \
        GTEST_SKIP() << "other users are played with Linux's setuid"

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

// A folder "shared" of the shared group in the scratch folder, holding the
// source "in", which the runner reads whatever umask the tests run under.
void lay_out_shared_folder(const std::string& directory, mode_t mode)
{
    EXPECT_EQ(chmod(directory.c_str(), 0755), 0);
    std::string folder = path_in(directory, "shared");
    make_folder(folder, mode);
    give(folder, 0, identities().shared_group, mode);
    write_file(path_in(folder, "in"), "abc");
    EXPECT_EQ(chmod(path_in(folder, "in").c_str(), 0644), 0);
}

// The row run as the runner, in the shared group, with the umask 022.
command_case as_runner(command_case row)
{
    row.user = identities().runner;
    row.groups = {identities().shared_group};
    if (!row.umask)
        row.umask = 022;
    // A user who is not root looks up its groups: within a small stack.
    row.limits.emplace_back(RLIMIT_STACK, 128 * 1024);
    row.limits.emplace_back(RLIMIT_CORE, 0);
    return row;
}

std::string strace_program()
{
    return STRACE_PROGRAM;
}

// The row's command run under strace with these options.
command_case traced(command_case row, const std::vector<std::string>& options)
{
    std::vector<std::string> arguments = {"strace", "-qq"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(COMMAND);
    arguments.insert(arguments.end(), row.arguments.begin() + 1, row.arguments.end());
    row.arguments = arguments;
    row.program = strace_program();
    row.environment = environment_under_strace();
    row.limits.emplace_back(RLIMIT_CORE, 0);
    return row;
}

// Waits while the command runs for a line of its trace that starts with the
// call, which strace writes as the call is entered; false where the run
// ended first.
bool wait_for_call(const std::string& log, const std::string& call, const std::atomic<bool>& running)
{
    while (running) {
        if (file_exists(log) && read_file(log).find(call + "(") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Which openat of a run that makes a new file, counted from 1, opens the
// file without a name (O_TMPFILE), so that strace can fail that one alone
// with EOPNOTSUPP, as a file system without such files answers; nullopt
// where the run opens none such. The run is traced in a folder like the
// row's: with the destination there or not.
std::optional<unsigned> unnamed_file_open(bool destination_there)
{
    scratch_directory scratch;
    scratch_directory logs;
    write_file(path_in(scratch.path, "in"), "abc");
    if (destination_there)
        write_file(path_in(scratch.path, "out"), OLD_CONTENT);
    const std::string log = trace_log(logs, "openat");
    command_request request;
    request.program = strace_program();
    request.environment = environment_under_strace();
    request.without_launcher = true;
    request.arguments = {"strace", "-qq", "-o", log, "-e", "trace=openat", tested_builder(), "in", "out"};
    request.working_directory = scratch.path;
    if (run_command(request).status != 0 || !file_exists(log))
        return std::nullopt;
    std::string lines = read_file(log);
    unsigned index = 0;
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        std::string line = lines.substr(start, end - start);
        start = end == std::string::npos ? lines.size() : end + 1;
        if (!line.starts_with("openat("))
            continue;
        ++index;
        if (line.find("O_TMPFILE") != std::string::npos)
            return index;
    }
    return std::nullopt;
}

// Why the rows without unnamed files are left out where the command opens
// none in the first place.
const char* const NO_UNNAMED_FILE_OPENED = "the command opens no unnamed file here";

// The call that names the new file where the run finds nothing there: the
// link of the unnamed file, or the rename of the private one (which falls
// back on a link where the file system refuses a rename that replaces
// nothing).
std::string naming_call()
{
    return unnamed_files_here() ? "linkat" : "renameat2";
}

// The file system the scratch folders are on, as the disposable kernel names
// it (ext4, nfs3, fuse, ...); empty where the tests run on the host's.
std::string file_system_under_test()
{
    const char* name = std::getenv("IMAGE_TESTS_FILE_SYSTEM");
    return name == nullptr ? std::string() : std::string(name);
}

// Whether a lock one program holds keeps out another here: a 9p share
// (qemu's server grants every lock) and a FUSE file system whose own process
// takes the locks for all (bindfs) keep none, as the manual says.
bool locks_exclude_here()
{
    const std::string file_system = file_system_under_test();
    return file_system != "9p" && file_system != "fuse";
}

// The name an NFS or FUSE client gives a file that is open while its name is
// removed or renamed over (".nfs..." and ".fuse_hidden..."), which it keeps
// until the last descriptor on it is closed.
bool kept_open_by_the_client(const std::string& name)
{
    const std::string file_system = file_system_under_test();
    return ((file_system == "nfs3" || file_system == "nfs4") && name.starts_with(".nfs")) ||
           (file_system == "fuse" && name.starts_with(".fuse_hidden"));
}

// A run that writes one name while other runs replace it, and says
// "fopen file error", changing nothing, where the file system may answer an
// open of the name with no file while a rename replaces it, as it answers
// any open that creates nothing: a FUSE file system that reaches files by their paths (bindfs,
// over libfuse's high-level interface) has no path for the file a lookup
// found once that file has been renamed over.
bool refused_at_a_rename_here(const command_result& result)
{
    return file_system_under_test() == "fuse" && result.status == FAILED &&
           result.standard_output == DESTINATION_NOT_OPENED && result.standard_error.empty();
}

// The names in a folder but those an NFS or FUSE client keeps for a file
// the run held open, which it removes once the run has ended, a moment
// after.
std::set<std::string> names_left_by_the_run(const std::string& directory)
{
    std::set<std::string> names = names_in(directory);
    std::erase_if(names, kept_open_by_the_client);
    return names;
}

// The strace option that fails that openat as a file system without
// unnamed files does.
std::string without_unnamed_files(unsigned open_index)
{
    return "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(open_index);
}

// The tests that need any of them, by name; the others run on any host.
const std::map<std::string, unsigned>& requirements()
{
    static const std::map<std::string, unsigned> table = {
        {"another_owner_s_file_replaced_by_root_keeps_its_owner_group_and_mode", NEEDS_ROOT | NEEDS_MODES},
        {"a_file_mounted_over_the_destination_is_written_in_place", NEEDS_DISPOSABLE_KERNEL},
        {"set_id_and_capability_files_are_left_as_the_kernel_leaves_them", NEEDS_ROOT | NEEDS_MODES},
        {"only_what_the_user_may_write_is_changed", NEEDS_ROOT | NEEDS_MODES},
        {"a_full_disk_leaves_the_destination_as_it_was", NEEDS_DISPOSABLE_KERNEL},
        {"an_immutable_or_append_only_file_is_refused", NEEDS_DISPOSABLE_KERNEL},
        {"an_append_only_folder_gets_nothing_beside_the_destination",
         NEEDS_ROOT | NEEDS_DISPOSABLE_KERNEL | NEEDS_STRACE | NEEDS_MODES},
        {"a_file_locked_by_another_program_is_refused_in_time", NEEDS_LINKS},
        {"a_signal_leaves_nothing_beside_the_destination_and_no_torn_image", NEEDS_STRACE},
        {"a_signal_leaves_another_owner_s_file_whole", NEEDS_ROOT | NEEDS_STRACE | NEEDS_MODES},
        {"the_file_beside_the_destination_is_private", NEEDS_STRACE},
        {"names_made_in_a_shared_folder_beforehand_do_not_stop_a_run", NEEDS_ROOT | NEEDS_MODES},
        {"no_link_is_read", NEEDS_STRACE | NEEDS_LINKS},
        {"a_file_made_meanwhile_is_not_renamed_over", NEEDS_ROOT | NEEDS_STRACE | NEEDS_MODES},
        {"the_system_s_open_decides_as_for_a_plain_open", NEEDS_ROOT | NEEDS_MODES},
        {"file_flags_and_a_read_only_mount_decide_as_for_a_plain_open",
         NEEDS_ROOT | NEEDS_DISPOSABLE_KERNEL | NEEDS_MODES},
        {"a_link_planted_meanwhile_is_not_followed", NEEDS_ROOT | NEEDS_STRACE | NEEDS_MODES | NEEDS_LINKS},
    };
    return table;
}

// A test this host cannot run is skipped with its reason; one that left rows
// out ends skipped, naming them, once the others have run.
class destination : public destination_needs_test {
  protected:
    destination() : destination_needs_test(requirements()) {}
};

TEST_F(destination, a_new_file_is_made_whole_with_the_default_permissions)
{
    // On Windows a new file takes its folder's permissions; the path given
    // whole, with a drive and backslashes, is Windows' too.
    const command_case whole_path = {
        .name = "a destination given by its whole path",
        .setup = files({{"in", "abc"}, {"out", OLD_CONTENT}}),
        .arguments = {"image_builder", "in", DIRECTORY + "/out"},
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"out", image_of("abc")}},
        .names_left = {{".", {"in", "out"}}},
    };
    run_case(tested_builder(), whole_path);
    if (commands_on_windows())
        GTEST_SKIP() << "the umask, modes and path limits are POSIX's: the whole path alone was tried";
    std::vector<command_case> cases;
    const mode_t masks[] = {022, 077, 002};
    std::transform(std::begin(masks), std::end(masks), std::back_inserter(cases), [](mode_t mask) {
        return command_case{
            .name = "a new file under a umask",
            .setup = files({{"in", "abc"}}),
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of("abc")}},
            .names_left = {{".", {"in", "out"}}},
            // vfat and exFAT give every file the mount's mode.
            .expected_modes = {{"out", mode_kept_here(0666 & ~mask)}},
            .umask = mask,
        };
    });
    const std::string longest_name(255, 'n');
    std::string longest_path;
    std::vector<std::string> folders;
    while (longest_path.size() + 200 + 1 + 1 < PATH_MAX) {
        longest_path += std::string(200, 'd');
        folders.push_back(longest_path);
        longest_path += '/';
    }
    longest_path += std::string(PATH_MAX - 1 - longest_path.size(), 'f');
    auto lay_out_folders = [folders](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        for (const std::string& folder : folders)
            EXPECT_EQ(mkdir(path_in(directory, folder).c_str(), 0755), 0);
    };
    std::string too_long;
    while (too_long.size() < 5000)
        too_long += "d/";
    too_long += "out";
    cases.push_back({
        .name = "a name of 255 bytes",
        .setup = files({{"in", "abc"}}),
        .arguments = {"image_builder", "in", longest_name},
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{longest_name, image_of("abc")}},
        .names_left = {{".", {"in", longest_name}}},
    });
    cases.push_back({
        .name = "a name of 255 bytes, replaced",
        .setup = files({{"in", "abc"}, {longest_name, OLD_CONTENT}}),
        .arguments = {"image_builder", "in", longest_name},
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{longest_name, image_of("abc")}},
        .names_left = {{".", {"in", longest_name}}},
        .new_file = {longest_name},
    });
    // The whole path from the scratch folder is longer than a path can be:
    // the file is reached from its folder.
    const std::string last_folder = folders.back();
    const std::string last_name = longest_path.substr(longest_path.rfind('/') + 1);
    auto image_in_last_folder = [last_folder, last_name](const std::string& directory,
                                                         const command_result&) {
        int folder = open(path_in(directory, last_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        int file = openat(folder, last_name.c_str(), O_RDONLY | O_CLOEXEC);
        close(folder);
        ASSERT_GE(file, 0);
        char block[64] = {};
        ssize_t count = read(file, block, sizeof block);
        close(file);
        EXPECT_EQ(std::string(block, count > 0 ? static_cast<std::size_t>(count) : 0), image_of("abc"));
    };
    // A FUSE file system whose process is given whole paths and adds its own
    // folder to them (bindfs) refuses a path this deep, a plain open as well:
    // there the run is refused as that open is, and nothing is made.
    const bool deep_paths_refused = file_system_under_test() == "fuse";
    if (deep_paths_refused)
        row_not_run("a path of PATH_MAX - 1 bytes, replaced",
                    "this FUSE file system makes no file at this depth: the old file cannot be laid out");
    std::vector<bool> existences = {false};
    if (!deep_paths_refused)
        existences.push_back(true);
    std::transform(
        std::begin(existences), std::end(existences), std::back_inserter(cases), [&](bool existed) {
            if (deep_paths_refused)
                return command_case{
                    .name = "a path of PATH_MAX - 1 bytes, refused by the file system as a plain open is",
                    .setup = lay_out_folders,
                    .arguments = {"image_builder", "in", longest_path},
                    .expected_output = DESTINATION_NOT_OPENED,
                    .expected_status = FAILED,
                    .expected_files = {},
                    .names_left = {{last_folder, {}}},
                    .check =
                        [last_folder, last_name](const std::string& directory, const command_result&) {
                            int folder = open(path_in(directory, last_folder).c_str(),
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                            ASSERT_GE(folder, 0);
                            int file =
                                openat(folder, last_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                            EXPECT_LT(file, 0) << "a plain open makes the file here";
                            if (file >= 0) {
                                close(file);
                                (void)unlinkat(folder, last_name.c_str(), 0);
                            }
                            close(folder);
                        },
                };
            return command_case{
                .name = existed ? "a path of PATH_MAX - 1 bytes, replaced" : "a path of PATH_MAX - 1 bytes",
                .setup =
                    [lay_out_folders, last_folder, last_name, existed](const std::string& directory) {
                        lay_out_folders(directory);
                        if (!existed)
                            return;
                        int folder =
                            open(path_in(directory, last_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        int file = openat(folder, last_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                        EXPECT_GE(file, 0);
                        EXPECT_EQ(write(file, OLD_CONTENT, std::strlen(OLD_CONTENT)),
                                  static_cast<ssize_t>(std::strlen(OLD_CONTENT)));
                        close(file);
                        close(folder);
                    },
                .arguments = {"image_builder", "in", longest_path},
                .expected_output = "",
                .expected_status = 0,
                .expected_files = {},
                .names_left = {{last_folder, {last_name}}},
                .check = image_in_last_folder,
            };
        });
    // One byte more, in the last name: the folder can still be reached, but
    // the path is longer than a plain open takes, whether the name is free
    // or names a file.
    const std::string one_too_many = longest_path + "f";
    const std::string one_too_many_name = last_name + "f";
    // Where the file system makes no file this deep, there is none to lay
    // out, as above.
    if (deep_paths_refused)
        row_not_run("a path of PATH_MAX bytes, to a file there: refused as a plain open is",
                    "this FUSE file system makes no file at this depth: the old file cannot be laid out");
    std::transform(
        std::begin(existences), std::end(existences), std::back_inserter(cases), [&](bool existed) {
            return command_case{
                .name = existed ? "a path of PATH_MAX bytes, to a file there: refused as a plain open is"
                                : "a path of PATH_MAX bytes: refused as a plain open is",
                .setup =
                    [lay_out_folders, last_folder, one_too_many_name, existed](const std::string& directory) {
                        lay_out_folders(directory);
                        if (!existed)
                            return;
                        int folder =
                            open(path_in(directory, last_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        int file =
                            openat(folder, one_too_many_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                        EXPECT_GE(file, 0);
                        EXPECT_EQ(write(file, OLD_CONTENT, std::strlen(OLD_CONTENT)),
                                  static_cast<ssize_t>(std::strlen(OLD_CONTENT)));
                        close(file);
                        close(folder);
                    },
                .arguments = {"image_builder", "in", one_too_many},
                .expected_output = DESTINATION_NOT_OPENED,
                .expected_status = FAILED,
                .expected_files = {},
                .names_left = {{last_folder, existed ? std::set<std::string>{one_too_many_name}
                                                     : std::set<std::string>{}}},
                .check =
                    [last_folder, one_too_many_name, existed](const std::string& directory,
                                                              const command_result&) {
                        if (!existed)
                            return;
                        int folder =
                            open(path_in(directory, last_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        int file = openat(folder, one_too_many_name.c_str(), O_RDONLY | O_CLOEXEC);
                        close(folder);
                        ASSERT_GE(file, 0);
                        char block[128] = {};
                        ssize_t count = read(file, block, sizeof block);
                        close(file);
                        EXPECT_EQ(std::string(block, count > 0 ? static_cast<std::size_t>(count) : 0),
                                  OLD_CONTENT);
                    },
            };
        });
    cases.push_back({
        .name = "a path longer than the system takes",
        .setup = files({{"in", "abc"}}),
        .arguments = {"image_builder", "in", too_long},
        .expected_output = DESTINATION_NOT_OPENED,
        .expected_status = FAILED,
        .expected_files = {},
        .names_left = {{".", {"in"}}},
    });
    cases.push_back({
        .name = "an empty path names nothing",
        .setup = files({{"in", "abc"}}),
        .arguments = {"image_builder", "in", ""},
        .expected_output = DESTINATION_NOT_OPENED,
        .expected_status = FAILED,
        .expected_files = {},
        .names_left = {{".", {"in"}}},
    });
    cases.push_back({
        .name = "a folder that is not there",
        .setup = files({{"in", "abc"}}),
        .arguments = {"image_builder", "in", "missing/out"},
        .expected_output = DESTINATION_NOT_OPENED,
        .expected_status = FAILED,
        .expected_files = {},
        .names_left = {{".", {"in"}}},
    });
    cases.push_back({
        .name = "a path that ends in a slash",
        .setup = files({{"in", "abc"}}),
        .arguments = {"image_builder", "in", "out/"},
        .expected_output = DESTINATION_NOT_OPENED,
        .expected_status = FAILED,
        .expected_files = {},
        .names_left = {{".", {"in"}}},
    });
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

// Replaced only where the path names the file itself, of one name, and the
// new file ends up with all the old one had; in place otherwise, with the
// link, the device or the other names left as they were.
TEST_F(destination, a_file_is_replaced_only_where_it_is_named_directly)
{
    if (commands_on_windows())
        GTEST_SKIP() << "links, devices, FIFOs and mounts are Linux's";
    std::string received;
    const std::string payload = "abc";
    std::vector<command_case> cases = {
        {
            .name = "a plain file of one name",
            .setup = files({{"in", payload}, {"out", OLD_CONTENT}}),
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of(payload)}},
            .names_left = {{".", {"in", "out"}}},
            .new_file = {"out"},
        },
        {
            .name = "a symbolic link: the file it points to is written in place",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    make_folder(path_in(directory, "images"), 0755);
                    write_file(path_in(directory, "images/real.img"), OLD_CONTENT);
                    EXPECT_EQ(symlink("images/real.img", path_in(directory, "link").c_str()), 0);
                },
            .arguments = {"image_builder", "in", "link"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"images/real.img", image_of(payload)}},
            .names_left = {{".", {"images", "in", "link"}}, {"images", {"real.img"}}},
            .same_file = {"images/real.img"},
            .check =
                [](const std::string& directory, const command_result&) {
                    EXPECT_TRUE(S_ISLNK(status_of(path_in(directory, "link"), false).st_mode));
                },
        },
        {
            .name = "a symbolic link to a file not there yet: the open through the link makes it",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    EXPECT_EQ(symlink("real.img", path_in(directory, "link").c_str()), 0);
                },
            .arguments = {"image_builder", "in", "link"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"real.img", image_of(payload)}},
            .names_left = {{".", {"in", "link", "real.img"}}},
            .expected_modes = {{"real.img", 0644}},
            .umask = 022,
            .check =
                [](const std::string& directory, const command_result&) {
                    EXPECT_TRUE(S_ISLNK(status_of(path_in(directory, "link"), false).st_mode));
                },
        },
        {
            .name = "a file with two names: both get the image",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "out"), OLD_CONTENT);
                    EXPECT_EQ(link(path_in(directory, "out").c_str(), path_in(directory, "other").c_str()),
                              0);
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of(payload)}, {"other", image_of(payload)}},
            .names_left = {{".", {"in", "other", "out"}}},
            .same_file = {"out", "other"},
        },
        // Where names cannot be given without replacing but by a second
        // name, another run's image has its temporary name beside its own
        // for a moment: that is an image of one name, replaced.
        {
            .name = "a second name that is another run's temporary name: the name replaced",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "out"), OLD_CONTENT);
                    EXPECT_EQ(link(path_in(directory, "out").c_str(),
                                   path_in(directory, ".image_builder.0123456789abcdef").c_str()),
                              0);
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of(payload)}, {".image_builder.0123456789abcdef", OLD_CONTENT}},
            .names_left = {{".", {".image_builder.0123456789abcdef", "in", "out"}}},
            .new_file = {"out"},
        },
        {
            .name = "a second name that only starts as a temporary one (a backup's): both get the image",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "out"), OLD_CONTENT);
                    EXPECT_EQ(link(path_in(directory, "out").c_str(),
                                   path_in(directory, ".image_builder.0123456789abcdef~").c_str()),
                              0);
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of(payload)},
                               {".image_builder.0123456789abcdef~", image_of(payload)}},
            .names_left = {{".", {".image_builder.0123456789abcdef~", "in", "out"}}},
            .same_file = {"out", ".image_builder.0123456789abcdef~"},
        },
        {
            .name = "a destination spelt as a temporary name, with a second name: both get the image",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, ".image_builder.0123456789abcdef"), OLD_CONTENT);
                    EXPECT_EQ(link(path_in(directory, ".image_builder.0123456789abcdef").c_str(),
                                   path_in(directory, "backup").c_str()),
                              0);
                },
            .arguments = {"image_builder", "in", ".image_builder.0123456789abcdef"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{".image_builder.0123456789abcdef", image_of(payload)},
                               {"backup", image_of(payload)}},
            .names_left = {{".", {".image_builder.0123456789abcdef", "backup", "in"}}},
            .same_file = {".image_builder.0123456789abcdef", "backup"},
        },
        {
            .name = "/dev/null stays the device",
            .setup = files({{"in", payload}}),
            .arguments = {"image_builder", "in", "/dev/null"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {},
            .names_left = {{".", {"in"}}},
            .check =
                [](const std::string&, const command_result&) {
                    EXPECT_TRUE(S_ISCHR(status_of("/dev/null").st_mode));
                    for (const std::string& name : names_in("/dev"))
                        EXPECT_FALSE(name.starts_with(".image_builder.") || name.starts_with(".null."))
                            << "left in /dev: " << name;
                },
        },
        {
            .name = "a FIFO with a reader gets the image through it",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    EXPECT_EQ(mkfifo(path_in(directory, "fifo").c_str(), 0644), 0);
                },
            .arguments = {"image_builder", "in", "fifo"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {},
            .names_left = {{".", {"fifo", "in"}}},
            .beside =
                [&received](const std::string& directory, const std::atomic<bool>&) {
                    int descriptor = open(path_in(directory, "fifo").c_str(), O_RDONLY | O_CLOEXEC);
                    char block[256];
                    ssize_t count = 0;
                    while (descriptor >= 0 && (count = read(descriptor, block, sizeof block)) > 0)
                        received.append(block, static_cast<std::size_t>(count));
                    close(descriptor);
                },
            .check =
                [&received, payload](const std::string& directory, const command_result&) {
                    EXPECT_EQ(received, image_of(payload));
                    EXPECT_TRUE(S_ISFIFO(status_of(path_in(directory, "fifo")).st_mode));
                },
        },
    };
    // The rows a file system without links and FIFOs (vfat, exFAT) cannot
    // lay out.
    const std::set<std::string> laying_out_links = {
        "a symbolic link: the file it points to is written in place",
        "a symbolic link to a file not there yet: the open through the link makes it",
        "a file with two names: both get the image",
        "a second name that is another run's temporary name: the name replaced",
        "a second name that only starts as a temporary one (a backup's): both get the image",
        "a destination spelt as a temporary name, with a second name: both get the image",
        "a FIFO with a reader gets the image through it"};
    for (const command_case& test : cases) {
        if (!links_refused_here().empty() && laying_out_links.contains(test.name)) {
            row_not_run(test.name, links_refused_here());
            continue;
        }
        received.clear();
        run_case(tested_builder(), test);
    }
}

// A mount over the name is another file there: written in place, the mount
// left as it was.
TEST_F(destination, a_file_mounted_over_the_destination_is_written_in_place)
{
    if (commands_on_windows())
        GTEST_SKIP() << "mounts are Linux's";
    const command_case row = {
        .name = "a file mounted over the destination: the mounted file is written in place",
        .setup =
            [](const std::string& directory) {
                write_file(path_in(directory, "in"), "abc");
                write_file(path_in(directory, "mounted"), OLD_CONTENT);
                write_file(path_in(directory, "out"), "");
                (void)mount_for(row_undo(), path_in(directory, "out"), path_in(directory, "mounted").c_str(),
                                nullptr, MS_BIND, nullptr);
            },
        .arguments = IN_TO_OUT,
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"mounted", image_of("abc")}},
        .names_left = {{".", {"in", "mounted", "out"}}},
        .same_file = {"mounted"},
    };
    run_case(tested_builder(), row);
}

// Root may give the new file all the old one has: it replaces it.
TEST_F(destination, another_owner_s_file_replaced_by_root_keeps_its_owner_group_and_mode)
{
    if (commands_on_windows())
        GTEST_SKIP() << "owners are POSIX's";
    const uid_t owner = identities().owner;
    const gid_t group = identities().owner_group;
    const command_case row = {
        .name = "another owner's file, replaced by root: owner, group and mode kept",
        .setup =
            [owner, group](const std::string& directory) {
                write_file(path_in(directory, "in"), "abc");
                write_file(path_in(directory, "out"), OLD_CONTENT);
                give(path_in(directory, "out"), owner, group, 0640);
            },
        .arguments = IN_TO_OUT,
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"out", image_of("abc")}},
        .names_left = {{".", {"in", "out"}}},
        .expected_modes = {{"out", 0640}},
        .expected_owners = {{"out", {owner, group}}},
        .new_file = {"out"},
    };
    run_case(tested_builder(), row);
}

// A file capability, security.capability as the kernel stores it (revision
// 2): cap_net_raw in the effective and permitted sets.
std::string net_raw_capability()
{
    constexpr std::uint32_t REVISION_2_EFFECTIVE = 0x02000001;
    constexpr std::uint32_t NET_RAW = 1U << 13;
    return word_bytes(REVISION_2_EFFECTIVE) + word_bytes(NET_RAW) + word_bytes(0) + word_bytes(0) +
           word_bytes(0);
}

std::optional<std::string> attribute_of(const std::string& path, const char* name)
{
    char value[256];
    ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

// A file with set-ID bits or a capability is written in place, of one name
// or two, and keeps what the kernel leaves on a write: set-user-ID cleared
// for a writer without CAP_FSETID (its owner), kept for root; set-group-ID
// cleared where the group may execute, kept where it may not; a capability
// dropped on any write. A plain open with O_TRUNC and a write leaves the same.
TEST_F(destination, set_id_and_capability_files_are_left_as_the_kernel_leaves_them)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    struct set_id_case {
        const char* name;
        uid_t writer;
        mode_t mode;
        bool capability;
        mode_t mode_after;
    };
    const set_id_case set_id_cases[] = {
        {"4755, written by its owner", identities().runner, 04755, false, 0755},
        {"2755, written by its owner", identities().runner, 02755, false, 0755},
        {"6764 of the shared group, written by its owner", identities().runner, 06764, false, 02764},
        {"4755, written by root", 0, 04755, false, 04755},
        {"6755, written by root", 0, 06755, false, 06755},
        {"0755 with cap_net_raw+ep, written by root", 0, 0755, true, 0755},
        {"4755 with cap_net_raw+ep, written by root", 0, 04755, true, 04755},
    };
    command_for_others command;
    for (const set_id_case& test : set_id_cases) {
        for (bool two_names : {false, true}) {
            std::string name = std::string(test.name) + (two_names ? ", two names" : ", one name");
            const std::string capability = net_raw_capability();
            command_case row = {
                .name = name.c_str(),
                .setup =
                    [&](const std::string& directory) {
                        lay_out_shared_folder(directory, 0775);
                        const std::string out = path_in(directory, "shared/out");
                        write_file(out, OLD_CONTENT);
                        give(out, test.writer, test.writer == 0 ? 0 : identities().shared_group, test.mode);
                        if (two_names) {
                            EXPECT_EQ(link(out.c_str(), path_in(directory, "shared/other").c_str()), 0);
                        }
                        if (test.capability && setxattr(out.c_str(), "security.capability", capability.data(),
                                                        capability.size(), 0) != 0)
                            skip_row(std::string("a file capability was refused here: ") +
                                     std::strerror(errno));
                    },
                .arguments = {"image_builder", "shared/in", "shared/out"},
                .expected_output = "",
                .expected_status = 0,
                .expected_files = {{"shared/out", image_of("abc")}},
                .names_left = {{"shared", two_names ? std::set<std::string>{"in", "other", "out"}
                                                    : std::set<std::string>{"in", "out"}}},
                .expected_modes = {{"shared/out", test.mode_after}},
                .expected_owners = {{"shared/out",
                                     {test.writer, test.writer == 0 ? 0 : identities().shared_group}}},
                .same_file = {"shared/out"},
                .check =
                    [](const std::string& directory, const command_result&) {
                        EXPECT_EQ(attribute_of(path_in(directory, "shared/out"), "security.capability"),
                                  std::nullopt);
                    },
            };
            run_case(command.path, test.writer == 0 ? row : as_runner(row));
        }
    }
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
    return word_bytes(2) + entry(0x01, 6, NO_ID) + entry(0x02, 6, identities().other_user) +
           entry(0x04, 4, NO_ID) + entry(0x10, 6, NO_ID) + entry(0x20, 4, NO_ID);
}

// Extended attributes and the ACL are compared, not copied: a new file that
// takes what the old one has from the folder stands for it and replaces it;
// one that would lose or gain any is not made, and the old file is written
// in place, keeping them.
TEST_F(destination, attributes_are_compared_not_copied)
{
    if (commands_on_windows())
        GTEST_SKIP() << "extended attributes and ACLs are Linux's";
    const std::string access_list = access_list_bytes();
    auto attributes_refused = [](const char* what) {
        skip_row(std::string(what) + " refused here: " + std::strerror(errno));
    };
    // A 9p share takes an ACL and then shows none: the case cannot be laid
    // out there.
    auto list_set = [access_list, attributes_refused](const std::string& path, const char* name,
                                                      const char* what) {
        if (setxattr(path.c_str(), name, access_list.data(), access_list.size(), 0) != 0)
            attributes_refused(what);
        else if (attribute_of(path, name) != access_list)
            skip_row(std::string(what) + " taken here, and then not shown");
    };
    auto folder_with_default_list = [list_set](const std::string& directory) {
        write_file(path_in(directory, "in"), "abc");
        make_folder(path_in(directory, "images"), 0755);
        list_set(path_in(directory, "images"), "system.posix_acl_default", "a default ACL was");
    };
    // Without unnamed files a new file is made private, and gets 0666 less
    // the umask whatever the folder's default ACL, as the manual says: its
    // access list follows that mode. The old file the replace is tried on is
    // then made by an open, which gives it the default ACL.
    const bool unnamed = unnamed_files_here();
    std::optional<std::string> list_before;
    auto access_list_is = [access_list](const char* name, bool given) {
        return [access_list, name, given](const std::string& directory, const command_result&) {
            EXPECT_EQ(attribute_of(path_in(directory, name), "system.posix_acl_access"),
                      given ? std::optional<std::string>(access_list) : std::nullopt);
        };
    };
    const command_case cases[] = {
        {
            .name = "a user attribute and an ACL of its own: written in place, keeping them",
            .setup =
                [attributes_refused, list_set](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    const std::string out = path_in(directory, "out");
                    write_file(out, OLD_CONTENT);
                    EXPECT_EQ(chmod(out.c_str(), 0644), 0);
                    if (setxattr(out.c_str(), "user.note", "kept", 4, 0) != 0)
                        attributes_refused("extended attributes or ACLs were");
                    else
                        list_set(out, "system.posix_acl_access", "extended attributes or ACLs were");
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of("abc")}},
            .names_left = {{".", {"in", "out"}}},
            // The ACL's mask entry rw- is the group's bits.
            .expected_modes = {{"out", 0664}},
            .same_file = {"out"},
            .check =
                [access_list](const std::string& directory, const command_result&) {
                    EXPECT_EQ(attribute_of(path_in(directory, "out"), "user.note"),
                              std::optional<std::string>("kept"));
                    EXPECT_EQ(attribute_of(path_in(directory, "out"), "system.posix_acl_access"),
                              std::optional<std::string>(access_list));
                },
        },
        {
            .name = "a file without the default ACL of its folder: written in place, taking none",
            .setup =
                [list_set](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    make_folder(path_in(directory, "images"), 0755);
                    write_file(path_in(directory, "images/out"), OLD_CONTENT);
                    EXPECT_EQ(chmod(path_in(directory, "images/out").c_str(), 0644), 0);
                    list_set(path_in(directory, "images"), "system.posix_acl_default", "a default ACL was");
                },
            .arguments = {"image_builder", "in", "images/out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"images/out", image_of("abc")}},
            .names_left = {{"images", {"out"}}},
            .expected_modes = {{"images/out", 0644}},
            .same_file = {"images/out"},
            .check = access_list_is("images/out", false),
        },
        {
            .name = "a file that took the default ACL of its folder: replaced, with the same ACL",
            .setup =
                [folder_with_default_list, unnamed, &list_before](const std::string& directory) {
                    folder_with_default_list(directory);
                    if (unnamed) {
                        EXPECT_EQ(build(directory, "in", "images/out").status, 0);
                    } else {
                        write_file(path_in(directory, "images/out"), OLD_CONTENT);
                    }
                    list_before = attribute_of(path_in(directory, "images/out"), "system.posix_acl_access");
                },
            .arguments = {"image_builder", "in", "images/out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"images/out", image_of("abc")}},
            .names_left = {{"images", {"out"}}},
            // Made by the command, 0666 under the default ACL; by the
            // open without unnamed files, write_file's 0644 under it.
            .expected_modes = {{"images/out", unnamed ? 0664 : 0644}},
            .new_file = {"images/out"},
            .umask = 077,
            .check =
                [unnamed, access_list_is, &list_before](const std::string& directory,
                                                        const command_result& result) {
                    if (unnamed)
                        access_list_is("images/out", true)(directory, result);
                    EXPECT_EQ(attribute_of(path_in(directory, "images/out"), "system.posix_acl_access"),
                              list_before);
                },
        },
        {
            .name = unnamed
                        ? "a new file in that folder: the default ACL, not the umask, as an open would give"
                        : "a new file in that folder, no unnamed files: 0666 less the umask",
            .setup = folder_with_default_list,
            .arguments = {"image_builder", "in", "images/new"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"images/new", image_of("abc")}},
            .names_left = {{"images", {"new"}}},
            // The default ACL's owner rw-, mask rw-, others r--, each masked
            // by 0666; without unnamed files 0666 less the umask.
            .expected_modes = {{"images/new", unnamed ? 0664 : 0600}},
            .umask = 077,
            .check = unnamed ? decltype(command_case::check)(access_list_is("images/new", true)) : nullptr,
        },
    };
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

// A destination in a folder the runner shares, or not, with another user:
// changed only where an open for writing lets the runner, and left with its
// owner, group and mode (a file of another user written in place, since no
// new file can have that owner).
TEST_F(destination, only_what_the_user_may_write_is_changed)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    const uid_t runner = identities().runner;
    const uid_t other_user = identities().other_user;
    const gid_t shared_group = identities().shared_group;
    struct shared_folder_case {
        const char* name;
        mode_t folder_mode;
        // No file when the owner is 0.
        uid_t file_owner;
        gid_t file_group;
        mode_t file_mode;
        const char* expected_output;
        // Written in place, or replaced by a new file.
        bool in_place;
    };
    const shared_folder_case cases[] = {
        {"the runner's own read-only image", 0775, runner, runner, 0444, DESTINATION_NOT_OPENED, true},
        {"another user's 0644 file in a shared folder", 0775, other_user, shared_group, 0644,
         DESTINATION_NOT_OPENED, true},
        {"another user's 0600 file in a shared folder", 0775, other_user, other_user, 0600,
         DESTINATION_NOT_OPENED, true},
        {"another user's 0666 file in a shared folder", 0775, other_user, shared_group, 0666, "", true},
        {"the runner's own file in a shared folder", 0775, runner, runner, 0644, "", false},
        {"the runner's own file of the shared group", 0775, runner, shared_group, 0660, "", false},
        {"the runner's own file in a folder it may not write", 0755, runner, runner, 0640, "", true},
        {"a new file in a folder it may not write", 0755, 0, 0, 0, DESTINATION_NOT_OPENED, true},
        {"a new file in a shared folder", 0775, 0, 0, 0, "", false},
    };
    command_for_others command;
    for (const shared_folder_case& test : cases) {
        bool existed = test.file_owner != 0;
        bool written = *test.expected_output == '\0';
        command_case row = {
            .name = test.name,
            .setup =
                [&test, existed](const std::string& directory) {
                    lay_out_shared_folder(directory, test.folder_mode);
                    if (existed) {
                        write_file(path_in(directory, "shared/out"), OLD_CONTENT);
                        give(path_in(directory, "shared/out"), test.file_owner, test.file_group,
                             test.file_mode);
                    }
                },
            .arguments = {"image_builder", "shared/in", "shared/out"},
            .expected_output = test.expected_output,
            .expected_status = written ? 0 : FAILED,
            .expected_files = {{"shared/out", written   ? std::optional<std::string>(image_of("abc"))
                                              : existed ? std::optional<std::string>(OLD_CONTENT)
                                                        : std::nullopt}},
            .names_left = {{"shared", existed || written ? std::set<std::string>{"in", "out"}
                                                         : std::set<std::string>{"in"}}},
        };
        if (existed) {
            row.expected_modes = {{"shared/out", test.file_mode}};
            row.expected_owners = {{"shared/out", {test.file_owner, test.file_group}}};
            (test.in_place ? row.same_file : row.new_file) = {"shared/out"};
        } else if (written) {
            row.expected_modes = {{"shared/out", 0644}};
            row.expected_owners = {{"shared/out", {runner, runner}}};
        }
        run_case(command.path, as_runner(row));
    }
}

// A failed write leaves a file as it was and makes none: a size limit or a
// full disk shows before the first byte changes, in a file replaced or
// written in place, and a new file is named only once whole.
TEST_F(destination, a_full_disk_leaves_the_destination_as_it_was)
{
    // A full disk is Windows' too, through wine.
    auto full_disk = [](const char* size) {
        return [size](const std::string& directory) {
            make_folder(path_in(directory, "small"), 0755);
            (void)mount_for(row_undo(), path_in(directory, "small"), "tmpfs", "tmpfs", 0, size);
        };
    };
    const std::string binary = pattern_of(8180);
    const std::string old_image = image_of(pattern_of(4000));
    std::vector<command_case> cases = {
        {
            .name = "the same path twice on a full disk: the binary stays",
            .setup =
                [full_disk, binary](const std::string& directory) {
                    full_disk("size=8k")(directory);
                    write_file(path_in(directory, "small/firmware.bin"), binary);
                },
            .arguments = {"image_builder", "small/firmware.bin", "small/firmware.bin"},
            .expected_output = DESTINATION_WRITE,
            .expected_status = FAILED,
            .expected_files = {{"small/firmware.bin", binary}},
            .names_left = {{"small", {"firmware.bin"}}},
        },
        {
            .name = "an existing image on a full disk stays",
            .setup =
                [full_disk, old_image](const std::string& directory) {
                    full_disk("size=8k")(directory);
                    write_file(path_in(directory, "small/firmware.img"), old_image);
                    write_file(path_in(directory, "in"), pattern_of(9000));
                },
            .arguments = {"image_builder", "in", "small/firmware.img"},
            .expected_output = DESTINATION_WRITE,
            .expected_status = FAILED,
            .expected_files = {{"small/firmware.img", old_image}},
            .names_left = {{"small", {"firmware.img"}}},
        },
        {
            // A write that truncates first would fit: the run does not
            // refuse it for want of room for a second copy.
            .name = "a disk with room for one image but not two: written in place",
            .setup =
                [full_disk](const std::string& directory) {
                    full_disk("size=16k")(directory);
                    write_file(path_in(directory, "small/firmware.img"), image_of(pattern_of(9000)));
                    write_file(path_in(directory, "in"), pattern_of(9001));
                },
            .arguments = {"image_builder", "in", "small/firmware.img"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"small/firmware.img", image_of(pattern_of(9001))}},
            .names_left = {{"small", {"firmware.img"}}},
            .same_file = {"small/firmware.img"},
        },
        {
            .name = "a file of two names on a full disk, written in place, stays",
            .setup =
                [full_disk, old_image](const std::string& directory) {
                    full_disk("size=16k")(directory);
                    write_file(path_in(directory, "small/firmware.img"), old_image);
                    EXPECT_EQ(link(path_in(directory, "small/firmware.img").c_str(),
                                   path_in(directory, "small/other.img").c_str()),
                              0);
                    write_file(path_in(directory, "small/filler"), pattern_of(8192));
                    write_file(path_in(directory, "in"), pattern_of(9000));
                },
            .arguments = {"image_builder", "in", "small/firmware.img"},
            .expected_output = DESTINATION_WRITE,
            .expected_status = FAILED,
            .expected_files = {{"small/firmware.img", old_image}},
            .names_left = {{"small", {"filler", "firmware.img", "other.img"}}},
        },
    };
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

// The same under a file-size limit, which shows as the full disk does.
TEST_F(destination, a_file_size_limit_leaves_the_destination_as_it_was)
{
    if (commands_on_windows())
        GTEST_SKIP() << "resource limits are Linux's";
    const std::vector<std::pair<int, rlim_t>> limit = {{RLIMIT_FSIZE, 1000}};
    std::vector<command_case> cases;
    cases.push_back({
        .name = "a file-size limit below the image: an existing file stays",
        .setup = files({{"in", pattern_of(2000)}, {"out", OLD_CONTENT}}),
        .arguments = IN_TO_OUT,
        .expected_output = DESTINATION_WRITE,
        .expected_status = FAILED,
        .expected_files = {{"out", OLD_CONTENT}},
        .names_left = {{".", {"in", "out"}}},
        .limits = limit,
    });
    cases.push_back({
        .name = "a file-size limit below the image: no new file",
        .setup = files({{"in", pattern_of(2000)}}),
        .arguments = IN_TO_OUT,
        .expected_output = DESTINATION_WRITE,
        .expected_status = FAILED,
        .expected_files = {},
        .names_left = {{".", {"in"}}},
        .limits = limit,
    });
    cases.push_back({
        .name = "a file-size limit below the image: a file of two names stays",
        .setup =
            [](const std::string& directory) {
                write_file(path_in(directory, "in"), pattern_of(2000));
                write_file(path_in(directory, "out"), OLD_CONTENT);
                if (!links_refused_here().empty()) {
                    skip_row(links_refused_here());
                    return;
                }
                EXPECT_EQ(link(path_in(directory, "out").c_str(), path_in(directory, "other").c_str()), 0);
            },
        .arguments = IN_TO_OUT,
        .expected_output = DESTINATION_WRITE,
        .expected_status = FAILED,
        .expected_files = {{"out", OLD_CONTENT}},
        .names_left = {{".", {"in", "other", "out"}}},
        .limits = limit,
    });
    cases.push_back({
        .name = "a link to a file not there yet, past a file-size limit: still not there",
        .setup =
            [](const std::string& directory) {
                write_file(path_in(directory, "in"), pattern_of(3000));
                if (!links_refused_here().empty()) {
                    skip_row(links_refused_here());
                    return;
                }
                EXPECT_EQ(symlink("real.img", path_in(directory, "link").c_str()), 0);
            },
        .arguments = {"image_builder", "in", "link"},
        .expected_output = DESTINATION_WRITE,
        .expected_status = FAILED,
        .expected_files = {},
        .names_left = {{".", {"in", "link"}}},
        .limits = limit,
    });
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

// Flags that refuse an open for writing even to root.
TEST_F(destination, an_immutable_or_append_only_file_is_refused)
{
    if (commands_on_windows())
        GTEST_SKIP() << "file flags are Linux's";
    for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        const command_case row = {
            .name = flag == FS_IMMUTABLE_FL ? "immutable" : "append only",
            .setup =
                [flag](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "out"), OLD_CONTENT);
                    (void)set_flag(row_undo(), path_in(directory, "out"), flag);
                },
            .arguments = IN_TO_OUT,
            .expected_output = DESTINATION_NOT_OPENED,
            .expected_status = FAILED,
            .expected_files = {{"out", OLD_CONTENT}},
            .names_left = {{".", {"in", "out"}}},
            .same_file = {"out"},
        };
        run_case(tested_builder(), row);
    }
}

// An append-only folder takes new names but lets none go: nothing is made
// beside the destination there, new or old, whether or not its user may read
// the folder (0333), with or without unnamed files; a new file that cannot
// be finished is not left there.
TEST_F(destination, an_append_only_folder_gets_nothing_beside_the_destination)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    std::optional<unsigned> unnamed_open = unnamed_file_open(false);
    if (!unnamed_open)
        GTEST_SKIP() << NO_UNNAMED_FILE_OPENED;
    command_for_others command;
    auto append_only_folder = [](bool with_file) {
        return [with_file](const std::string& directory) {
            EXPECT_EQ(chmod(directory.c_str(), 0755), 0);
            write_file(path_in(directory, "in"), "abc");
            EXPECT_EQ(chmod(path_in(directory, "in").c_str(), 0644), 0);
            const std::string folder = path_in(directory, "images");
            make_folder(folder, 0333);
            give(folder, identities().runner, identities().runner, 0333);
            if (with_file) {
                write_file(path_in(folder, "out"), OLD_CONTENT);
                give(path_in(folder, "out"), identities().runner, identities().runner, 0644);
            }
            (void)set_flag(row_undo(), folder, FS_APPEND_FL);
        };
    };
    const std::string image = image_of("abc");
    const command_case existing = {
        .name = "the runner's own file",
        .setup = append_only_folder(true),
        .arguments = {"image_builder", "in", "images/out"},
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"images/out", image}},
        .names_left = {{"images", {"out"}}},
        .expected_modes = {{"images/out", 0644}},
        .same_file = {"images/out"},
    };
    const command_case fresh = {
        .name = "a new file",
        .setup = append_only_folder(true),
        .arguments = {"image_builder", "in", "images/new"},
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"images/new", image}},
        .names_left = {{"images", {"new", "out"}}},
        .expected_modes = {{"images/new", 0644}},
    };
    command_case limited = fresh;
    limited.name = "a new file past a file-size limit";
    // Room for the message on standard output, not for the image.
    limited.limits = {{RLIMIT_FSIZE, 18}};
    limited.expected_output = DESTINATION_WRITE;
    limited.expected_status = FAILED;
    limited.expected_files = {{"images/new", std::nullopt}};
    limited.expected_modes = {};
    limited.names_left = {{"images", {"out"}}};
    const std::vector<std::string> no_unnamed_files = {
        "-o", "/dev/null", "-e", "trace=openat", "-e", without_unnamed_files(*unnamed_open)};
    for (const command_case& row : {existing, fresh, limited}) {
        run_case(command.path, row);
        run_case(command.path, as_runner(row));
    }
    // A file written in place opens no unnamed file.
    for (const command_case& row : {fresh, limited}) {
        command_case without = traced(as_runner(row), no_unnamed_files);
        std::string name = std::string(row.name) + ", no unnamed files";
        without.name = name.c_str();
        run_case(command.path, without);
    }
}

// A path that names one of the run's descriptors is written through it, at
// its offset: the caller's file is never renamed over, so what comes next
// lands after it. Another process's descriptor is opened as the kernel
// opens it.
TEST_F(destination, a_descriptor_is_written_through)
{
    if (commands_on_windows())
        GTEST_SKIP() << "descriptor paths are Linux's";
    struct descriptor_case {
        const char* destination;
        int descriptor;
        const char* redirection;
    };
    const descriptor_case descriptor_cases[] = {
        {"/dev/stdout", 1, ">"},       {"/dev/fd/1", 1, ">"},        {"/proc/self/fd/1", 1, ">"},
        {"/dev/stderr", 2, ">"},       {"/dev/fd/5", 5, ">"},        {"/dev/stdout", 1, ">>"},
        {"stdout_link", 1, ">"},       {"link_to_link", 1, ">"},     {"relative_link", 1, ">"},
        {"/dev/fd/./1", 1, ">"},       {"/proc/self/fd//1", 1, ">"}, {"//proc/self/fd/1", 1, ">"},
        {"/proc/self/./fd/1", 1, ">"},
    };
    const std::string both = image_of("abc") + image_of(pattern_of(300)) + "end\n";
    // The links are laid out for every row where the file system keeps
    // links; where it keeps none (vfat, exFAT) the rows through them are
    // not run.
    const bool links_kept = links_refused_here().empty();
    const std::set<std::string> links = {"link_to_link", "relative_link", "stdout_link"};
    std::set<std::string> names = {"a.bin", "b.bin", "both.img"};
    if (links_kept)
        names.insert(links.begin(), links.end());
    auto lay_out = [links_kept](const std::string& directory) {
        write_file(path_in(directory, "a.bin"), "abc");
        write_file(path_in(directory, "b.bin"), pattern_of(300));
        write_file(path_in(directory, "both.img"), "");
        if (!links_kept)
            return;
        EXPECT_EQ(symlink("/dev/stdout", path_in(directory, "stdout_link").c_str()), 0);
        EXPECT_EQ(symlink("stdout_link", path_in(directory, "link_to_link").c_str()), 0);
        std::string to_root;
        for (char character : directory)
            if (character == '/')
                to_root += "../";
        EXPECT_EQ(symlink((to_root + "dev/stdout").c_str(), path_in(directory, "relative_link").c_str()), 0);
    };
    for (const descriptor_case& test : descriptor_cases) {
        const std::string number = std::to_string(test.descriptor);
        std::string redirection = number;
        redirection += test.redirection;
        redirection += "both.img";
        std::string name = test.destination;
        name += " " + redirection;
        if (!links_kept && links.contains(test.destination)) {
            row_not_run(name, links_refused_here());
            continue;
        }
        std::string script = R"({ "$0" a.bin $1 && "$0" b.bin $1 && echo end >&)";
        script += number;
        script += "; } " + redirection;
        const command_case row = {
            .name = name.c_str(),
            .setup = lay_out,
            .arguments = {"sh", "-c", script, COMMAND, test.destination},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"both.img", both}},
            .names_left = {{".", names}},
            .same_file = {"both.img"},
            .program = "/bin/sh",
        };
        run_case(tested_builder(), row);
    }
    const command_case cases[] = {
        {
            .name = "another process's descriptor, the run's own too: written through the run's",
            .setup = files({{"a.bin", "abc"}}),
            .arguments = {"sh", "-c", R"(exec >out.img; "$0" a.bin /proc/$$/fd/1; echo " $?")", COMMAND},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out.img", image_of("abc") + " 0\n"}},
            .names_left = {{".", {"a.bin", "out.img"}}},
            .program = "/bin/sh",
        },
        {
            .name =
                "another process's descriptor alone: opened as the kernel opens it, written from the start",
            .setup = files({{"a.bin", "abc"}, {"out.img", OLD_CONTENT}}),
            // The shell waits, ten seconds at most, for the other process to
            // hold the file.
            .arguments =
                {"sh", "-c",
                 R"(sleep 30 3>>out.img & n=0; until [ /proc/$!/fd/3 -ef out.img ] || [ $n -eq 1000 ]; do n=$((n + 1)); sleep 0.01; done; "$0" a.bin /proc/$!/fd/3; echo " $?"; kill $!)",
                 COMMAND},
            .expected_output = " 0\n",
            .expected_status = 0,
            .expected_files = {{"out.img", image_of("abc")}},
            .names_left = {{".", {"a.bin", "out.img"}}},
            .same_file = {"out.img"},
            .program = "/bin/sh",
        },
        {
            .name = "a descriptor open for reading, and one not open",
            .setup = files({{"a.bin", "abc"}, {"read.img", OLD_CONTENT}}),
            .arguments = {"sh", "-c",
                          R"("$0" a.bin /dev/fd/5 5<read.img; echo " $?"; "$0" a.bin /dev/fd/9; echo " $?")",
                          COMMAND},
            .expected_output = "fopen file error 255\nfopen file error 255\n",
            .expected_status = 0,
            .expected_files = {{"read.img", OLD_CONTENT}},
            .names_left = {{".", {"a.bin", "read.img"}}},
            .program = "/bin/sh",
        },
        {
            .name = "a descriptor open for reading and another for writing on its file: through the writer",
            .setup = files({{"a.bin", "abc"}, {"both.img", OLD_CONTENT}}),
            .arguments = {"sh", "-c",
                          R"("$0" a.bin /dev/fd/5 5<both.img 6>>both.img 7>>both.img; echo " $?")", COMMAND},
            .expected_output = " 0\n",
            .expected_status = 0,
            .expected_files = {{"both.img", OLD_CONTENT + image_of("abc")}},
            .names_left = {{".", {"a.bin", "both.img"}}},
            .same_file = {"both.img"},
            .program = "/bin/sh",
        },
        {
            .name = "a socket as standard output, named /dev/stdout",
            .setup = files({{"a.bin", "abc"}}),
            .arguments = {"image_builder", "a.bin", "/dev/stdout"},
            .expected_output = image_of("abc"),
            .expected_status = 0,
            .expected_files = {},
            .names_left = {{".", {"a.bin"}}},
            .standard_output_is_socket = true,
        },
    };
    for (const command_case& test : cases)
        run_case(tested_builder(), test);
}

// Runs that write one file in place take turns by its locks; a lock of
// either kind that another program holds for longer than a run takes (a
// reader's) refuses the file after about three seconds, leaving it as it
// was, rather than wait for ever.
TEST_F(destination, a_file_locked_by_another_program_is_refused_in_time)
{
    if (commands_on_windows())
        GTEST_SKIP() << "flock and fcntl locks are POSIX's";
    struct lock_case {
        const char* name;
        // Takes the lock on the descriptor, which the test holds.
        std::function<bool(int descriptor)> take;
    };
    auto record_lock = [](int command, short type) {
        return [command, type](int descriptor) {
            struct flock whole_file {};
            whole_file.l_type = type;
            whole_file.l_whence = SEEK_SET;
            return fcntl(descriptor, command, &whole_file) == 0;
        };
    };
    const lock_case locks[] = {
        {"a shared flock", [](int descriptor) { return flock(descriptor, LOCK_SH) == 0; }},
        {"a record read lock of the process", record_lock(F_SETLK, F_RDLCK)},
        {"a record write lock of an open file", record_lock(F_OFD_SETLK, F_WRLCK)},
    };
    // Where no lock keeps another program out, the run writes in place at
    // once.
    const bool locks_exclude = locks_exclude_here();
    for (const lock_case& lock : locks) {
        int holder = -1;
        command_case row = {
            .name = lock.name,
            .setup =
                [&](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "out"), OLD_CONTENT);
                    EXPECT_EQ(link(path_in(directory, "out").c_str(), path_in(directory, "other").c_str()),
                              0);
                    holder = open(path_in(directory, "other").c_str(), O_RDWR | O_CLOEXEC);
                    EXPECT_TRUE(holder >= 0 && lock.take(holder)) << std::strerror(errno);
                },
            .arguments = IN_TO_OUT,
            .expected_output = DESTINATION_NOT_OPENED,
            .expected_status = FAILED,
            .expected_files = {{"out", OLD_CONTENT}},
            .names_left = {{".", {"in", "other", "out"}}},
            .same_file = {"out"},
            .check = [&holder](const std::string&, const command_result&) { close(holder); },
            .at_least_milliseconds = 2000,
            // The bound is about three seconds; slow hosts and emulators add
            // to the run's own start.
            .at_most_milliseconds = 30000,
        };
        if (!locks_exclude) {
            row.expected_output = "";
            row.expected_status = 0;
            row.expected_files = {{"out", image_of("abc")}, {"other", image_of("abc")}};
            row.at_least_milliseconds = 0;
        }
        run_case(tested_builder(), row);
    }
}

struct signal_case {
    const char* name;
    bool existed;
    bool linked;
    // Another owner's file, which root gives the new file.
    bool owned;
    // The openat of the unnamed file that strace fails, or none.
    std::optional<unsigned> no_unnamed_file;
    std::vector<const char*> calls;
    // The destination a link that leads nowhere: the file it leads to
    // is made by the open, and must be whole or not there.
    bool through_link = false;
};

// Each case run with each signal delivered as the command enters each of its
// calls.
void run_signal_cases(const std::vector<signal_case>& cases)
{
    const std::string payload = pattern_of(300);
    const std::string old_image = image_of(pattern_of(3000));
    for (const signal_case& test : cases) {
        for (const char* call : test.calls) {
            for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                const std::string name =
                    std::string(test.name) + ", " + call + ", signal " + std::to_string(signal_number);
                // Some hosts name a call with a suffix: a 32-bit one fchown32
                // and ftruncate64, one with renameat2 alone (riscv64, as its
                // emulator passes it on) that. "?" lets strace pass over a
                // name its host lacks.
                std::string calls = call;
                for (const char* suffix : {"2", "32", "64"})
                    calls += std::string(",?") + call + suffix;
                std::string injection = "inject=" + calls;
                injection += ":signal=" + std::to_string(signal_number);
                // The third openat is the destination's: from there on.
                if (std::string(call) == "openat")
                    injection += ":when=3+";
                std::vector<std::string> options = {"-o", "/dev/null", "-e", "trace=openat," + calls,
                                                    "-e", injection};
                if (test.no_unnamed_file) {
                    options.emplace_back("-e");
                    options.emplace_back(without_unnamed_files(*test.no_unnamed_file));
                }
                // A new file is named or not, whole.
                std::set<std::string> names = {"in", "out"};
                if (test.linked)
                    names.insert("other");
                command_case row = {
                    .name = name.c_str(),
                    .setup =
                        [&](const std::string& directory) {
                            write_file(path_in(directory, "in"), payload);
                            if (test.through_link) {
                                EXPECT_EQ(symlink("made", path_in(directory, "out").c_str()), 0);
                            }
                            if (!test.existed)
                                return;
                            write_file(path_in(directory, "out"), old_image);
                            if (test.owned)
                                give(path_in(directory, "out"), identities().owner, identities().owner_group,
                                     0644);
                            if (test.linked) {
                                EXPECT_EQ(link(path_in(directory, "out").c_str(),
                                               path_in(directory, "other").c_str()),
                                          0);
                            }
                        },
                    .arguments = IN_TO_OUT,
                    .expected_output = "",
                    .expected_status = 128 + signal_number,
                    .expected_files = {},
                    .names_left = {},
                    .check =
                        [&test, &old_image, &payload, names](const std::string& directory,
                                                             const command_result&) {
                            if (test.through_link) {
                                std::set<std::string> left = {"in", "out"};
                                if (file_exists(path_in(directory, "made"))) {
                                    left.insert("made");
                                    EXPECT_EQ(read_file(path_in(directory, "made")), image_of(payload));
                                }
                                EXPECT_EQ(names_in(directory), left);
                                return;
                            }
                            if (!test.existed && !file_exists(path_in(directory, "out"))) {
                                EXPECT_EQ(names_left_by_the_run(directory), std::set<std::string>{"in"});
                                return;
                            }
                            EXPECT_EQ(names_left_by_the_run(directory), names);
                            std::string left = read_file(path_in(directory, "out"));
                            EXPECT_TRUE(left == old_image || left == image_of(payload))
                                << left.size() << " bytes left";
                        },
                };
                row.ended_by_core_signal = signal_number == SIGQUIT;
                // openat is traced for the injection's count alone.
                if (std::string(call) == "openat")
                    options[3] = "trace=" + calls;
                run_case(tested_builder(), traced(row, options));
            }
        }
    }
}

// A signal at any step of a run removes the private name, and the run ends
// by that signal; written in place, the file is left whole, old or new.
// strace delivers the signal as the command enters each call.
TEST_F(destination, a_signal_leaves_nothing_beside_the_destination_and_no_torn_image)
{
    if (commands_on_windows())
        GTEST_SKIP() << "signals are POSIX's";
    std::optional<unsigned> unnamed_open_replacing = unnamed_file_open(true);
    std::optional<unsigned> unnamed_open_creating = unnamed_file_open(false);
    // linkat names an unnamed file: where the file system makes none (vfat,
    // exFAT), the run never calls it.
    std::vector<const char*> replaced_calls = {"openat", "flistxattr", "fchmod", "write", "renameat"};
    std::vector<const char*> new_calls = {"write"};
    if (unnamed_files_here()) {
        replaced_calls.insert(replaced_calls.end() - 1, "linkat");
        new_calls.push_back("linkat");
    } else {
        for (const char* row : {"replaced, linkat", "new, linkat"})
            row_not_run(row, "the scratch folder's file system makes no unnamed file, which linkat names");
    }
    std::vector<signal_case> cases = {
        {"replaced", true, false, false, {}, replaced_calls},
        {"new", false, false, false, {}, new_calls},
    };
    if (links_refused_here().empty()) {
        cases.push_back({"two names",
                         true,
                         true,
                         false,
                         {},
                         {"flock", "fcntl", "fallocate", "write", "ftruncate", "close"}});
        // The file made through the link is as long as its image: nothing
        // is cut, and there is no ftruncate to be signalled at.
        cases.push_back({"through a link that leads nowhere",
                         false,
                         false,
                         false,
                         {},
                         {"flock", "fcntl", "fallocate", "write"},
                         true});
    } else {
        for (const char* row : {"two names", "through a link that leads nowhere"})
            row_not_run(row, links_refused_here());
    }
    if (unnamed_open_replacing)
        cases.push_back({"replaced, no unnamed files",
                         true,
                         false,
                         false,
                         unnamed_open_replacing,
                         {"write", "fchmod", "renameat"}});
    else
        row_not_run("replaced, no unnamed files", NO_UNNAMED_FILE_OPENED);
    if (unnamed_open_creating)
        cases.push_back({"new, no unnamed files",
                         false,
                         false,
                         false,
                         unnamed_open_creating,
                         {"write", "fchmod", "renameat"}});
    else
        row_not_run("new, no unnamed files", NO_UNNAMED_FILE_OPENED);
    run_signal_cases(cases);
}

// The same where root replaces another owner's file, giving the new one its
// owner before it is named.
TEST_F(destination, a_signal_leaves_another_owner_s_file_whole)
{
    if (commands_on_windows())
        GTEST_SKIP() << "signals are POSIX's";
    run_signal_cases({{"replaced, another owner's", true, false, true, {}, {"fchown", "renameat"}}});
}

bool private_name(const std::string& name)
{
    const std::string prefix = ".image_builder.";
    return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// The private file beside the destination: owner-only until the image is
// in it, or, made without a name, named only once whole and given its mode;
// its name hidden, random and of a fixed length.
TEST_F(destination, the_file_beside_the_destination_is_private)
{
    if (commands_on_windows())
        GTEST_SKIP() << "modes are POSIX's";
    struct private_case {
        const char* name;
        bool existed;
        // The openat of the unnamed file that strace fails, or none.
        std::optional<unsigned> no_unnamed_file;
        // The modes seen of a private file not yet whole.
        std::set<mode_t> modes_before_whole;
    };
    // Where the file system has no unnamed files the private file is seen
    // before it is whole; where it keeps no modes (vfat, exFAT), with the
    // mode the mount gives every file.
    const std::set<mode_t> named_private_file = {mode_kept_here(0600)};
    std::vector<private_case> cases = {
        {"replaced", true, std::nullopt, unnamed_files_here() ? std::set<mode_t>{} : named_private_file}};
    if (std::optional<unsigned> index = unnamed_file_open(true))
        // The new file takes the old one's mode only once the image is in it.
        cases.push_back({"replaced, no unnamed files", true, index, named_private_file});
    else
        row_not_run("replaced, no unnamed files", NO_UNNAMED_FILE_OPENED);
    if (std::optional<unsigned> index = unnamed_file_open(false))
        cases.push_back({"new, no unnamed files", false, index, named_private_file});
    else
        row_not_run("new, no unnamed files", NO_UNNAMED_FILE_OPENED);
    for (const private_case& test : cases) {
        std::set<mode_t> modes_seen;
        std::set<std::string> names_seen;
        std::vector<std::string> options = {
            "-o", "/dev/null",
            "-e", "trace=openat,write,fchmod,linkat,renameat,renameat2",
            "-e", "inject=write,fchmod,linkat,renameat,renameat2:delay_enter=200000"};
        if (test.no_unnamed_file) {
            options.emplace_back("-e");
            options.emplace_back(without_unnamed_files(*test.no_unnamed_file));
        }
        command_case row = {
            .name = test.name,
            .setup =
                [&test](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    if (test.existed) {
                        write_file(path_in(directory, "out"), OLD_CONTENT);
                        if (modes_refused_here().empty()) {
                            EXPECT_EQ(chmod(path_in(directory, "out").c_str(), 0644), 0);
                        }
                    }
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"out", image_of("abc")}},
            .names_left = {{".", {"in", "out"}}},
            .expected_modes = {{"out", mode_kept_here(0644)}},
            .umask = 022,
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    while (running)
                        for (const std::string& entry : names_in(directory)) {
                            struct stat status {};
                            if (entry.starts_with(".") && !kept_open_by_the_client(entry) &&
                                stat(path_in(directory, entry).c_str(), &status) == 0) {
                                names_seen.insert(entry);
                                if (status.st_size < 19)
                                    modes_seen.insert(status.st_mode & 07777);
                            }
                        }
                },
            .check =
                [&](const std::string&, const command_result&) {
                    EXPECT_EQ(modes_seen, test.modes_before_whole);
                    ASSERT_EQ(names_seen.size(), 1U);
                    EXPECT_TRUE(private_name(*names_seen.begin())) << *names_seen.begin();
                },
        };
        run_case(tested_builder(), traced(row, options));
    }
}

// Another user who makes names in a shared folder cannot make a run there
// refuse a destination that a plain open writes: the private names are
// random.
TEST_F(destination, names_made_in_a_shared_folder_beforehand_do_not_stop_a_run)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    command_for_others command;
    auto squatted = [](bool existed) {
        return [existed](const std::string& directory) {
            lay_out_shared_folder(directory, 01777);
            for (unsigned number = 0; number < 256; ++number) {
                char name[64];
                (void)std::snprintf(name, sizeof name, "shared/.image_builder.%016x", number);
                write_file(path_in(directory, name), "");
                give(path_in(directory, name), identities().other_user, identities().other_user, 0600);
            }
            if (existed) {
                write_file(path_in(directory, "shared/out"), OLD_CONTENT);
                give(path_in(directory, "shared/out"), identities().runner, identities().runner, 0644);
            }
        };
    };
    std::set<std::string> names = {"in", "out"};
    for (unsigned number = 0; number < 256; ++number) {
        char name[64];
        (void)std::snprintf(name, sizeof name, ".image_builder.%016x", number);
        names.insert(name);
    }
    auto in_squatted_folder = [&squatted, &names](bool existed) {
        return as_runner({
            .name = existed ? "the runner's own file replaced" : "a new file",
            .setup = squatted(existed),
            .arguments = {"image_builder", "shared/in", "shared/out"},
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"shared/out", image_of("abc")}},
            .names_left = {{"shared", names}},
            .expected_modes = {{"shared/out", 0644}},
            .expected_owners = {{"shared/out", {identities().runner, identities().runner}}},
        });
    };
    std::vector<command_case> cases;
    const bool existences[] = {true, false};
    std::transform(std::begin(existences), std::end(existences), std::back_inserter(cases),
                   in_squatted_folder);
    for (bool existed : {true, false}) {
        const char* name =
            existed ? "the runner's own file replaced, no unnamed files" : "a new file, no unnamed files";
        if (strace_program().empty()) {
            row_not_run(name, "strace not found: install it to fail the open of the unnamed file");
        } else if (std::optional<unsigned> index = unnamed_file_open(existed)) {
            command_case without = traced(cases[existed ? 0 : 1], {"-o", "/dev/null", "-e", "trace=openat",
                                                                   "-e", without_unnamed_files(*index)});
            without.name = name;
            cases.push_back(without);
        } else {
            row_not_run(name, NO_UNNAMED_FILE_OPENED);
        }
    }
    for (const command_case& test : cases)
        run_case(command.path, test);
}

// The run reads no link: the kernel follows them. strace counts the calls
// that read one, against a run that meets none (a launcher or an emulator
// may read some of its own).
TEST_F(destination, no_link_is_read)
{
    if (commands_on_windows())
        GTEST_SKIP() << "links are followed on Linux alone";
    scratch_directory logs;
    const std::string log = trace_log(logs, "readlink");
    const std::vector<std::string> options = {"-f", "-o", log, "-e", "trace=readlink,readlinkat"};
    auto calls_logged = [&log]() {
        std::string lines = file_exists(log) ? read_file(log) : "";
        std::size_t count = 0;
        for (std::size_t at = lines.find("readlink"); at != std::string::npos;
             at = lines.find("readlink", at + 1))
            ++count;
        return count;
    };
    std::size_t plain_calls = 0;
    const command_case plain = {
        .name = "a plain new file",
        .setup = files({{"in", "abc"}}),
        .arguments = IN_TO_OUT,
        .expected_output = "",
        .expected_status = 0,
        .expected_files = {{"out", image_of("abc")}},
        .check = [&](const std::string&, const command_result&) { plain_calls = calls_logged(); },
    };
    run_case(tested_builder(), traced(plain, options));
    auto no_more_calls = [&](const std::string&, const command_result&) {
        EXPECT_EQ(calls_logged(), plain_calls) << read_file(log);
    };
    const command_case cases[] = {
        {
            .name = "a link to a file",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    write_file(path_in(directory, "real.img"), OLD_CONTENT);
                    EXPECT_EQ(symlink("real.img", path_in(directory, "out").c_str()), 0);
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"real.img", image_of("abc")}},
            .check = no_more_calls,
        },
        {
            .name = "a link to nothing yet",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    EXPECT_EQ(symlink("real.img", path_in(directory, "out").c_str()), 0);
                },
            .arguments = IN_TO_OUT,
            .expected_output = "",
            .expected_status = 0,
            .expected_files = {{"real.img", image_of("abc")}},
            .check = no_more_calls,
        },
        {
            .name = "a link to /dev/stdout",
            .setup =
                [](const std::string& directory) {
                    write_file(path_in(directory, "in"), "abc");
                    EXPECT_EQ(symlink("/dev/stdout", path_in(directory, "out").c_str()), 0);
                },
            .arguments = IN_TO_OUT,
            .expected_output = image_of("abc"),
            .expected_status = 0,
            .expected_files = {},
            .check = no_more_calls,
        },
    };
    for (const command_case& test : cases)
        run_case(tested_builder(), traced(test, options));
}

// A file made at the name after the run found nothing there, before the new
// file is named, is not replaced unseen: it is looked at again and gets
// what such a file gets. So also without unnamed files, where the file
// system refuses a rename that replaces nothing (EINVAL, as NFS and many
// FUSE file systems answer RENAME_NOREPLACE) or the call itself (ENOSYS, as
// old kernels and some sandboxes do). strace holds the naming back, and
// gives that answer, while a thread makes the file once the call shows.
TEST_F(destination, a_file_made_meanwhile_is_not_renamed_over)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    std::optional<unsigned> unnamed_open = unnamed_file_open(false);
    struct made_case {
        const char* name;
        uid_t owner;
        mode_t mode;
        // Without unnamed files, and the answer to the rename that replaces
        // nothing.
        bool no_unnamed_file;
        const char* answer;
        const char* expected_output;
        // Replaced whole by a rename, not written in place.
        bool replaced;
    };
    const made_case cases[] = {
        {"another user's 0644 file", identities().other_user, 0644, false, "", DESTINATION_NOT_OPENED, false},
        {"another user's 0666 file", identities().other_user, 0666, false, "", "", false},
        {"another run's image, the runner's own", identities().runner, 0644, false, "", "", true},
        {"another user's 0644 file, no unnamed files", identities().other_user, 0644, true, "",
         DESTINATION_NOT_OPENED, false},
        {"another user's 0644 file, the flag refused", identities().other_user, 0644, true, ":error=EINVAL",
         DESTINATION_NOT_OPENED, false},
        {"another user's 0666 file, the flag refused", identities().other_user, 0666, true, ":error=EINVAL",
         "", false},
        {"another user's 0644 file, the call refused", identities().other_user, 0644, true, ":error=ENOSYS",
         DESTINATION_NOT_OPENED, false},
    };
    command_for_others command;
    for (const made_case& test : cases) {
        if (test.no_unnamed_file && !unnamed_open) {
            row_not_run(test.name, NO_UNNAMED_FILE_OPENED);
            continue;
        }
        scratch_directory logs;
        const std::string log = trace_log(logs, "naming");
        // The call that names the new file: a link of the unnamed file, or
        // the rename of the private one.
        const std::string naming = test.no_unnamed_file ? "renameat2" : naming_call();
        std::vector<std::string> options = {"-o", log,
                                            "-e", "trace=openat,linkat,renameat2",
                                            "-e", "inject=" + naming + ":delay_enter=300000" + test.answer};
        if (test.no_unnamed_file) {
            options.emplace_back("-e");
            options.emplace_back(without_unnamed_files(*unnamed_open));
        }
        ino_t made_file = 0;
        bool made = false;
        const bool written = *test.expected_output == '\0';
        command_case row = {
            .name = test.name,
            .setup = [](const std::string& directory) { lay_out_shared_folder(directory, 0775); },
            .arguments = {"image_builder", "shared/in", "shared/out"},
            .expected_output = test.expected_output,
            .expected_status = written ? 0 : FAILED,
            .expected_files = {{"shared/out", written ? image_of("abc") : OLD_CONTENT}},
            .names_left = {{"shared", {"in", "out"}}},
            .expected_modes = {{"shared/out", test.mode}},
            .expected_owners = {{"shared/out", {test.owner, test.owner}}},
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    if (!wait_for_call(log, naming, running))
                        return;
                    const std::string out = path_in(directory, "shared/out");
                    write_file(out, OLD_CONTENT);
                    made_file = status_of(out).st_ino;
                    made =
                        chown(out.c_str(), test.owner, test.owner) == 0 && chmod(out.c_str(), test.mode) == 0;
                },
            .check =
                [&](const std::string& directory, const command_result&) {
                    EXPECT_TRUE(made) << "no file was made meanwhile";
                    EXPECT_EQ(status_of(path_in(directory, "shared/out")).st_ino != made_file, test.replaced);
                },
        };
        run_case(command.path, traced(as_runner(row), options));
    }
}

// The kernel's protections of links and of files in sticky folders, as this
// kernel has them: the tests take them as they find them (the disposable
// kernel's runner sets each value for a run of its own); nullopt where they
// cannot be read.
std::optional<int> protection_setting(const char* name)
{
    const std::string path = std::string("/proc/sys/fs/") + name;
    if (!file_exists(path))
        return std::nullopt;
    const std::string value = read_file(path);
    if (value.empty() || value[0] < '0' || value[0] > '9')
        return std::nullopt;
    return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// Every file, folder and link under a folder, with its type, mode, owner and
// bytes or target, so that two runs' results can be compared.
std::map<std::string, std::string> tree_of(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
         entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        const std::string path = entry->path().string();
        struct stat status = status_of(path, false);
        std::string description = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + ":" +
                                  std::to_string(status.st_gid) + " ";
        if (S_ISREG(status.st_mode))
            description += read_file(path);
        else if (S_ISLNK(status.st_mode))
            description += std::filesystem::read_symlink(path, error).string();
        tree[path.substr(folder.size())] = description;
    }
    return tree;
}

// The protection of the kernel that refuses a plain open of a destination
// where it is on (1 or more), that opens it where all are off.
enum class refused_where_on { by_none, by_protected_symlinks, by_protected_regular };

// A destination the oracle and the command are both given, laid out afresh
// for each: the verdict expected with the kernel's protections off, and the
// protection that turns it to a refusal.
struct open_case {
    const char* name;
    std::function<void(const std::string& directory, undo_list& undo)> setup;
    const char* destination;
    bool as_runner;
    bool opened;
    refused_where_on protection = refused_where_on::by_none;
};

// A folder "shared" of the given mode, made by root; "victim", root's and
// closed to others; "own", the runner's.
void lay_out_users_folders(const std::string& directory, mode_t shared_mode)
{
    EXPECT_EQ(chmod(directory.c_str(), 0755), 0);
    make_folder(path_in(directory, "shared"), shared_mode);
    give(path_in(directory, "shared"), 0, identities().shared_group, shared_mode);
    make_folder(path_in(directory, "victim"), 0755);
    make_folder(path_in(directory, "own"), 0755);
    give(path_in(directory, "own"), identities().runner, identities().runner, 0755);
}

void file_of(const std::string& path, uid_t owner, mode_t mode)
{
    write_file(path, OLD_CONTENT);
    give(path, owner, owner, mode);
}

void link_of(const std::string& target, const std::string& path, uid_t owner)
{
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// Rule 1: the command may change a destination exactly where a plain
// fopen(path, "wb") may, on the same layout, as the same user: the oracle,
// built beside the tests, is run on one copy and the command on another,
// and both copies must end the same (the same files, modes, owners, bytes).
// The oracle's verdict is the row's, under the kernel's protections as
// they are.
struct plain_open_comparison {
    scratch_directory sources;
    std::string source = path_in(sources.path, "in");
    std::string image = path_in(sources.path, "image");
    command_for_others command;
    std::optional<int> protected_symlinks = protection_setting("protected_symlinks");
    std::optional<int> protected_regular = protection_setting("protected_regular");

    plain_open_comparison()
    {
        EXPECT_EQ(chmod(sources.path.c_str(), 0755), 0);
        write_file(source, "abc");
        write_file(image, image_of("abc"));
        EXPECT_EQ(chmod(source.c_str(), 0644), 0);
        EXPECT_EQ(chmod(image.c_str(), 0644), 0);
        if (!protected_symlinks || !protected_regular)
            row_not_run("the verdicts the rows expect of a plain open",
                        "fs.protected_symlinks or fs.protected_regular cannot be read here: the command is "
                        "compared with the open alone");
    }

    [[nodiscard]] std::optional<bool> opened_here(const open_case& test) const
    {
        if (!protected_symlinks || !protected_regular)
            return std::nullopt;
        switch (test.protection) {
        case refused_where_on::by_protected_symlinks:
            return test.opened && *protected_symlinks == 0;
        case refused_where_on::by_protected_regular:
            return test.opened && *protected_regular == 0;
        case refused_where_on::by_none:
            break;
        }
        return test.opened;
    }

    void compare(const open_case& test) const
    {
        SCOPED_TRACE(test.name);
        std::map<std::string, std::string> trees[2];
        std::string outputs[2];
        int statuses[2] = {};
        for (int copy = 0; copy < 2; ++copy) {
            scratch_directory scratch;
            undo_list undo;
            (void)take_row_skip();
            test.setup(scratch.path, undo);
            if (const std::string reason = take_row_skip(); !reason.empty()) {
                row_not_run(test.name, reason);
                return;
            }
            command_request request;
            request.working_directory = scratch.path;
            request.program = copy == 0 ? DESTINATION_ORACLE_PATH : command.path;
            request.arguments = {"image_builder", copy == 0 ? image : source, test.destination};
            request.without_launcher = copy == 0;
            if (test.as_runner) {
                request.user = identities().runner;
                request.groups = {identities().shared_group};
                request.limits = {{RLIMIT_STACK, 128 * 1024}, {RLIMIT_CORE, 0}};
            }
            request.umask = 022;
            command_result result = run_command(request);
            outputs[copy] = result.standard_output;
            statuses[copy] = result.status;
            trees[copy] = tree_of(scratch.path);
        }
        if (const std::optional<bool> expected = opened_here(test)) {
            EXPECT_EQ(statuses[0], *expected ? 0 : FAILED) << "the oracle's verdict is not the row's";
            EXPECT_EQ(outputs[0], *expected ? "" : DESTINATION_NOT_OPENED);
        }
        EXPECT_EQ(statuses[1], statuses[0]) << "the command's verdict differs from the open's";
        EXPECT_EQ(outputs[1], outputs[0]);
        EXPECT_EQ(trees[1], trees[0]) << "the command left the destination otherwise than the open";
    }
};

// A layout in the users' folders, with a shared folder of the given mode.
std::function<void(const std::string&, undo_list&)>
in_shared(mode_t mode, const std::function<void(const std::string&)>& more)
{
    return [mode, more](const std::string& directory, undo_list&) {
        lay_out_users_folders(directory, mode);
        more(directory);
    };
}

TEST_F(destination, the_system_s_open_decides_as_for_a_plain_open)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    const uid_t runner = identities().runner;
    const uid_t other_user = identities().other_user;
    const open_case cases[] = {
        {"the runner's own file",
         in_shared(0775,
                   [runner](const std::string& directory) {
                       file_of(path_in(directory, "own/out"), runner, 0644);
                   }),
         "own/out", true, true},
        {"the runner's own read-only file",
         in_shared(0775,
                   [runner](const std::string& directory) {
                       file_of(path_in(directory, "own/out"), runner, 0444);
                   }),
         "own/out", true, false},
        {"another user's 0644 file in a shared folder",
         in_shared(0775,
                   [other_user](const std::string& directory) {
                       file_of(path_in(directory, "shared/out"), other_user, 0644);
                   }),
         "shared/out", true, false},
        {"another user's 0666 file in a shared folder",
         in_shared(0775,
                   [other_user](const std::string& directory) {
                       file_of(path_in(directory, "shared/out"), other_user, 0666);
                   }),
         "shared/out", true, true},
        {"another user's 0666 file in a sticky folder",
         in_shared(01777,
                   [other_user](const std::string& directory) {
                       file_of(path_in(directory, "shared/out"), other_user, 0666);
                   }),
         "shared/out", true, true, refused_where_on::by_protected_regular},
        {"another user's 0666 file in a sticky folder, for root",
         in_shared(01777,
                   [other_user](const std::string& directory) {
                       file_of(path_in(directory, "shared/out"), other_user, 0666);
                   }),
         "shared/out", false, true, refused_where_on::by_protected_regular},
        {"the runner's own file in a sticky folder",
         in_shared(01777,
                   [runner](const std::string& directory) {
                       file_of(path_in(directory, "shared/out"), runner, 0644);
                   }),
         "shared/out", true, true},
        {"a new file in a sticky folder", in_shared(01777, [](auto) {}), "shared/new", true, true},
        {"a new file in a folder the runner may not write", in_shared(0775, [](auto) {}), "victim/new", true,
         false},
        {"a new file in a folder that is not there", in_shared(0775, [](auto) {}), "missing/new", true,
         false},
        {"a folder", in_shared(0775, [](auto) {}), "own", true, false},
        {"a link another user planted in a sticky folder, to the runner's file",
         in_shared(01777,
                   [runner, other_user](const std::string& directory) {
                       file_of(path_in(directory, "own/target"), runner, 0644);
                       link_of("../own/target", path_in(directory, "shared/out"), other_user);
                   }),
         "shared/out", true, true, refused_where_on::by_protected_symlinks},
        {"a link another user planted in a sticky folder, to nothing in root's folder",
         in_shared(01777,
                   [other_user](const std::string& directory) {
                       link_of("../victim/target", path_in(directory, "shared/out"), other_user);
                   }),
         "shared/out", false, true, refused_where_on::by_protected_symlinks},
        {"a link another user planted in a sticky folder, to root's file",
         in_shared(01777,
                   [other_user](const std::string& directory) {
                       file_of(path_in(directory, "victim/target"), 0, 0644);
                       link_of("../victim/target", path_in(directory, "shared/out"), other_user);
                   }),
         "shared/out", false, true, refused_where_on::by_protected_symlinks},
        {"a link another user planted in a shared folder that is not sticky",
         in_shared(0775,
                   [runner, other_user](const std::string& directory) {
                       file_of(path_in(directory, "own/target"), runner, 0644);
                       link_of("../own/target", path_in(directory, "shared/out"), other_user);
                   }),
         "shared/out", true, true},
        {"the runner's own link to nothing, in its folder",
         in_shared(0775,
                   [runner](const std::string& directory) {
                       link_of("target", path_in(directory, "own/out"), runner);
                   }),
         "own/out", true, true},
    };
    const plain_open_comparison comparison;
    for (const open_case& test : cases)
        comparison.compare(test);
}

// What refuses even root an open for writing: file flags and a read-only
// mount, the same for the command as for a plain open.
TEST_F(destination, file_flags_and_a_read_only_mount_decide_as_for_a_plain_open)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    auto flagged = [](int flag) {
        return [flag](const std::string& directory, undo_list& undo) {
            lay_out_users_folders(directory, 0775);
            file_of(path_in(directory, "victim/out"), 0, 0644);
            (void)set_flag(undo, path_in(directory, "victim/out"), flag);
        };
    };
    const open_case cases[] = {
        {"an immutable file, for root", flagged(FS_IMMUTABLE_FL), "victim/out", false, false},
        {"an append-only file, for root", flagged(FS_APPEND_FL), "victim/out", false, false},
        {"a file in a read-only bind mount, for root",
         [](const std::string& directory, undo_list& undo) {
             lay_out_users_folders(directory, 0775);
             file_of(path_in(directory, "victim/out"), 0, 0644);
             const std::string folder = path_in(directory, "victim");
             if (mount_for(undo, folder, folder.c_str(), nullptr, MS_BIND, nullptr) &&
                 mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                 skip_row(std::string("a read-only remount was refused here: ") + std::strerror(errno));
         },
         "victim/out", false, false},
    };
    const plain_open_comparison comparison;
    for (const open_case& test : cases)
        comparison.compare(test);
}

// The path is absent when looked at; before the new file is named, another
// user plants a link there to a file not there yet, in a folder the runner
// may not write (root's). The runner's open of the second look is refused,
// and nothing is made where the link leads; root's too where
// fs.protected_symlinks is on, and where it is off root's open follows the
// link and makes the file there, as a plain open does.
TEST_F(destination, a_link_planted_meanwhile_is_not_followed)
{
    SKIP_FOR_WINDOWS_WITHOUT_OTHER_USERS();
    command_for_others command;
    const std::optional<int> protected_symlinks = protection_setting("protected_symlinks");
    for (bool as_runner_too : {false, true}) {
        const char* name =
            as_runner_too ? "a link planted meanwhile, for the runner" : "a link planted meanwhile, for root";
        if (!as_runner_too && !protected_symlinks) {
            row_not_run(name, "fs.protected_symlinks cannot be read here");
            continue;
        }
        const bool followed = !as_runner_too && *protected_symlinks == 0;
        const std::string naming = naming_call();
        scratch_directory logs;
        const std::string log = trace_log(logs, "naming");
        bool planted = false;
        command_case row = {
            .name = name,
            .setup =
                [](const std::string& directory) {
                    lay_out_users_folders(directory, 01777);
                    write_file(path_in(directory, "shared/in"), "abc");
                    EXPECT_EQ(chmod(path_in(directory, "shared/in").c_str(), 0644), 0);
                },
            .arguments = {"image_builder", "shared/in", "shared/out"},
            .expected_output = followed ? "" : DESTINATION_NOT_OPENED,
            .expected_status = followed ? 0 : FAILED,
            .expected_files = {{"victim/target",
                                followed ? std::optional<std::string>(image_of("abc")) : std::nullopt}},
            .names_left = {{"shared", {"in", "out"}},
                           {"victim", followed ? std::set<std::string>{"target"} : std::set<std::string>{}}},
            .beside =
                [&](const std::string& directory, const std::atomic<bool>& running) {
                    if (!wait_for_call(log, naming, running))
                        return;
                    link_of("../victim/target", path_in(directory, "shared/out"), identities().other_user);
                    planted = true;
                },
            .check = [&](const std::string&, const command_result&) { EXPECT_TRUE(planted); },
        };
        if (as_runner_too)
            row = as_runner(row);
        run_case(command.path, traced(row, {"-o", log, "-e", "trace=" + naming, "-e",
                                            "inject=" + naming + ":delay_enter=300000"}));
    }
}

// Writers of one destination at once, from sources of different lengths, as
// a parallel build with a rule given twice runs them. With one name, a reader
// looks at the destination all the while: every image it sees, and the one
// left, must be whole, one of the sources' images. With a second name the
// runs write in place, taking turns: the image left must be whole.
TEST_F(destination, concurrent_runs_leave_one_whole_image)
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
    int refused_runs = 0;
    int runs_out_of_turns = 0;
    for (bool linked : {false, true}) {
        if (linked && !links_refused_here().empty()) {
            row_not_run("two names", links_refused_here());
            continue;
        }
        if (linked && !locks_exclude_here()) {
            row_not_run("two names",
                        "no lock keeps another run out here: runs that write one file in place at once "
                        "may mix their images, as the manual says");
            continue;
        }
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
                    // Read through its own open: the name may lead to
                    // another file, or for a moment to none, by the next.
                    int descriptor = open(out.c_str(), O_RDONLY | O_CLOEXEC);
                    if (descriptor < 0)
                        continue;
                    std::string seen;
                    char block[4096];
                    ssize_t count = 0;
                    while ((count = read(descriptor, block, sizeof block)) > 0)
                        seen.append(block, static_cast<std::size_t>(count));
                    const int read_error = count < 0 ? errno : 0;
                    close(descriptor);
                    if (read_error != 0)
                        torn.push_back(std::string("a read failed: ") + std::strerror(read_error));
                    else if (!images.contains(seen))
                        torn.push_back(std::to_string(seen.size()) + " bytes, length field " +
                                       std::to_string(seen.size() >= 4 ? reference_word(seen, 0) : 0));
                }
            });
            std::vector<std::thread> writers;
            writers.reserve(WRITERS);
            std::vector<command_result> results(WRITERS);
            std::vector<std::chrono::steady_clock::duration> run_times(WRITERS);
            for (int writer = 0; writer < WRITERS; ++writer)
                writers.emplace_back([&, writer] {
                    const auto started = std::chrono::steady_clock::now();
                    results[static_cast<std::size_t>(writer)] =
                        build(scratch.path, "in" + std::to_string(writer), "out");
                    run_times[static_cast<std::size_t>(writer)] = std::chrono::steady_clock::now() - started;
                });
            for (std::thread& thread : writers)
                thread.join();
            writing = false;
            reader.join();
            std::vector<int> statuses;
            for (std::size_t writer = 0; writer < results.size(); ++writer) {
                const command_result& result = results[writer];
                // As a plain open may be there, the reader's above too.
                if (refused_at_a_rename_here(result)) {
                    ++refused_runs;
                    continue;
                }
                // Runs that take turns at the file's lock each wait about
                // three seconds for theirs, as the manual says; on a slow
                // file system 32 turns may take longer. Such a run says so
                // only once its wait, 2.9 seconds at the least, has passed.
                if (linked && result.status == FAILED && result.standard_output == DESTINATION_NOT_OPENED &&
                    run_times[writer] >= std::chrono::milliseconds(2900)) {
                    ++runs_out_of_turns;
                    continue;
                }
                statuses.push_back(result.status);
                EXPECT_EQ(result.standard_output, "");
            }
            EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 0));
            EXPECT_FALSE(statuses.empty()) << "no run wrote the image";
            EXPECT_EQ(torn, std::vector<std::string>{}) << "a reader saw a half-written image";
            EXPECT_EQ(images.count(read_file(out)), 1U) << "the image left is not one of the sources'";
            if (linked) {
                EXPECT_EQ(read_file(other_name), read_file(out));
            }
            EXPECT_EQ(names_left_by_the_run(scratch.path).size(), WRITERS + (linked ? 2U : 1U))
                << "a file was left beside the image";
        }
    }
    if (refused_runs > 0)
        std::printf(
            "Noted: on %s, %d of the runs found no file at the name at their open, twice, while others "
            "replaced it, and said \"%s\", as the manual says\n",
            file_system_under_test().c_str(), refused_runs, DESTINATION_NOT_OPENED);
    if (runs_out_of_turns > 0)
        std::printf("Noted: on %s, %d of the runs that took turns at the file's lock waited three seconds "
                    "for theirs and said \"%s\", as the manual says\n",
                    file_system_under_test().c_str(), runs_out_of_turns, DESTINATION_NOT_OPENED);
}

} // namespace
