// Opening and measuring a file to read on POSIX systems: this run's own
// descriptors are read through themselves, where they stand, as a shell's
// redirections give them; opening such a path anew would start a file over
// from its beginning, and a socket refuses it.
#include "descriptor_path.hpp"
#include "whole_file_platform.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

owned_stream open_to_read(const char* path)
{
    struct stat named {};
    // A path that cannot be looked at is left to fopen.
    if (stat(path, &named) != 0)
        return owned_stream{std::fopen(path, "rb")};
    if (S_ISDIR(named.st_mode))
        return owned_stream{};
    named_descriptor descriptor = descriptor_named(path, O_RDONLY);
    if (descriptor.kind != descriptor_kind::own)
        return owned_stream{std::fopen(path, "rb")};
    int number = descriptor.number;
    // A copy, so that closing the stream leaves the run's descriptor open.
    int copy = fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return owned_stream{};
    owned_stream file{fdopen(copy, "rb")};
    if (!file)
        (void)close(copy);
    return file;
}

// Measured on the descriptor, not by seeking: a descriptor read where it
// stands has its bytes from there to the end.
long long length_left(std::FILE* file)
{
    int number = fileno(file);
    struct stat status {};
    if (fstat(number, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    off_t position = lseek(number, 0, SEEK_CUR);
    if (position < 0 || position > status.st_size)
        return -1;
    return static_cast<long long>(status.st_size - position);
}
