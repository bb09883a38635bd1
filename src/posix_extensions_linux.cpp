// What POSIX leaves to Linux: the append-only flag, unnamed files, file
// flags, extended attributes, renames that replace nothing or exchange,
// random bytes and reserved room.
#include "posix_extensions.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// statx tells the flags of a folder opened for its path alone, where the
// ioctl that sets them needs it open for reading.
bool folder_is_append_only(int folder)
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

bool count_names(int file, nlink_t& names)
{
    struct statx status {};
    if (statx(file, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &status) != 0 ||
        (status.stx_mask & STATX_NLINK) == 0)
        return false;
    names = status.stx_nlink;
    return true;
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

// Refused with EINVAL where the file system cannot (exFAT, NFS, overlayfs,
// most FUSE file systems).
int exchange_names(int folder, const char* one_name, const char* other_name)
{
    return renameat2(folder, one_name, folder, other_name, RENAME_EXCHANGE);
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

namespace {

// Flags that say how the file system stores the file, not what was set on
// it: a new file of the same folder may differ in them.
constexpr int STORAGE_FLAGS = FS_DIRTY_FL | FS_COMPRBLK_FL | FS_INDEX_FL | FS_HUGE_FILE_FL | FS_EXTENT_FL |
                              FS_EOFBLOCKS_FL | FS_INLINE_DATA_FL;
// Likewise: extended attributes held, and room reserved (as the replace
// reserves it in the new file).
constexpr unsigned STORAGE_EXTENDED_FLAGS = FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC;

// The file's flags, or the error that says it keeps none.
int file_flags(int file, int& flags)
{
    flags = 0;
    if (ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~STORAGE_FLAGS;
        return 0;
    }
    return errno;
}

int extended_flags(int file, struct fsxattr& flags)
{
    flags = {};
    if (ioctl(file, FS_IOC_FSGETXATTR, &flags) == 0) {
        flags.fsx_xflags &= ~STORAGE_EXTENDED_FLAGS;
        flags.fsx_nextents = 0;
        return 0;
    }
    return errno;
}

} // namespace

// A file system that keeps no flags says so for both files alike.
bool same_file_flags(int file, int other_file)
{
    int flags = 0;
    int other_flags = 0;
    if (file_flags(file, flags) != file_flags(other_file, other_flags) || flags != other_flags)
        return false;
    struct fsxattr extended {};
    struct fsxattr other_extended {};
    return extended_flags(file, extended) == extended_flags(other_file, other_extended) &&
           extended.fsx_xflags == other_extended.fsx_xflags &&
           extended.fsx_extsize == other_extended.fsx_extsize &&
           extended.fsx_projid == other_extended.fsx_projid &&
           extended.fsx_cowextsize == other_extended.fsx_cowextsize;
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
