// How image_builder leaves its destination: written aside and renamed into
// place, so that a failed run changes nothing and concurrent runs leave one
// whole image; and what callers rely on kept (permissions, owner, links,
// devices, FIFOs, a folder that takes no new file, a file mounted over the
// path).
#include "command_case.hpp"
#include "command_runner.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// At 53 bytes this is longer than the 19-byte image of abc. A run that wrote over it without
// cutting the file short would leave a tail, and the comparison with image_of would fail.
const char* const OLD_CONTENT = "an older image that a failed run must leave as it is\n";

// With follow left true this reports the file at the end of a symbolic link; with false it reports
// the link itself, which is the only way to see that a link is still one. A failed call is
// recorded against the test with the path, but the test goes on.
struct stat status_of(const std::string& path, bool follow = true)
{
    // Zeroed first, so that after a failed call the callers compare zeros and not whatever was on
    // the stack.
    struct stat status {};
    EXPECT_EQ(follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Runs the builder with directory as its working folder, so plain names such as "in" and "out" are
// resolved there. The status is handed back unjudged. Tests that need a umask, a limit or another
// user fill in a command_request of their own.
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
    // Kept for the destructor, which needs the mount point again.
    std::string path;
    // Tests must look at this before they use the folder: when it is false, the path is still the
    // plain file or folder beneath, and the test's conditions do not hold.
    bool mounted = false;
    // A refused mount throws nothing and only leaves mounted false. Declare the object after the
    // scratch_directory that holds the mount point: locals are destroyed in reverse, so the
    // unmount then comes before the scratch folder's own end.
    mounted_folder(const std::string& where, const char* source, const char* type, unsigned long flags,
                   const char* options)
        : path(where)
    {
        mounted = mount(source, where.c_str(), type, flags, options) == 0;
    }
    ~mounted_folder()
    {
        // MNT_DETACH takes the mount out of the tree at once, even while something still has a
        // file open in it; a plain unmount would be refused as busy.
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time and could take away a mount lying beneath.
    mounted_folder(const mounted_folder&) = delete;
    mounted_folder& operator=(const mounted_folder&) = delete;
};

// The image must get the mode a plainly created file would: 0644 under umask 022, 0600 under 077,
// 0664 under 002. A file written aside with mkstemp starts as 0600, so renaming it as it is would
// pass under 077 alone.
TEST(image_file, a_new_destination_gets_the_default_permissions)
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
        // The mask 07777 drops the file type bits and keeps the set-id and sticky bits, so one of
        // those set by mistake fails too.
        EXPECT_EQ(status_of(path_in(scratch.path, "out")).st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
        // The whole listing is compared, so a file written aside and not renamed or removed shows
        // up here whatever its name.
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
    }
}

// The file written aside goes in the destination's own folder, named from
// the whole path as the command was given it (on Windows, with a drive and
// backslashes).
TEST(image_file, a_destination_given_by_its_whole_path)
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

// A file renamed into place brings its own inode, with the mode and owner of the run that made it.
// The old file's mode and owner have to be carried over before the rename, or the image would come
// out owned by root here.
TEST(image_file, an_existing_destination_keeps_its_mode_and_owner)
{
    if (commands_on_windows())
        GTEST_SKIP() << "modes and owners are POSIX's; a Windows file takes its folder's permissions";
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    const std::string out = path_in(scratch.path, "out");
    write_file(out, OLD_CONTENT);
    // User and group get different numbers so that mixing up the two is seen.
    ASSERT_EQ(chown(out.c_str(), 1234, 5678), 0);
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a mode that
    // was not carried over shows.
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

// Renaming onto a link's own name would put a plain file where the link was and leave the target
// old. The three cases cover a link to a file, a link to a name not there yet, and a second hard
// link.
TEST(image_file, links_stay_links)
{
    if (commands_on_windows())
        GTEST_SKIP() << "links are followed on Linux alone";
    {
        SCOPED_TRACE("a symbolic link: the file it points to gets the image");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        ASSERT_EQ(mkdir(path_in(scratch.path, "images").c_str(), 0755), 0);
        write_file(path_in(scratch.path, "images/real.img"), OLD_CONTENT);
        // The target is relative to the folder the link is in, so the image belongs in
        // images/real.img, one folder below the working one.
        ASSERT_EQ(symlink("images/real.img", path_in(scratch.path, "link").c_str()), 0);
        EXPECT_EQ(build(scratch.path, "in", "link").status, 0);
        // Asked without following: stat would describe real.img and could not tell whether the
        // link survived.
        EXPECT_TRUE(S_ISLNK(status_of(path_in(scratch.path, "link"), false).st_mode));
        EXPECT_EQ(read_file(path_in(scratch.path, "images/real.img")), image_of("abc"));
        // The target's folder is the one listed, since that is where a file written aside for
        // real.img has to go to be renamed on the same file system.
        EXPECT_EQ(names_in(path_in(scratch.path, "images")), (std::set<std::string>{"real.img"}));
    }
    {
        SCOPED_TRACE("a symbolic link to a file not there yet");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        // The link dangles, so looking up the destination finds no file, yet the run must create
        // real.img and not replace the link.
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
        // Two names for one inode. A rename would give out a new inode and leave other with the
        // old content, so this destination has to be written in place.
        ASSERT_EQ(link(path_in(scratch.path, "out").c_str(), path_in(scratch.path, "other").c_str()), 0);
        EXPECT_EQ(build(scratch.path, "in", "out").status, 0);
        EXPECT_EQ(read_file(path_in(scratch.path, "out")), image_of("abc"));
        EXPECT_EQ(read_file(path_in(scratch.path, "other")), image_of("abc"));
        // Equal contents could also come from two separate files; equal inode numbers within one
        // folder show that the names still share one.
        EXPECT_EQ(status_of(path_in(scratch.path, "out")).st_ino,
                  status_of(path_in(scratch.path, "other")).st_ino);
    }
}

// A rename onto a device or FIFO would replace it with a plain file; for a root run on /dev/null
// that would harm the whole machine. These destinations have to be opened and written themselves.
TEST(image_file, what_is_not_a_plain_file_is_written_in_place)
{
    if (commands_on_windows()) {
        SCOPED_TRACE("NUL, Windows' empty device");
        scratch_directory scratch;
        write_file(path_in(scratch.path, "in"), "abc");
        command_result result = build(scratch.path, "in", "NUL");
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.status, 0);
        // No plain file called NUL may appear in the working folder.
        EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in"}));
        // The skip comes after the checks, so a failure above still counts; it only reports that
        // the Linux cases did not run.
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
        // Other things may come and go in /dev, so its listing cannot be compared whole as a
        // scratch folder's can. Only names that begin as a file written aside for null would are
        // looked for.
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
        // Opening a FIFO for reading waits for a writer and the other way round, so the reader
        // needs a thread of its own, started before the builder. The loop gathers the image in
        // however many pieces it comes and ends when read returns 0, once the writer has closed.
        std::thread reader([&] {
            int descriptor = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char block[256];
            ssize_t count = 0;
            while (descriptor >= 0 && (count = read(descriptor, block, sizeof block)) > 0)
                received.append(block, static_cast<std::size_t>(count));
            close(descriptor);
        });
        command_result result = build(scratch.path, "in", "fifo");
        // The thread appends to received without a lock, so it must have ended before the string
        // is compared.
        reader.join();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(received, image_of("abc"));
        EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
    }
}

// Two runs by a user who cannot create files in the folder: the first has an existing, writable
// destination and must fall back to writing in place; the second names a new file and can only
// fail.
TEST(image_file, a_folder_that_takes_no_new_file)
{
    if (commands_on_windows())
        GTEST_SKIP() << "the run as another user is made with Linux's setuid";
    if (geteuid() != 0)
        GTEST_SKIP() << "running the command as another user needs root";
    // Permission bits do not stop root: the runs are made as nobody, with a
    // copy of the program where nobody may run it.
    scratch_directory program_folder;
    ASSERT_EQ(chmod(program_folder.path.c_str(), 0755), 0);
    const std::string program = path_in(program_folder.path, "image_builder");
    write_file(program, read_file(tested_builder()));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    scratch_directory scratch;
    // Root owns the folder, so 0755 lets nobody enter and read it but not add a name to it.
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    write_file(path_in(scratch.path, "in"), "abc");
    const std::string out = path_in(scratch.path, "out");
    write_file(out, OLD_CONTENT);
    // Write permission for everyone makes the in-place fallback possible for a file that root
    // owns.
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    command_request request;
    request.program = program;
    request.arguments = {"image_builder", "in", "out"};
    request.working_directory = scratch.path;
    // 65534 is the user number of nobody on Linux.
    request.user = 65534;
    command_result result = run_command(request);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0) << "a destination that can be written is written in place";
    EXPECT_EQ(read_file(out), image_of("abc"));

    // The request is used again with only the destination changed. There is no file to fall back
    // on, so the failure to open is reported, and the listing below shows that neither run left
    // anything behind.
    request.arguments = {"image_builder", "in", "new"};
    result = run_command(request);
    EXPECT_EQ(result.standard_output, "fopen file error");
    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "out"}));
}

// Linux refuses with EBUSY to rename onto a name that is a mount point, so the image has to be
// written through the mount into the file bound there.
TEST(image_file, a_file_mounted_over_the_destination_is_written_in_place)
{
    if (commands_on_windows())
        GTEST_SKIP() << "a file mounted over a path is Linux's";
    scratch_directory scratch;
    write_file(path_in(scratch.path, "in"), "abc");
    write_file(path_in(scratch.path, "mounted"), OLD_CONTENT);
    // A file can only be bound over a file that exists, so an empty one is laid as the mount
    // point.
    write_file(path_in(scratch.path, "out"), "");
    mounted_folder over(path_in(scratch.path, "out"), path_in(scratch.path, "mounted").c_str(), nullptr,
                        MS_BIND, nullptr);
    if (!over.mounted)
        GTEST_SKIP() << "a bind mount was refused here: " << std::strerror(errno);
    command_result result = build(scratch.path, "in", "out");
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, 0);
    // Read under its other name, which shows that the bound file itself got the image.
    EXPECT_EQ(read_file(path_in(scratch.path, "mounted")), image_of("abc"));
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"in", "mounted", "out"}));
}

TEST(image_file, a_failed_write_leaves_the_destination_as_it_was)
{
    // A file-size limit is set with Linux's setrlimit; a full disk is
    // Windows' too, through wine.
    if (!commands_on_windows()) {
        SCOPED_TRACE("a file-size limit below the image");
        for (bool existed : {true, false}) {
            scratch_directory scratch;
            // The image takes 2016 bytes, so the limit of 1000 is met partway through the write.
            // Crossing it also raises SIGXFSZ, which by default ends a process; the message and
            // status expected below need the run to outlive it.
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
            // With no destination before the run there must be none after it: neither a partial
            // out nor the file written aside.
            const std::set<std::string> left =
                existed ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"};
            EXPECT_EQ(names_in(scratch.path), left);
        }
    }
    scratch_directory scratch;
    const std::string folder = path_in(scratch.path, "small");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Eight KiB is two pages of 4096 bytes, and tmpfs hands out whole pages; the sizes in the
    // cases below are chosen around that.
    mounted_folder small(folder, "tmpfs", "tmpfs", 0, "size=8k");
    if (!small.mounted)
        GTEST_SKIP() << "mounting a tmpfs was refused here: " << std::strerror(errno);
    {
        SCOPED_TRACE("the same path twice on a full disk: the binary stays");
        // The binary fills both pages, and its image of 8196 bytes would not fit even alone in
        // 8192. Writing in place would cut the source short and then fail, losing the binary.
        const std::string binary = pattern_of(8180);
        write_file(path_in(folder, "firmware.bin"), binary);
        command_result result = build(folder, "firmware.bin", "firmware.bin");
        EXPECT_EQ(result.standard_output, "file fwrite error\n");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(path_in(folder, "firmware.bin")), binary);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"firmware.bin"}));
        // Frees both pages for the next case.
        unlink(path_in(folder, "firmware.bin").c_str());
    }
    {
        SCOPED_TRACE("an existing image on a full disk stays");
        // The old image of 4016 bytes takes one page and leaves one, while the new one of 5016
        // needs two. Written over the old file it would fit, so the failure expected here also
        // shows that a full disk does not lead to the in-place fallback.
        const std::string old_image = image_of(pattern_of(4000));
        write_file(path_in(folder, "firmware.img"), old_image);
        // The source lies outside the small file system so as to take none of its space.
        write_file(path_in(scratch.path, "in"), pattern_of(5000));
        command_result result = build(folder, path_in(scratch.path, "in"), "firmware.img");
        EXPECT_EQ(result.standard_output, "file fwrite error\n");
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(read_file(path_in(folder, "firmware.img")), old_image);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"firmware.img"}));
    }
}

// Writers of one destination at once, from sources of different lengths, as
// a parallel build with a rule given twice runs them; a reader looks at the
// destination all the while. Every image it sees, and the one left, must be
// whole: one of the sources' images.
TEST(image_file, concurrent_runs_leave_one_whole_image)
{
    constexpr int WRITERS = 16;
    scratch_directory scratch;
    std::set<std::string> images;
    for (int writer = 0; writer < WRITERS; ++writer) {
        // Payloads run from 100 to 15100 bytes, so the images differ in length, and a mix of two
        // or a cut one matches none in the set.
        std::string payload = pattern_of(100 + static_cast<std::size_t>(writer) * 1000);
        write_file(path_in(scratch.path, "in" + std::to_string(writer)), payload);
        images.insert(image_of(payload));
    }
    const std::string out = path_in(scratch.path, "out");
    // Fewer rounds for Windows programs, each started through wine, and
    // under an emulator.
#if defined(IMAGE_TESTS_EMULATED)
    const int rounds = 5;
#else
    const int rounds = commands_on_windows() ? 3 : 20;
#endif
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts without a destination, so the creation of the file is raced as well as
        // its replacement. In the first round there is nothing to remove, and the result is not
        // looked at.
        unlink(out.c_str());
        // Atomic because this thread clears it while the reader keeps testing it.
        std::atomic<bool> writing{true};
        std::vector<std::string> torn;
        std::thread reader([&] {
            while (writing) {
                int descriptor = open(out.c_str(), O_RDONLY | O_CLOEXEC);
                // Until the first writer has renamed its image into place there is nothing to
                // read. Once the name exists a rename swaps the file behind it without a gap, so
                // the second opening by read_file finds one too.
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
        // Starting from -1, a writer that stored no status is told from one that succeeded. Each
        // thread writes its own element alone, so no lock is needed.
        std::vector<int> statuses(WRITERS, -1);
        // The number is captured by value, since the loop changes it while the threads already
        // run.
        for (int writer = 0; writer < WRITERS; ++writer)
            writers.emplace_back([&, writer] {
                statuses[static_cast<std::size_t>(writer)] =
                    build(scratch.path, "in" + std::to_string(writer), "out").status;
            });
        for (std::thread& thread : writers)
            thread.join();
        // Cleared only after all writers have ended, so the reader watches the whole race; torn
        // may be read once the reader is joined.
        writing = false;
        reader.join();
        EXPECT_EQ(statuses, std::vector<int>(WRITERS, 0));
        EXPECT_EQ(torn, std::vector<std::string>{}) << "a reader saw a half-written image";
        EXPECT_EQ(images.count(read_file(out)), 1U) << "the image left is not one of the sources'";
        // The 16 sources and out make 17 names.
        EXPECT_EQ(names_in(scratch.path).size(), WRITERS + 1U) << "a file was left beside the image";
    }
}

} // namespace
