// Files whose length is not what they hold, and devices and folders, read by
// both commands: each row is given to image_builder as its source and to
// image_inspect as its image, and must get the message written in the row.
#include "command_case.hpp"
#include "command_runner.hpp"
#include "expected_messages.hpp"
#include "test_images.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct odd_source {
    const char* name;
    std::function<void(const std::string& directory)> setup;
    std::string path;
    std::string builder_output;
    int builder_status;
    // What the builder leaves as its destination, or nullopt for nothing.
    std::optional<std::string> builder_image;
    std::string inspect_output;
    // 1 for an image judged not sound, 255 when it could not be judged.
    int inspect_status;
};

void sparse(const std::string& directory, off_t size)
{
    make_sparse(path_in(directory, "source"), size);
}

// Runs each row through both commands.
void check_rows(const std::vector<odd_source>& rows)
{
    for (const odd_source& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::optional<std::string>> left = {{"out", row.builder_image}};
        const command_case builder = {
            row.name,           row.setup,          {"image_builder", row.path, "out"},
            row.builder_output, row.builder_status, left};
        run_case(tested_builder(), builder);
        const command_case inspect = {row.name,           row.setup,          {"image_inspect", row.path},
                                      row.inspect_output, row.inspect_status, {}};
        run_case(tested_inspect(), inspect);
    }
}

TEST(odd_sources, both_commands_refuse_what_they_cannot_measure)
{
    check_rows({
        {"an empty device (NUL on Windows) is an empty source, and too short an image",
         {},
         commands_on_windows() ? "NUL" : "/dev/null",
         "",
         0,
         image_of(""),
         IMAGE_TOO_SHORT,
         1},
        // One message on every file system, though some open a directory and
        // each measures it differently.
        {"a directory",
         [](const std::string& directory) { mkdir(path_in(directory, "source").c_str(), 0755); }, "source",
         SOURCE_NOT_OPENED, FAILED, std::nullopt, IMAGE_NOT_OPENED, 255},
        // Neither is read: the length is judged first.
        {"a sparse file of 4 GiB and 10 bytes does not wrap to 10",
         [](const std::string& directory) { sparse(directory, (off_t{1} << 32) + 10); }, "source",
         SOURCE_TOO_LONG, FAILED, std::nullopt, IMAGE_TOO_LONG, 1},
        // Past 2 GiB a 32-bit host without 64-bit file offsets cannot even open it.
        {"a sparse file of 3 GiB", [](const std::string& directory) { sparse(directory, off_t{3} << 30); },
         "source", SOURCE_TOO_LONG, FAILED, std::nullopt, IMAGE_TOO_LONG, 1},
    });
}

// The report image_inspect gives for bytes of at least a header whose first
// word is not their length, written from the bytes themselves.
std::string length_mismatch_report(const std::string& bytes)
{
    char lines[256];
    (void)std::snprintf(lines, sizeof lines,
                        "total_length: %u\nreserved0: 0x%08x\nchecksum: 0x%08x\nreserved1: 0x%08x\n"
                        "payload: %zu bytes\ntotal_length does not match the file size\n",
                        static_cast<unsigned>(reference_word(bytes, 0)),
                        static_cast<unsigned>(reference_word(bytes, 4)),
                        static_cast<unsigned>(reference_word(bytes, 8)),
                        static_cast<unsigned>(reference_word(bytes, 12)), bytes.size() - 16);
    return lines;
}

// Files only Linux has: /proc, devices, the directories of other file
// systems. Pipes and FIFOs are streams (stream_sources_test.cpp).
TEST(odd_sources, linux_files)
{
    if (commands_on_windows())
        GTEST_SKIP() << "/proc, /sys and /dev/zero are Linux's";
    // Files that measure wrong, read here as the commands must read them: to
    // their end. /proc/version measures 0 bytes and holds a line of some 150;
    // a sysfs file measures a page and holds a few bytes.
    const std::string version = read_file("/proc/version");
    const std::string sysfs_path = "/sys/devices/system/cpu/possible";
    const std::string sysfs = read_file(sysfs_path);
    struct stat measured {};
    ASSERT_EQ(stat("/proc/version", &measured), 0);
    ASSERT_EQ(measured.st_size, 0);
    ASSERT_GT(version.size(), 16U);
    ASSERT_LT(version.size(), 16368U);
    ASSERT_EQ(stat(sysfs_path.c_str(), &measured), 0);
    ASSERT_GT(static_cast<std::size_t>(measured.st_size), sysfs.size());
    ASSERT_LT(sysfs.size(), 16U);
    ASSERT_GT(read_file("/proc/kallsyms").size(), 16368U);
    check_rows({
        {"a /proc file measures 0 bytes and is read to its end",
         {},
         "/proc/version",
         "",
         0,
         image_of(version),
         length_mismatch_report(version),
         1},
        {"a sysfs file measures a page and holds a few bytes",
         {},
         sysfs_path,
         "",
         0,
         image_of(sysfs),
         IMAGE_TOO_SHORT,
         1},
        // Read no further than one byte past the limit.
        {"a /proc file that measures 0 bytes and holds more than an image",
         {},
         "/proc/kallsyms",
         SOURCE_TOO_LONG,
         FAILED,
         std::nullopt,
         IMAGE_TOO_LONG,
         1},
        // Read as a stream, no further than one byte past the limit.
        {"a device that never ends",
         {},
         "/dev/zero",
         SOURCE_TOO_LONG,
         FAILED,
         std::nullopt,
         IMAGE_TOO_LONG,
         1},
        {"a directory on tmpfs",
         {},
         "/dev/shm",
         SOURCE_NOT_OPENED,
         FAILED,
         std::nullopt,
         IMAGE_NOT_OPENED,
         255},
        {"a directory under /proc",
         {},
         "/proc/self",
         SOURCE_NOT_OPENED,
         FAILED,
         std::nullopt,
         IMAGE_NOT_OPENED,
         255},
        {"a directory under /sys",
         {},
         "/sys/kernel",
         SOURCE_NOT_OPENED,
         FAILED,
         std::nullopt,
         IMAGE_NOT_OPENED,
         255},
    });
}

} // namespace
