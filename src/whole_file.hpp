// Reading a source or an image whole into the caller's block, however the
// path names it: a plain file, a stream, or a directory that is refused.
#pragma once

#include <cstddef>

enum class read_status { read, not_opened, too_long, failed };

// The length counts only when the file was read.
struct read_result {
    read_status status;
    std::size_t length;
};

// Opens the file the path names, reads it whole into a block of limit bytes
// and closes it before it returns, so that the caller may then open the same
// path to write it. A directory is not opened at all.
read_result read_whole_file(const char* path, unsigned char* block, std::size_t limit);
