// Extended attributes and reserved room on Linux.
#include "file_system_posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>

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

reserve_status reserve_space(int descriptor, off_t offset, off_t size)
{
    if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, size) == 0)
        return reserve_status::reserved;
    return errno == ENOSPC || errno == EDQUOT ? reserve_status::no_room : reserve_status::unsupported;
}
