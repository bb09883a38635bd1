// What reading a file whole needs from each platform: opening the file a
// path names, and how much of it is left to read.
#pragma once

#include "owned_stream.hpp"

#include <cstdio>

// Opens the file the path names for reading, or gives none: a directory is
// not opened at all, since some file systems open one and each measures it
// differently.
owned_stream open_to_read(const char* path);

// The bytes a plain file holds past the stream's position, or -1 for a
// stream (a pipe, a socket, a terminal, a device) or a file that cannot be
// measured.
long long length_left(std::FILE* file);
