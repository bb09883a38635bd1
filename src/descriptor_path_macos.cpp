// Descriptor paths on macOS, whose /dev/fd/N are nodes of their own rather
// than links the system follows: a path whose last name is a link, or is
// not itself the file it leads to, and whose file one of this run's
// descriptors holds, names that descriptor.
#include "descriptor_path.hpp"

#include <sys/stat.h>

const char* const OWN_DESCRIPTORS = "/dev/fd";

named_descriptor descriptor_named(const char* path, int access)
{
    struct stat name {};
    struct stat file {};
    if (lstat(path, &name) != 0 || stat(path, &file) != 0)
        return {};
    if (!S_ISLNK(name.st_mode) && name.st_dev == file.st_dev && name.st_ino == file.st_ino)
        return {};
    int number = own_descriptor_on(file, access);
    if (number >= 0)
        return {descriptor_kind::own, number};
    return {number == -2 ? descriptor_kind::own_without_access : descriptor_kind::none, -1};
}
