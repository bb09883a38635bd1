// Opening and measuring a file to read on POSIX systems: this run's own
// descriptors are read through themselves, as a shell's redirections give
// them.
#include "whole_file_platform.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The number after the prefix, or -1 where the path is not the prefix and
// digits alone.
int number_after(const char* path, const char* prefix)
{
    std::size_t prefix_length = std::strlen(prefix);
    if (std::strncmp(path, prefix, prefix_length) != 0)
        return -1;
    const char* digits = path + prefix_length;
    if (*digits < '0' || *digits > '9' || std::strlen(digits) > 9)
        return -1;
    char* end = nullptr;
    long number = std::strtol(digits, &end, 10);
    return *end == '\0' ? static_cast<int>(number) : -1;
}

// The descriptor of this run that the path names and that may be read, or
// -1. Opening such a path opens the file anew, which a socket refuses
// (ENXIO) and which starts a file over from its beginning; a redirection
// means the descriptor as it stands. The name is trusted only when it leads
// to the very file the descriptor holds.
int own_descriptor(const char* path, const struct stat& named)
{
    int number = std::strcmp(path, "/dev/stdin") == 0 ? STDIN_FILENO : number_after(path, "/dev/fd/");
    if (number < 0)
        number = number_after(path, "/proc/self/fd/");
    struct stat held {};
    if (number < 0 || fstat(number, &held) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return -1;
    int access = fcntl(number, F_GETFL);
    return access >= 0 && (access & O_ACCMODE) != O_WRONLY ? number : -1;
}

} // namespace

owned_file open_to_read(const char* path)
{
    struct stat named {};
    // A path that cannot be looked at is left to fopen.
    if (stat(path, &named) != 0)
        return owned_file{std::fopen(path, "rb")};
    if (S_ISDIR(named.st_mode))
        return owned_file{};
    int number = own_descriptor(path, named);
    if (number < 0)
        return owned_file{std::fopen(path, "rb")};
    // A copy, so that closing the stream leaves the run's descriptor open.
    int copy = fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return owned_file{};
    owned_file file{fdopen(copy, "rb")};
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
