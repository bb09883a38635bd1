// What the commands share: streams that close themselves, reading a file
// whole whose length is measured and confirmed, and the name to print in a
// usage line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

struct file_close {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using owned_file = std::unique_ptr<std::FILE, file_close>;

// The stream's own buffer would split a read of a whole image into several
// read(2) calls and cost a heap block; the caller's block is the only one.
inline owned_file open_unbuffered(const char* path, const char* mode)
{
    owned_file file{std::fopen(path, mode)};
    if (file)
        (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// The length found by seeking to the end, or -1 when it cannot be found (a
// pipe). A failed seek to the end counts as unknown too: some file systems
// refuse it for a directory and then report position 0.
inline long file_length(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    long length = std::ftell(file);
    (void)std::fseek(file, 0, SEEK_SET);
    return length;
}

enum class read_status { read, too_long, failed };

struct read_result {
    read_status status;
    std::size_t length;
};

// Reads a file whole into a block of limit bytes. The length is judged
// before anything is read, so a large file is never read whole; one that
// cannot be measured may be any length, so it is too long. A file can also
// hold more than seeking measures (/proc files measure 0, /dev/zero never
// ends) or grow while it is read: the measured length is trusted only when
// one more read finds the end there.
inline read_result read_whole(std::FILE* file, unsigned char* block, std::size_t limit)
{
    long length = file_length(file);
    if (length < 0 || static_cast<std::size_t>(length) > limit)
        return {read_status::too_long, 0};
    auto size = static_cast<std::size_t>(length);
    if (std::fread(block, 1, size, file) != size)
        return {read_status::failed, 0};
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

inline void report(const char* message)
{
    (void)std::fputs(message, stdout);
}
