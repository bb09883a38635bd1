// What the commands share: what kind of file a path names, reading a file
// whole (measured and confirmed, or a stream to its end), the name to print
// in a usage line, and the signals a failed write raises.
#pragma once

#include "owned_file.hpp"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <sys/stat.h>

// The stream's own buffer would split a read of a whole image into several
// read(2) calls and cost a heap block; the caller's block is the only one.
inline owned_file open_unbuffered(const char* path, const char* mode)
{
    owned_file file{std::fopen(path, mode)};
    if (file)
        (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

enum class file_kind { plain, stream, directory };

// Asked before the file is opened, since a directory opens on some file
// systems and measures differently on each. A plain file has a length to
// measure; a stream (a pipe, a FIFO, a terminal, a device) has none and is
// read to its end. A path that cannot be looked at is left to fopen, and is
// measured if it opens.
inline file_kind kind_of(const char* path)
{
    struct stat status {};
    if (stat(path, &status) != 0 || S_ISREG(status.st_mode))
        return file_kind::plain;
    return S_ISDIR(status.st_mode) ? file_kind::directory : file_kind::stream;
}

// The length found by seeking to the end, or -1 when it cannot be found. A
// failed seek to the end counts as unknown too: some file systems
// refuse it for a directory and then report position 0.
// Windows' long has 32 bits even on a 64-bit host, where ftell would give a
// file of 4 GiB and 10 bytes as 10: its 64-bit forms measure there. Elsewhere
// long is as wide as a file offset, or seeking past its range fails.
inline long long file_length(std::FILE* file)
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

enum class read_status { read, too_long, failed };

struct read_result {
    read_status status;
    std::size_t length;
};

// Reads a file of this kind whole into a block of limit bytes.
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
inline read_result read_whole(std::FILE* file, file_kind kind, unsigned char* block, std::size_t limit)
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

// Linux hands a program started with no arguments at all an empty name in
// place of none.
inline const char* program_name(int argc, char* argv[], const char* name_when_unnamed)
{
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    return named ? argv[0] : name_when_unnamed;
}

// A write past a file-size limit and one to a pipe no one reads would end
// the run by a signal, with no message and no status of its own: ignored,
// they make the write fail as any other failed write does. Windows has
// neither signal.
inline void ignore_signals_of_failed_writes()
{
#if defined(SIGXFSZ)
    (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(SIGPIPE)
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
}

inline void report(const char* message)
{
    (void)std::fputs(message, stdout);
}
