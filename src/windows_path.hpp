// A path as the command line gives it (WTF-8, command_line.hpp) made the
// full UTF-16 path that Windows' wide-character calls take at any length.
#pragma once

#include <cstddef>

// The longest path the wide-character calls take, prefix included.
inline constexpr std::size_t WINDOWS_PATH_SIZE = 32768;

// The full path, prefixed so that no 260-character limit applies: \\?\ for
// a drive, \\?\UNC\ for a share; a device (\\.\NUL) stays as it is, and a
// path given with \\?\ is used as it is spelt, as the calls take it. False
// for a path that is not WTF-8 or is longer than the calls take.
bool windows_long_path(const char* path, wchar_t (&full)[WINDOWS_PATH_SIZE]);

// Whether the text begins with start.
bool starts_with(const wchar_t* text, const wchar_t* start);

// Adds more to the end of a path of length characters; false, the path
// unchanged past its end, where the whole would not fit.
bool append_to_path(wchar_t (&text)[WINDOWS_PATH_SIZE], std::size_t& length, const wchar_t* more);
