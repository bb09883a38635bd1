// Opening and measuring a file to read on Windows: the wide-character calls
// with the long-path prefix, so that every path the system takes is read.
#include "whole_file_platform.hpp"
#include "windows_path.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <io.h>
#include <sys/stat.h>

owned_stream open_to_read(const char* path)
{
    static wchar_t full[WINDOWS_PATH_SIZE];
    if (!windows_long_path(path, full))
        return owned_stream{};
    DWORD attributes = GetFileAttributesW(full);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return owned_stream{};
    return owned_stream{_wfopen(full, L"rb")};
}

// Windows' long has 32 bits even on a 64-bit host: the 64-bit forms measure
// a file of 4 GiB and 10 bytes as that, not as 10.
long long length_left(std::FILE* file)
{
    int number = _fileno(file);
    struct _stati64 status {};
    if (_fstati64(number, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)
        return -1;
    long long position = _telli64(number);
    if (position < 0 || position > status.st_size)
        return -1;
    return status.st_size - position;
}
