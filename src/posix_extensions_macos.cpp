// File flags, extended attributes, a rename that replaces nothing and
// reserved room on macOS, whose calls take options that Linux's lack, whose
// ACLs are not extended attributes, and which has no unnamed files.
#include "posix_extensions.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/stdio.h>
#include <unistd.h>

// The macOS SDK declares these in <sys/xattr.h>; the headers zig carries for
// macOS lack it, so they are declared here as the SDK does.
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
extern "C" {
ssize_t flistxattr(int descriptor, char* names, std::size_t size, int options);
ssize_t fgetxattr(int descriptor, const char* name, void* value, std::size_t size, std::uint32_t position,
                  int options);
}
#endif

bool folder_is_append_only(int folder)
{
    struct stat status {};
    return fstat(folder, &status) == 0 && (status.st_flags & (UF_APPEND | SF_APPEND)) != 0;
}

// A rename over a mount point says EBUSY, which the caller takes as a
// refusal.
bool is_mount_point(int /*file*/)
{
    return false;
}

bool count_names(int file, nlink_t& names)
{
    struct stat status {};
    if (fstat(file, &status) != 0)
        return false;
    names = status.st_nlink;
    return true;
}

int open_unnamed(int /*folder*/, mode_t /*mode*/)
{
    errno = EOPNOTSUPP;
    return -1;
}

int name_unnamed(int /*file*/, int /*folder*/, const char* /*name*/)
{
    errno = EOPNOTSUPP;
    return -1;
}

// File systems without RENAME_EXCL (some network ones) refuse it with
// ENOTSUP.
int rename_unless_taken(int folder, const char* old_name, const char* new_name)
{
    return renameatx_np(folder, old_name, folder, new_name, RENAME_EXCL);
}

// File systems without RENAME_SWAP refuse it with ENOTSUP.
int exchange_names(int folder, const char* one_name, const char* other_name)
{
    return renameatx_np(folder, one_name, folder, other_name, RENAME_SWAP);
}

ssize_t list_attributes(int descriptor, char* names, std::size_t size)
{
    return flistxattr(descriptor, names, size, 0);
}

ssize_t read_attribute(int descriptor, const char* name, void* value, std::size_t size)
{
    return fgetxattr(descriptor, name, value, size, 0, 0);
}

namespace {

// The list as text, or nothing where the file has none; the caller frees it.
char* access_list_text(int file)
{
    acl_t access_list = acl_get_fd_np(file, ACL_TYPE_EXTENDED);
    if (access_list == nullptr)
        return nullptr;
    char* text = acl_to_text(access_list, nullptr);
    (void)acl_free(access_list);
    return text;
}

} // namespace

bool same_separate_access_lists(int file, int other_file)
{
    char* text = access_list_text(file);
    char* other_text = access_list_text(other_file);
    bool same =
        text == nullptr || other_text == nullptr ? text == other_text : std::strcmp(text, other_text) == 0;
    if (text != nullptr)
        (void)acl_free(text);
    if (other_text != nullptr)
        (void)acl_free(other_text);
    return same;
}

bool same_file_flags(int file, int other_file)
{
    struct stat status {};
    struct stat other_status {};
    return fstat(file, &status) == 0 && fstat(other_file, &other_status) == 0 &&
           status.st_flags == other_status.st_flags;
}

bool random_bytes(void* block, std::size_t size)
{
    arc4random_buf(block, size);
    return true;
}

// macOS reserves room with fcntl(F_PREALLOCATE), which counts from the end
// of the file and so cannot reserve what an overwrite needs: nothing is
// reserved, and the manual says what is then promised.
reserve_status reserve_space(int /*descriptor*/, off_t /*offset*/, off_t /*size*/)
{
    return reserve_status::unsupported;
}
