// The few file system calls in which Windows and POSIX differ, for writing
// an image aside and putting it in the destination's place.
#pragma once

#include "command_support.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// A path as long as any the system takes.
constexpr std::size_t PATH_SIZE = PATH_MAX;

// Where a path's folder ends: Windows also takes a backslash, and the colon
// after a drive letter.
inline bool ends_folder(char character)
{
#if defined(_WIN32)
    return character == '/' || character == '\\' || character == ':';
#else
    return character == '/';
#endif
}

inline unsigned long process_number()
{
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Creates a file that is not there yet, for unbuffered binary writing. The
// Windows C library takes no "x" in a mode, so there the file is made with
// O_EXCL and then given a stream.
inline owned_file open_new(const char* path)
{
#if defined(_WIN32)
    int descriptor = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0)
        return owned_file{};
    owned_file file{_fdopen(descriptor, "wb")};
    if (!file) {
        (void)_close(descriptor);
        return file;
    }
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
#else
    return open_unbuffered(path, "wbx");
#endif
}

// The file a destination names: the path itself, or where a symbolic link
// leads, resolved into the given block, so that the link stays and the file
// it points to gets the image. Null when a link leads nowhere.
inline const char* target_of(const char* path, char (&resolved)[PATH_SIZE])
{
#if defined(_WIN32)
    (void)resolved;
    return path;
#else
    struct stat status {};
    if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode))
        return path;
    return realpath(path, resolved);
#endif
}

// Whether the path names a device on Windows (NUL, CON, a COM port), which
// stat does not say and which a rename cannot replace. On POSIX stat tells
// a device from a file.
inline bool names_windows_device(const char* path)
{
#if defined(_WIN32)
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD type = GetFileType(handle);
    (void)CloseHandle(handle);
    return type != FILE_TYPE_DISK;
#else
    (void)path;
    return false;
#endif
}

// Gives the new file the mode and owner of the one it replaces, where this
// run may set them. Windows files inherit their folder's permissions.
inline void keep_mode_and_owner(std::FILE* file, const struct stat& status)
{
#if defined(_WIN32)
    (void)file;
    (void)status;
#else
    // The owner first: changing it may clear the set-user-ID bits. A run
    // that may not give the file away leaves it its own.
    [[maybe_unused]] int owner_kept = fchown(fileno(file), status.st_uid, status.st_gid);
    (void)fchmod(fileno(file), status.st_mode & 07777);
#endif
}

// Puts the file in the place of the target, replacing it in one step; 0 or
// an errno value. Windows' rename refuses a target that exists, and a
// replacement fails while another process is replacing the same target: it
// is tried again, for up to about a second, before it counts as failed.
inline int replace_file(const char* file, const char* target)
{
#if defined(_WIN32)
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        if (MoveFileExA(file, target, MOVEFILE_REPLACE_EXISTING) != 0)
            return 0;
        DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
        Sleep(attempt < 10 ? 1 : 10);
    }
    return EACCES;
#else
    return std::rename(file, target) == 0 ? 0 : errno;
#endif
}
