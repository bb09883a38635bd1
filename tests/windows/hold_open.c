/* For the Windows tests: holds a file open as another program may, in one of
 * three ways: "unshared", for reading and sharing it with no other open, as
 * an editor or a flasher may; "removing", for reading and removal, sharing
 * reading and writing, as a program about to remove or rename it holds it;
 * "undeletable", for reading and sharing reading
 * and writing but not removal, so that the file opens but cannot be renamed
 * over; "locked", for writing and sharing everything, with a byte-range lock
 * on the whole file; "mapped", for reading and sharing everything, with a
 * view of the file mapped, as a program that reads a file by its pages may
 * have (Windows cuts no file while a view of it is mapped). Once the file is held it makes the second file,
 * and it lets go when the third appears (or after two minutes), so that a test need not guess how long wine
 * takes. Or, as "pipe", it makes the named pipe the path names, then the second file, and the second's name
 * with ".read" once a reader has opened the pipe; when the third appears it writes "abc" and closes the pipe:
 * a source that holds a run at its start for as long as the test wants. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string.h>

static int mark(const char *path)
{
    HANDLE marker = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker == INVALID_HANDLE_VALUE)
        return 0;
    CloseHandle(marker);
    return 1;
}

static void wait_for(const char *path)
{
    DWORD waited;
    for (waited = 0; waited < 120000 && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; waited += 10)
        Sleep(10);
}

static int serve_pipe(const char *name, const char *held_marker, const char *release_marker)
{
    char read_marker[4096];
    DWORD written = 0;
    HANDLE pipe =
        CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE || strlen(held_marker) + sizeof ".read" > sizeof read_marker)
        return 1;
    strcpy(read_marker, held_marker);
    strcat(read_marker, ".read");
    if (!mark(held_marker))
        return 1;
    if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 1;
    if (!mark(read_marker))
        return 1;
    wait_for(release_marker);
    if (!WriteFile(pipe, "abc", 3, &written, NULL) || written != 3)
        return 1;
    FlushFileBuffers(pipe);
    CloseHandle(pipe);
    return 0;
}

int main(int argc, char *argv[])
{
    HANDLE file;
    HANDLE mapping;
    DWORD access = GENERIC_READ;
    DWORD share = 0;
    OVERLAPPED whole_file;
    if (argc != 5)
        return 2;
    if (strcmp(argv[1], "pipe") == 0)
        return serve_pipe(argv[2], argv[3], argv[4]);
    if (strcmp(argv[1], "undeletable") == 0) {
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if (strcmp(argv[1], "locked") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (strcmp(argv[1], "removing") == 0) {
        access = GENERIC_READ | DELETE;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if (strcmp(argv[1], "mapped") == 0) {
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
    if (strcmp(argv[1], "mapped") == 0) {
        mapping = CreateFileMappingA(file, NULL, PAGE_READONLY, 0, 0, NULL);
        if (mapping == NULL || MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) == NULL)
            return 1;
    }
    if (!mark(argv[3]))
        return 1;
    wait_for(argv[4]);
    CloseHandle(file);
    return 0;
}
