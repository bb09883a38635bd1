// Reading a file whole, judged by what it holds: a plain file that measures
// too long is never read; anything else is read to its end, or one byte past
// the limit.
#include "whole_file.hpp"
#include "whole_file_platform.hpp"

#include <cstdio>

namespace {

// Reads an open file whole into a block of limit bytes.
// A plain file whose length is known is read in one read of that length,
// and one more read confirms its end there. What it measures does not bound
// what it holds: a /proc file measures 0 bytes, a sysfs file a page of
// which it holds a few bytes, and a file may grow while it is read. So a
// file that measures 0 or cannot be measured, one that ends before its
// length and one that goes on past it are read to their end as a stream is.
// A stream is read until it ends, but no further than one byte past the
// limit, so that one longer than the limit is refused at once, whether or
// not it ever ends (/dev/zero). fread reads on until it has all it asked
// for, the end or an error: fewer bytes with the end-of-file flag and no
// error are the whole file.
read_result read_open_file(std::FILE* file, unsigned char* block, std::size_t limit)
{
    long long length = length_left(file);
    if (length >= 0 && static_cast<unsigned long long>(length) > limit)
        return {read_status::too_long, 0};
    std::size_t wanted = length > 0 ? static_cast<std::size_t>(length) : limit;
    std::size_t size = std::fread(block, 1, wanted, file);
    if (size == wanted && size < limit) {
        int next = std::fgetc(file);
        if (next != EOF) {
            block[size++] = static_cast<unsigned char>(next);
            size += std::fread(block + size, 1, limit - size, file);
        }
    }
    if (std::ferror(file) != 0)
        return {read_status::failed, 0};
    if (size < limit)
        return std::feof(file) != 0 ? read_result{read_status::read, size}
                                    : read_result{read_status::failed, 0};
    if (std::fgetc(file) != EOF)
        return {read_status::too_long, 0};
    if (std::ferror(file) != 0)
        return {read_status::failed, 0};
    return {read_status::read, size};
}

} // namespace

read_result read_whole_file(const char* path, unsigned char* block, std::size_t limit)
{
    // A FIFO opens once it has a writer, as cat waits for one.
    owned_stream file = open_to_read(path);
    if (!file)
        return {read_status::not_opened, 0};
    // The stream's own buffer would split a read of a whole image into
    // several read(2) calls and cost a heap block; the caller's block is the
    // only one.
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return read_open_file(file.get(), block, limit);
}
