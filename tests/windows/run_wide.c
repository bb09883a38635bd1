/* For the Windows tests: starts a program from a Windows parent with a wide
 * command line, as Windows programs start one another, so that an argument
 * may hold what no UTF-8 can: in each argument after the program, \uXXXX
 * stands for that UTF-16 code unit, a lone surrogate too. The arguments are
 * joined with spaces, unquoted: none of the tests' holds a space or a quote.
 * The program shares this one's standard handles, and its status is this
 * one's. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wchar.h>

static wchar_t command_line[32768];

static int hex_digit(wchar_t letter)
{
    if (letter >= L'0' && letter <= L'9')
        return letter - L'0';
    if (letter >= L'a' && letter <= L'f')
        return letter - L'a' + 10;
    if (letter >= L'A' && letter <= L'F')
        return letter - L'A' + 10;
    return -1;
}

int wmain(int argc, wchar_t *argv[])
{
    size_t length = 0;
    int index;
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    DWORD status = 1;
    if (argc < 2)
        return 2;
    for (index = 1; index < argc; ++index) {
        const wchar_t *letter = argv[index];
        if (index > 1)
            command_line[length++] = L' ';
        while (*letter != L'\0' && length + 2 < sizeof command_line / sizeof command_line[0]) {
            if (index > 1 && letter[0] == L'\\' && letter[1] == L'u' && hex_digit(letter[2]) >= 0 &&
                hex_digit(letter[3]) >= 0 && hex_digit(letter[4]) >= 0 && hex_digit(letter[5]) >= 0) {
                command_line[length++] = (wchar_t)(hex_digit(letter[2]) << 12 | hex_digit(letter[3]) << 8 |
                                                   hex_digit(letter[4]) << 4 | hex_digit(letter[5]));
                letter += 6;
            } else {
                command_line[length++] = *letter++;
            }
        }
    }
    command_line[length] = L'\0';
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!CreateProcessW(argv[1], command_line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        return 2;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
