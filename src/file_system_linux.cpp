// Extended attributes, a rename that replaces nothing, and reserved room on
// Linux.
#include "file_system_posix.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

ssize_t list_attributes(int descriptor, char* names, std::size_t size)
{
    return flistxattr(descriptor, names, size);
}

ssize_t read_attribute(int descriptor, const char* name, void* value, std::size_t size)
{
    return fgetxattr(descriptor, name, value, size);
}

int write_attribute(int descriptor, const char* name, const void* value, std::size_t size)
{
    return fsetxattr(descriptor, name, value, size, 0);
}

int remove_attribute(int descriptor, const char* name)
{
    return fremovexattr(descriptor, name);
}

// The ACL is the attribute system.posix_acl_access.
bool has_separate_access_list(int /*descriptor*/)
{
    return false;
}

// Some network and FUSE file systems refuse the flag with EINVAL, kernels
// before 3.15 and some sandboxes the call with ENOSYS.
int rename_unless_taken(int folder, const char* old_name, const char* new_name)
{
    return renameat2(folder, old_name, folder, new_name, RENAME_NOREPLACE);
}

reserve_status reserve_space(int descriptor, off_t offset, off_t size)
{
    if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, size) == 0)
        return reserve_status::reserved;
    return errno == ENOSPC || errno == EDQUOT ? reserve_status::no_room : reserve_status::unsupported;
}

// The flags are read through a descriptor open for reading; a folder opened
// for its path alone tells none, and counts as keeping none.
bool folder_keeps_names(int folder)
{
    int flags = 0;
    return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// The ACL as the kernel stores it: a version word, then entries of a tag, a
// permission and an id, all little-endian. An open masks the owner's,
// the mask's (or the owning group's, without a mask) and others' entries
// with the requested mode, and takes those as the file's permission bits.
bool default_acl_mode(const char* folder, mode_t requested, mode_t& mode)
{
    constexpr unsigned USER_OBJ = 0x01;
    constexpr unsigned GROUP_OBJ = 0x04;
    constexpr unsigned MASK = 0x10;
    constexpr unsigned OTHER = 0x20;
    static unsigned char acl[4096];
    ssize_t size = getxattr(folder, "system.posix_acl_default", acl, sizeof acl);
    if (size < 4)
        return false;
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mask = 8;
    unsigned others = 0;
    for (ssize_t entry = 4; entry + 8 <= size; entry += 8) {
        unsigned tag = acl[entry] | static_cast<unsigned>(acl[entry + 1]) << 8;
        unsigned permissions = (acl[entry + 2] | static_cast<unsigned>(acl[entry + 3]) << 8) & 7U;
        if (tag == USER_OBJ)
            owner = permissions;
        else if (tag == GROUP_OBJ)
            group = permissions;
        else if (tag == MASK)
            mask = permissions;
        else if (tag == OTHER)
            others = permissions;
    }
    unsigned group_bits = mask == 8 ? group : mask;
    mode = static_cast<mode_t>(((owner << 6) | (group_bits << 3) | others) & requested);
    return true;
}

int descriptor_of_process(pid_t process, int number)
{
    auto process_handle = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    if (process_handle < 0)
        return -1;
    auto copy = static_cast<int>(syscall(SYS_pidfd_getfd, process_handle, number, 0));
    (void)close(process_handle);
    return copy;
}
