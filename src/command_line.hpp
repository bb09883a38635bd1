// The arguments as the system holds them. Windows holds them in UTF-16, and
// a narrow main gets them in UTF-8, with each lone surrogate (a name Windows
// allows) turned into U+FFFD, which names another file: the paths are taken
// from the wide command line instead, in WTF-8, which keeps every code unit
// and which windows_path.hpp turns back. Elsewhere they are main's own.
#pragma once

#if defined(_WIN32)

// The arguments of the wide command line, as many as main was given; main's
// own where that line cannot be had. Valid for the whole run.
char** arguments_as_given(int argc, char* argv[]);

#else

inline char** arguments_as_given(int /*argc*/, char* argv[])
{
    return argv;
}

#endif
