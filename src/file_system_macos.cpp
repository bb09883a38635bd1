// Extended attributes, a rename that replaces nothing, and reserved room on
// macOS, whose calls take options that Linux's lack, and whose ACLs are not
// extended attributes.
#include "file_system_posix.hpp"

#include <cstdint>
#include <cstdio>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/stdio.h>

// The macOS SDK declares these in <sys/xattr.h>; the headers zig carries for
// macOS lack it, so they are declared here as the SDK does.
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
extern "C" {
ssize_t flistxattr(int descriptor, char* names, std::size_t size, int options);
ssize_t fgetxattr(int descriptor, const char* name, void* value, std::size_t size, std::uint32_t position,
                  int options);
int fsetxattr(int descriptor, const char* name, const void* value, std::size_t size, std::uint32_t position,
              int options);
int fremovexattr(int descriptor, const char* name, int options);
}
#endif

ssize_t list_attributes(int descriptor, char* names, std::size_t size)
{
    return flistxattr(descriptor, names, size, 0);
}

ssize_t read_attribute(int descriptor, const char* name, void* value, std::size_t size)
{
    return fgetxattr(descriptor, name, value, size, 0, 0);
}

int write_attribute(int descriptor, const char* name, const void* value, std::size_t size)
{
    return fsetxattr(descriptor, name, value, size, 0, 0);
}

int remove_attribute(int descriptor, const char* name)
{
    return fremovexattr(descriptor, name, 0);
}

bool has_separate_access_list(int descriptor)
{
    acl_t access_list = acl_get_fd_np(descriptor, ACL_TYPE_EXTENDED);
    if (access_list == nullptr)
        return false;
    (void)acl_free(access_list);
    return true;
}

// File systems without RENAME_EXCL (some network ones) refuse it with
// ENOTSUP.
int rename_unless_taken(int folder, const char* old_name, const char* new_name)
{
    return renameatx_np(folder, old_name, folder, new_name, RENAME_EXCL);
}

// macOS reserves room with fcntl(F_PREALLOCATE), which counts from the end
// of the file and so cannot reserve what an overwrite needs: nothing is
// reserved, and the manual says what is then promised.
reserve_status reserve_space(int /*descriptor*/, off_t /*offset*/, off_t /*size*/)
{
    return reserve_status::unsupported;
}

bool folder_keeps_names(int folder)
{
    struct stat status {};
    return fstat(folder, &status) == 0 && (status.st_flags & (UF_APPEND | SF_APPEND)) != 0;
}

// macOS has no default ACLs of this kind: its ACLs are inherited whole.
bool default_acl_mode(const char* /*folder*/, mode_t /*requested*/, mode_t& /*mode*/)
{
    return false;
}

// macOS gives no process another's descriptor.
int descriptor_of_process(pid_t /*process*/, int /*number*/)
{
    return -1;
}
