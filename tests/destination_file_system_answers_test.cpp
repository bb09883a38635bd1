// What the destination gets where a file system answers a call in its own
// way: a full disk that xfs and btrfs will not reserve room on even over the
// file's own blocks, a file system with room for one copy of the image, and
// one that can make no file but by a plain open (exfat-fuse). Each is played
// on the host's file system by strace answering the call as that one does,
// so that the rows run as any user; the disposable kernel runs them on the
// file systems themselves.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "destination_needs.hpp"
#include "expected_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string OLD_IMAGE = image_of(pattern_of(13984));

// Every test here answers the command's calls under strace.
const std::map<std::string, unsigned>& requirements()
{
    static const std::map<std::string, unsigned> table = {
        {"a_full_disk_takes_a_rebuild_that_fits", NEEDS_STRACE},
        {"a_new_file_is_made_where_only_a_plain_open_makes_one", NEEDS_STRACE},
    };
    return table;
}

class destination_file_system_answers : public destination_needs_test {
  protected:
    destination_file_system_answers() : destination_needs_test(requirements()) {}
};

// The row's command run under strace, each call answered as the options say.
command_case traced(command_case row, const std::vector<std::string>& injections)
{
    std::vector<std::string> arguments = {"strace", "-qq", "-o", "/dev/null"};
    for (const std::string& injection : injections) {
        arguments.emplace_back("-e");
        arguments.push_back("inject=" + injection);
    }
    arguments.push_back(COMMAND);
    arguments.insert(arguments.end(), row.arguments.begin() + 1, row.arguments.end());
    row.arguments = arguments;
    row.program = strace_program();
    row.environment = environment_under_strace();
    row.limits.emplace_back(RLIMIT_CORE, 0);
    return row;
}

// Which openat of a run that makes out in a folder without it, counted from
// 1, opens a file without a name (O_TMPFILE); nullopt where none does.
std::optional<unsigned> unnamed_file_open()
{
    scratch_directory scratch;
    scratch_directory logs;
    write_file(path_in(scratch.path, "in"), "abc");
    const std::string log = path_in(logs.path, "openat");
    command_request request;
    request.program = strace_program();
    request.environment = environment_under_strace();
    request.without_launcher = true;
    request.arguments = {"strace", "-qq", "-o", log, "-e", "trace=openat", tested_builder(), "in", "out"};
    request.working_directory = scratch.path;
    if (run_command(request).status != 0 || !file_exists(log))
        return std::nullopt;
    const std::string lines = read_file(log);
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

// A rebuild over an old image of 14,000 bytes: what a plain write would
// write is written, in place where no second copy fits, and what it could
// not write leaves the old image as it was.
TEST_F(destination_file_system_answers, a_full_disk_takes_a_rebuild_that_fits)
{
    SKIP_FOR_WINDOWS();
    const std::string payload = pattern_of(12000);
    struct full_disk_case {
        const char* name;
        // The old file's bytes, made sparse (no blocks at all) where set.
        std::string old_content;
        bool sparse;
        std::vector<std::string> injections;
        bool written;
    };
    const std::vector<full_disk_case> cases = {
        // xfs and btrfs: fallocate says ENOSPC over blocks the file has.
        {"no room reserved, even over the file's own blocks",
         OLD_IMAGE,
         false,
         {"fallocate:error=ENOSPC"},
         true},
        // A sparse file has no blocks to write over.
        {"no room reserved, a sparse old file",
         std::string(14000, '\0'),
         true,
         {"fallocate:error=ENOSPC"},
         false},
        {"no room reserved, the image longer than the old file",
         image_of("a short old image"),
         false,
         {"fallocate:error=ENOSPC"},
         false},
        // exFAT and NFSv3: no fallocate, and the second copy's write says
        // ENOSPC.
        {"no fallocate, room for one copy",
         OLD_IMAGE,
         false,
         {"fallocate:error=EOPNOTSUPP", "write:error=ENOSPC:when=1"},
         true},
        // exFAT: no fallocate, and the image longer than the old file on a
        // full disk: what lies past the old end is written first, and its
        // refusal, by the write or (NFS) the flush, leaves the old bytes.
        {"no fallocate, the disk full past the old file's end",
         image_of("a short old image"),
         false,
         {"fallocate:error=EOPNOTSUPP", "write:error=ENOSPC:when=1", "pwrite64:error=ENOSPC"},
         false},
        {"no fallocate, the disk full past the old file's end, told by the flush",
         image_of("a short old image"),
         false,
         {"fallocate:error=EOPNOTSUPP", "write:error=ENOSPC:when=1", "fsync:error=ENOSPC"},
         false},
    };
    for (const full_disk_case& test : cases) {
        command_case row = {
            .name = test.name,
            .setup =
                [&](const std::string& directory) {
                    write_file(path_in(directory, "in"), payload);
                    if (test.sparse) {
                        make_sparse(path_in(directory, "out"), static_cast<off_t>(test.old_content.size()));
                        // vfat and exFAT keep no holes, and NFSv3, 9p and
                        // FUSE tell of none: the command takes the file's
                        // blocks as held, the first row's case.
                        int descriptor = open(path_in(directory, "out").c_str(), O_RDONLY | O_CLOEXEC);
                        bool hole_shown = descriptor >= 0 && lseek(descriptor, 0, SEEK_HOLE) == 0;
                        if (descriptor >= 0)
                            close(descriptor);
                        if (!hole_shown)
                            skip_row("the scratch folder's file system shows no holes");
                    } else
                        write_file(path_in(directory, "out"), test.old_content);
                },
            .arguments = {"image_builder", "in", "out"},
            .expected_output = test.written ? "" : DESTINATION_WRITE,
            .expected_status = test.written ? 0 : FAILED,
            .expected_files = {{"out", test.written ? image_of(payload) : test.old_content}},
            .names_left = {{".", {"in", "out"}}},
            .same_file = {"out"},
        };
        run_case(tested_builder(), traced(row, test.injections));
    }
    if (const std::string rows = take_rows_not_run(); !rows.empty())
        GTEST_SKIP() << "the other rows ran; these did not:\n" << rows;
}

// exfat-fuse has no unnamed files (O_TMPFILE: EOPNOTSUPP), no rename that
// replaces nothing (EINVAL) and no second names (linkat: EPERM): the new
// file is made at its name by the open a plain write makes, and removed
// again where it cannot be written whole.
TEST_F(destination_file_system_answers, a_new_file_is_made_where_only_a_plain_open_makes_one)
{
    SKIP_FOR_WINDOWS();
    std::optional<unsigned> unnamed_open = unnamed_file_open();
    if (!unnamed_open)
        GTEST_SKIP() << "the command opens no unnamed file here";
    const std::vector<std::string> no_new_names = {"openat:error=EOPNOTSUPP:when=" +
                                                       std::to_string(*unnamed_open),
                                                   "renameat2:error=EINVAL", "linkat:error=EPERM"};
    struct plain_open_case {
        const char* name;
        std::vector<std::string> more_injections;
        bool written;
    };
    const std::vector<plain_open_case> cases = {
        {"written", {}, true},
        // The first write is the private file's, the second the named one's.
        {"the disk full at the named file's write", {"write:error=ENOSPC:when=2"}, false},
    };
    for (const plain_open_case& test : cases) {
        std::vector<std::string> injections = no_new_names;
        injections.insert(injections.end(), test.more_injections.begin(), test.more_injections.end());
        command_case row = {
            .name = test.name,
            .setup = files({{"in", "abc"}}),
            .arguments = {"image_builder", "in", "out"},
            .expected_output = test.written ? "" : DESTINATION_WRITE,
            .expected_status = test.written ? 0 : FAILED,
            .expected_files = {{"out",
                                test.written ? std::optional<std::string>(image_of("abc")) : std::nullopt}},
            .names_left = {{".",
                            test.written ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"}}},
            .expected_modes = test.written ? std::map<std::string, mode_t>{{"out", mode_kept_here(0644)}}
                                           : std::map<std::string, mode_t>{},
            .umask = 022,
        };
        run_case(tested_builder(), traced(row, injections));
    }
}

} // namespace
