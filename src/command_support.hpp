// What the commands share: streams that close themselves, measuring a file
// by seeking and confirming its end, and the name to print in a usage line.
#pragma once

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

// What one more read after the measured length finds. A file can hold more
// than seeking measures (/proc files measure 0, /dev/zero never ends) or grow
// while it is read; a measured length is trusted only when the file ends there.
enum class file_end { reached, more_bytes, read_error };

inline file_end confirm_end(std::FILE* file)
{
    if (std::fgetc(file) != EOF)
        return file_end::more_bytes;
    return std::ferror(file) != 0 ? file_end::read_error : file_end::reached;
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
