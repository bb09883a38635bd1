// Reading a file whole: a plain file measured, then its end confirmed; a
// stream to its end, or one byte past the limit.
#include "whole_file.hpp"
#include "owned_file.hpp"

#include <cstdio>
#include <sys/stat.h>

namespace {

enum class file_kind { plain, stream, directory };

// Asked before the file is opened, since a directory opens on some file
// systems and measures differently on each. A plain file has a length to
// measure; a stream (a pipe, a FIFO, a terminal, a device) has none and is
// read to its end. A path that cannot be looked at is left to fopen, and is
// measured if it opens.
file_kind kind_of(const char* path)
{
    struct stat status {};
    if (stat(path, &status) != 0 || S_ISREG(status.st_mode))
        return file_kind::plain;
    return S_ISDIR(status.st_mode) ? file_kind::directory : file_kind::stream;
}

// The stream's own buffer would split a read of a whole image into several
// read(2) calls and cost a heap block; the caller's block is the only one.
owned_file open_unbuffered(const char* path, const char* mode)
{
    owned_file file{std::fopen(path, mode)};
    if (file)
        (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// The length found by seeking to the end, or -1 when it cannot be found. A
// failed seek to the end counts as unknown too: some file systems
// refuse it for a directory and then report position 0.
// Windows' long has 32 bits even on a 64-bit host, where ftell would give a
// file of 4 GiB and 10 bytes as 10: its 64-bit forms measure there. Elsewhere
// long is as wide as a file offset, or seeking past its range fails.
long long file_length(std::FILE* file)
{
#if defined(_WIN32)
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return -1;
    long long length = _ftelli64(file);
#else
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    long long length = std::ftell(file);
#endif
    (void)std::fseek(file, 0, SEEK_SET);
    return length;
}

// Reads an open file of this kind whole into a block of limit bytes.
// A plain file is measured first, so that a large one is never read, and is
// then read in one read. One that cannot be measured may be any length, so
// it is too long. It can also hold more than seeking measures (/proc files
// measure 0) or grow while it is read: the measured length is trusted only
// when one more read finds the end there.
// A stream is read until it ends, but no further than one byte past the
// limit, so that one longer than the limit is refused at once, whether or
// not it ever ends (/dev/zero). fread reads on until it has all it asked
// for, the end or an error: fewer bytes with the end-of-file flag and no
// error are the whole stream.
read_result read_open_file(std::FILE* file, file_kind kind, unsigned char* block, std::size_t limit)
{
    std::size_t wanted = limit;
    if (kind != file_kind::stream) {
        long long length = file_length(file);
        if (length < 0 || static_cast<unsigned long long>(length) > limit)
            return {read_status::too_long, 0};
        wanted = static_cast<std::size_t>(length);
    }
    std::size_t size = std::fread(block, 1, wanted, file);
    if (size < wanted) {
        // A plain file that ends before its measured length has shrunk.
        bool ended = kind == file_kind::stream && std::feof(file) != 0 && std::ferror(file) == 0;
        return ended ? read_result{read_status::read, size} : read_result{read_status::failed, 0};
    }
    if (std::fgetc(file) != EOF)
        return {read_status::too_long, 0};
    if (std::ferror(file) != 0)
        return {read_status::failed, 0};
    return {read_status::read, size};
}

} // namespace

read_result read_whole_file(const char* path, unsigned char* block, std::size_t limit)
{
    file_kind kind = kind_of(path);
    if (kind == file_kind::directory)
        return {read_status::not_opened, 0};
    // A FIFO opens once it has a writer, as cat waits for one.
    owned_file file = open_unbuffered(path, "rb");
    if (!file)
        return {read_status::not_opened, 0};
    return read_open_file(file.get(), kind, block, limit);
}
