// Reading a file whole: what is measured, refused before a read, and refused
// when the file holds more than it measured, for the kinds of file a source
// or an image may be.
#include "command_runner.hpp"
#include "command_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct read_case {
    const char* name;
    std::string path;
    std::size_t limit;
    read_outcome expected;
    std::string expected_bytes;
};

whole_file read_path(const std::string& path, std::vector<unsigned char>& block)
{
    owned_file file = open_unbuffered(path.c_str(), "rb");
    EXPECT_TRUE(file) << path;
    if (!file)
        return {read_outcome::read_failed, 0};
    return read_whole(file.get(), block.data(), block.size());
}

TEST(read_whole, files_of_every_kind)
{
    scratch_directory scratch;
    const std::string five = scratch.path + "/five";
    write_file(five, "12345");
    const read_case cases[] = {
        {"a file within the limit", five, 5, read_outcome::read, "12345"},
        {"a file one byte over the limit is not read", five, 4, read_outcome::too_long, ""},
        {"an empty device", "/dev/null", 16, read_outcome::read, ""},
        {"a /proc file holds more than it measures", "/proc/self/status", 16, read_outcome::too_long, ""},
        {"a device that never ends", "/dev/zero", 16, read_outcome::too_long, ""},
    };
    for (const read_case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<unsigned char> block(test.limit);
        whole_file read = read_path(test.path, block);
        EXPECT_EQ(read.outcome, test.expected);
        EXPECT_EQ(std::string(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(read.length)),
                  test.expected_bytes);
    }
}

// A pipe cannot be measured: it may be any length, so it is too long.
TEST(read_whole, a_pipe_is_too_long)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "abc", 3), 3);
    close(ends[1]);
    owned_file file{fdopen(ends[0], "rb")};
    ASSERT_TRUE(file);
    std::vector<unsigned char> block(16);
    EXPECT_EQ(read_whole(file.get(), block.data(), block.size()).outcome, read_outcome::too_long);
}

} // namespace
