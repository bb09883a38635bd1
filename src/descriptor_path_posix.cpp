// This run's descriptors on a file, listed where every POSIX system lists
// them.
#include "descriptor_path.hpp"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A descriptor opened for its path alone reads and writes nothing.
bool opened_for_its_path(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
#if defined(O_PATH)
    return flags < 0 || (flags & O_PATH) != 0;
#else
    return flags < 0;
#endif
}

bool has_access(int descriptor, int access)
{
    int flags = fcntl(descriptor, F_GETFL);
    int mode = flags & O_ACCMODE;
    return access == O_WRONLY ? mode == O_WRONLY || mode == O_RDWR : mode == O_RDONLY || mode == O_RDWR;
}

} // namespace

int own_descriptor_on(const struct stat& file, int access, int left_out)
{
    DIR* listing = opendir(OWN_DESCRIPTORS);
    if (listing == nullptr)
        return -1;
    int found = -1;
    bool on_file = false;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        struct stat status {};
        if (end == entry->d_name || *end != '\0' || number > INT_MAX || number == dirfd(listing) ||
            number == left_out || opened_for_its_path(static_cast<int>(number)) ||
            fstat(static_cast<int>(number), &status) != 0 || status.st_dev != file.st_dev ||
            status.st_ino != file.st_ino)
            continue;
        on_file = true;
        if (has_access(static_cast<int>(number), access) && (found < 0 || number < found))
            found = static_cast<int>(number);
    }
    (void)closedir(listing);
    return found >= 0 ? found : on_file ? -2 : -1;
}
