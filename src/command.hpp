// What both commands do as commands: the name their usage line prints, the
// signals of failed writes ignored, and a message reported.
#pragma once

#include <csignal>
#include <cstdio>

// Linux hands a program started with no arguments at all an empty name in
// place of none.
inline const char* program_name(int argc, char* argv[], const char* name_when_unnamed)
{
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    return named ? argv[0] : name_when_unnamed;
}

// A write past a file-size limit and one to a pipe no one reads would end
// the run by a signal, with no message and no status of its own: ignored,
// they make the write fail as any other failed write does. Windows has
// neither signal.
inline void ignore_signals_of_failed_writes()
{
#if defined(SIGXFSZ)
    (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(SIGPIPE)
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
}

inline void report(const char* message)
{
    (void)std::fputs(message, stdout);
}
