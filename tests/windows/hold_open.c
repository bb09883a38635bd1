/* For the Windows tests: holds a file open for reading, sharing it with no
 * other open, for the given milliseconds, as an editor or a flasher may. */
#define WIN32_LEAN_AND_MEAN
#include <stdlib.h>
#include <windows.h>

int main(int argc, char *argv[])
{
    HANDLE file;
    if (argc != 3)
        return 2;
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    Sleep((DWORD)strtoul(argv[2], NULL, 10));
    CloseHandle(file);
    return 0;
}
