// A path as the command line gives it (UTF-8) made the full UTF-16 path
// that Windows' wide-character calls take at any length.
#pragma once

#include <cstddef>

// The longest path the wide-character calls take, prefix included.
inline constexpr std::size_t WINDOWS_PATH_SIZE = 32768;

// The full path, prefixed so that no 260-character limit applies: \\?\ for
// a drive, \\?\UNC\ for a share; a device (\\.\NUL) and a path already
// prefixed stay as they are. False for a path that is not UTF-8 or is
// longer than the calls take.
bool windows_long_path(const char* path, wchar_t (&full)[WINDOWS_PATH_SIZE]);
