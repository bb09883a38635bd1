/* For the Windows tests: holds a file open for reading, sharing it with no
 * other open, as an editor or a flasher may. Once the file is held it makes
 * the second file, and it lets go when the third appears (or after two
 * minutes), so that a test need not guess how long wine takes. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main(int argc, char *argv[])
{
    HANDLE file;
    HANDLE held;
    DWORD waited;
    if (argc != 4)
        return 2;
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    held = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(held);
    for (waited = 0; waited < 120000 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; waited += 10)
        Sleep(10);
    CloseHandle(file);
    return 0;
}
