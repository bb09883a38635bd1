/* For the Windows tests: holds a file open as another program may, in one of
 * three ways: "unshared", for reading and sharing it with no other open, as
 * an editor or a flasher may; "undeletable", for reading and sharing reading
 * and writing but not removal, so that the file opens but cannot be renamed
 * over; "locked", for writing and sharing everything, with a byte-range lock
 * on the whole file. Once the file is held it makes the second file, and it
 * lets go when the third appears (or after two minutes), so that a test need
 * not guess how long wine takes. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string.h>

int main(int argc, char *argv[])
{
    HANDLE file;
    HANDLE held;
    DWORD access = GENERIC_READ;
    DWORD share = 0;
    DWORD waited;
    OVERLAPPED whole_file;
    if (argc != 5)
        return 2;
    if (strcmp(argv[1], "undeletable") == 0) {
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if (strcmp(argv[1], "locked") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (strcmp(argv[1], "unshared") != 0) {
        return 2;
    }
    file = CreateFileA(argv[2], access, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    memset(&whole_file, 0, sizeof whole_file);
    if (strcmp(argv[1], "locked") == 0 &&
        !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole_file))
        return 1;
    held = CreateFileA(argv[3], GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(held);
    for (waited = 0; waited < 120000 && GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES; waited += 10)
        Sleep(10);
    CloseHandle(file);
    return 0;
}
