// Ending a Windows run that Ctrl+C, Ctrl+Break or a closed console stops:
// the new file that has no name yet is removed and closed, then the run
// ends with a failure's status, unless it is in a step stops wait for.
#include "console_stop.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// As every failure ends: "if errorlevel 1" sees it.
constexpr UINT STOPPED_STATUS = 255;

// The console's handler runs on a thread of its own: the section keeps it
// from a step that must be done whole, and the flag tells the run's thread,
// as it lets the section go, that a stop is waiting.
CRITICAL_SECTION held_section;
volatile LONG stop_came = 0;
// How many steps of the run's thread hold the section, one inside another.
int held_depth = 0;
HANDLE unnamed_file = INVALID_HANDLE_VALUE;

// Called with the section held, so that no other thread goes on. The file's
// handle is closed before the run ends: removed on its last close, it is
// gone once the run is, not when the system gets round to closing a dead
// process's handles.
[[noreturn]] void end_stopped_run()
{
    if (unnamed_file != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO removal{};
        removal.DeleteFile = TRUE;
        (void)SetFileInformationByHandle(unnamed_file, FileDispositionInfo, &removal, sizeof removal);
        (void)CloseHandle(unnamed_file);
        unnamed_file = INVALID_HANDLE_VALUE;
    }
    // Nothing is flushed or run at exit that another thread may have been
    // stopped inside.
    (void)TerminateProcess(GetCurrentProcess(), STOPPED_STATUS);
    for (;;)
        Sleep(INFINITE);
}

BOOL WINAPI on_console_stop(DWORD /*event*/)
{
    (void)InterlockedExchange(&stop_came, 1);
    EnterCriticalSection(&held_section);
    end_stopped_run();
}

} // namespace

void end_stopped_runs_as_failures()
{
    InitializeCriticalSection(&held_section);
    (void)SetConsoleCtrlHandler(on_console_stop, TRUE);
}

stops_held::stops_held()
{
    EnterCriticalSection(&held_section);
    ++held_depth;
}

stops_held::~stops_held()
{
    // Inside an outer step, the stop waits for that one's end.
    if (held_depth == 1 && InterlockedCompareExchange(&stop_came, 0, 0) != 0)
        end_stopped_run();
    --held_depth;
    LeaveCriticalSection(&held_section);
}

void remember_temporary_file(void* file)
{
    unnamed_file = file;
}
