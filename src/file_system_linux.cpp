// Unnamed files, file flags, extended attributes, a rename that replaces
// nothing and reserved room on Linux.
#include "file_system_posix.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// statx tells the flags of a folder opened for its path alone, where the
// ioctl that sets them needs it open for reading.
bool folder_keeps_names(int folder)
{
    struct statx status {};
    return statx(folder, "", AT_EMPTY_PATH, 0, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
           (status.stx_attributes & STATX_ATTR_APPEND) != 0;
}

bool is_mount_point(int file)
{
    struct statx status {};
    return statx(file, "", AT_EMPTY_PATH, 0, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Kernels before 3.11 take O_TMPFILE for O_DIRECTORY and say EISDIR; file
// systems without it say EOPNOTSUPP.
int open_unnamed(int folder, mode_t mode)
{
    int file = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (file < 0 && (errno == EISDIR || errno == EINVAL || errno == ENOTSUP))
        errno = EOPNOTSUPP;
    return file;
}

// A link by the descriptor itself needs a privilege; by its name under
// /proc it needs none.
int name_unnamed(int file, int folder, const char* name)
{
    char own_name[32];
    (void)std::snprintf(own_name, sizeof own_name, "/proc/self/fd/%d", file);
    if (linkat(AT_FDCWD, own_name, folder, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno == EEXIST)
        return -1;
    return linkat(file, "", folder, name, AT_EMPTY_PATH);
}

// Some network and FUSE file systems refuse the flag with EINVAL, kernels
// before 3.15 and some sandboxes the call with ENOSYS.
int rename_unless_taken(int folder, const char* old_name, const char* new_name)
{
    return renameat2(folder, old_name, folder, new_name, RENAME_NOREPLACE);
}

ssize_t list_attributes(int descriptor, char* names, std::size_t size)
{
    return flistxattr(descriptor, names, size);
}

ssize_t read_attribute(int descriptor, const char* name, void* value, std::size_t size)
{
    return fgetxattr(descriptor, name, value, size);
}

// The ACL is the attribute system.posix_acl_access.
bool same_separate_access_lists(int /*file*/, int /*other_file*/)
{
    return true;
}

bool random_bytes(void* block, std::size_t size)
{
    return getrandom(block, size, 0) == static_cast<ssize_t>(size);
}

reserve_status reserve_space(int descriptor, off_t offset, off_t size)
{
    if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, size) == 0)
        return reserve_status::reserved;
    return errno == ENOSPC || errno == EDQUOT ? reserve_status::no_room : reserve_status::unsupported;
}
