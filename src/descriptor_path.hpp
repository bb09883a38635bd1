// Whether a path names one of this run's open descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, a link that leads there): one rule for the
// source and the destination alike, told by what the system gives for the
// path, without reading a link.
#pragma once

#include <sys/stat.h>

enum class descriptor_kind {
    // The path names no descriptor: it is opened as any path is.
    none,
    // One of this run's descriptors, with the access asked for.
    own,
    // One of this run's descriptors, on a file it holds open only without
    // the access asked for.
    own_without_access,
    // Another process's descriptor (/proc/PID/fd/N): the system's open
    // decides, and what it gives is judged.
    another_process_s,
};

struct named_descriptor {
    descriptor_kind kind = descriptor_kind::none;
    // The run's descriptor to go through, where kind is own.
    int number = -1;
};

// access is O_RDONLY or O_WRONLY. A descriptor named by its number is that
// descriptor where it has the access, else the lowest of the run's on its
// file that has it; one reached through a link that leads to a descriptor
// path is the lowest of the run's on the file it leads to that has it.
named_descriptor descriptor_named(const char* path, int access);

// The folder that lists this run's descriptors, where each platform has it.
extern const char* const OWN_DESCRIPTORS;

// The lowest of this run's descriptors on the file that has the access,
// the one left out aside: -1 where none is on it, -2 where those on it lack
// the access. Where they cannot be listed, none is.
int own_descriptor_on(const struct stat& file, int access, int left_out = -1);
