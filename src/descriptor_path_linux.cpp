// Descriptor paths on Linux, where each of them is a link under /proc that
// the system follows to the open file itself: the entry a path ends in is
// told from the entries of this run's descriptors, and a path that reaches
// one through other links is told by the system's refusal to follow such a
// link.
#include "descriptor_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(SYS_openat2)
#include <linux/openat2.h>
#endif

// Not /dev/fd, a link that a system without udev may lack.
const char* const OWN_DESCRIPTORS = "/proc/self/fd";

namespace {

// The number of the entry of this run's descriptor listed in the folder
// that is the entry given; -1 where none is.
int entry_number(const char* folder_path, const struct stat& entry)
{
    DIR* listing = opendir(folder_path);
    if (listing == nullptr)
        return -1;
    int found = -1;
    while (const dirent* name = readdir(listing)) {
        struct stat status {};
        if (fstatat(dirfd(listing), name->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            status.st_dev == entry.st_dev && status.st_ino == entry.st_ino) {
            char* end = nullptr;
            long number = std::strtol(name->d_name, &end, 10);
            if (end != name->d_name && *end == '\0')
                found = static_cast<int>(number);
            break;
        }
    }
    (void)closedir(listing);
    return found;
}

enum class system_answer { no, yes, not_asked };

// Whether the path reaches its file through one of the links under /proc
// that lead to an open file itself: the system refuses to follow those when
// asked to (ELOOP). Kernels before 5.6, and emulators, cannot be asked.
system_answer through_descriptor_link(const char* path)
{
#if defined(SYS_openat2)
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long opened = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (opened >= 0) {
        (void)close(static_cast<int>(opened));
        return system_answer::no;
    }
    if (errno != ENOSYS)
        return errno == ELOOP ? system_answer::yes : system_answer::no;
#else
    (void)path;
#endif
    return system_answer::not_asked;
}

named_descriptor on_file(const struct stat& file, int access)
{
    int number = own_descriptor_on(file, access);
    if (number >= 0)
        return {descriptor_kind::own, number};
    return {number == -2 ? descriptor_kind::own_without_access : descriptor_kind::none, -1};
}

} // namespace

named_descriptor descriptor_named(const char* path, int access)
{
    // The path's last name itself, not followed.
    int handle = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return {};
    struct stat entry {};
    struct statfs file_system {};
    bool link = fstat(handle, &entry) == 0 && S_ISLNK(entry.st_mode);
    bool under_proc = link && fstatfs(handle, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
    int number = -1;
    if (under_proc) {
        number = entry_number(OWN_DESCRIPTORS, entry);
        if (number < 0)
            number = entry_number("/proc/thread-self/fd", entry);
    }
    (void)close(handle);
    if (!link)
        return {};
    if (under_proc) {
        // Another entry under /proc: another process's descriptor, or a
        // link such as /proc/self/cwd that leads to no open file.
        if (number < 0)
            return {descriptor_kind::another_process_s, -1};
        struct stat file {};
        if (fstat(number, &file) != 0)
            return {};
        named_descriptor itself = on_file(file, access);
        int flags = fcntl(number, F_GETFL);
        int mode = flags & O_ACCMODE;
        bool usable = flags >= 0 && (access == O_WRONLY ? mode != O_RDONLY : mode != O_WRONLY);
        return usable ? named_descriptor{descriptor_kind::own, number} : itself;
    }
    // A link elsewhere (/dev/stdout, one of the user's own) that leads to a
    // descriptor: its file decides. stat, since a socket opens for no one.
    // A pipe or a socket is reached through a descriptor's link alone; a
    // file the run holds is asked about.
    struct stat file {};
    if (stat(path, &file) != 0)
        return {};
    named_descriptor held = on_file(file, access);
    if (held.kind == descriptor_kind::none || S_ISFIFO(file.st_mode) || S_ISSOCK(file.st_mode))
        return held;
    switch (through_descriptor_link(path)) {
    case system_answer::yes:
        return held;
    case system_answer::no:
        return {};
    case system_answer::not_asked:
        break;
    }
    // Unasked, a descriptor the run may write through is taken, as the
    // caller gave it; one held only for reading (flock(1) holding the
    // file) leaves the path an ordinary one, as where the system answers.
    return held.kind == descriptor_kind::own ? held : named_descriptor{};
}
