/* For the Windows tests: what a plain program makes of a destination, the
 * oracle the command is held against. It reads the first file whole and
 * writes it to the second by one CreateFileW that creates or truncates it,
 * sharing what the C library's fopen shares, and one WriteFile. Status 0
 * when written, 1 when the open is refused, 2 when the write or the close
 * fails, 3 when the first file cannot be read. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static unsigned char content[65536];

int wmain(int argc, wchar_t *argv[])
{
    HANDLE source;
    HANDLE destination;
    DWORD size = 0;
    DWORD written = 0;
    BOOL read;
    if (argc != 3)
        return 3;
    source =
        CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (source == INVALID_HANDLE_VALUE)
        return 3;
    read = ReadFile(source, content, sizeof content, &size, NULL);
    CloseHandle(source);
    if (!read)
        return 3;
    destination = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (destination == INVALID_HANDLE_VALUE)
        return 1;
    if (!WriteFile(destination, content, size, &written, NULL) || written != size) {
        CloseHandle(destination);
        return 2;
    }
    return CloseHandle(destination) ? 0 : 2;
}
