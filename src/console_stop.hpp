// Ctrl+C, Ctrl+Break and a closed console on Windows: each ends a run as a
// failure ends it, status 255, at any moment. Elsewhere the ending signals'
// own actions end a run, by the signal, which a shell takes for a failure.
#pragma once

#if defined(_WIN32)

// Installed first in a run: Windows' own action would end it with a status
// that "if errorlevel 1" takes for success, and wine's with 0.
void end_stopped_runs_as_failures();

// Keeps a stop from ending the run while it is held: what is done meanwhile
// (a file made and recorded, a name given, a write in place) is done whole,
// and a stop that came meanwhile ends the run once it is let go.
struct stops_held {
    stops_held();
    ~stops_held();
    stops_held(const stops_held&) = delete;
    stops_held& operator=(const stops_held&) = delete;
};

// The new file that has no name yet, which a stop removes before the run
// ends; none again once it is named or removed. Set while stops are held.
void remember_temporary_file(void* file);

#else

inline void end_stopped_runs_as_failures() {}

#endif
