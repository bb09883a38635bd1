// What POSIX leaves to each system when a file is replaced or written in
// place: the calls on extended attributes, a rename that replaces nothing,
// and reserving a file's room.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The calls of <sys/xattr.h>, whose forms differ: -1 with errno on failure.
ssize_t list_attributes(int descriptor, char* names, std::size_t size);
ssize_t read_attribute(int descriptor, const char* name, void* value, std::size_t size);
int write_attribute(int descriptor, const char* name, const void* value, std::size_t size);
int remove_attribute(int descriptor, const char* name);

// Whether the file has an access list that is not among its extended
// attributes (on Linux, the ACL is one of them).
bool has_separate_access_list(int descriptor);

// Whether the folder keeps every name made in it (an append-only folder):
// a file written aside there could be neither renamed nor removed.
bool folder_keeps_names(int folder);

// Renames old_name to new_name within the folder unless new_name names a
// file by then, which is left as it is: -1 with errno EEXIST. -1 with EINVAL,
// ENOSYS or ENOTSUP where the file system or the system cannot rename so.
int rename_unless_taken(int folder, const char* old_name, const char* new_name);

// The permission bits an open creating a file of the requested mode in the
// folder would give it, where the folder has a default ACL, which then
// stands for the umask; false where it has none.
bool default_acl_mode(const char* folder, mode_t requested, mode_t& mode);

// A copy of another process's descriptor, sharing its offset, or -1 where
// the system cannot give one or this user may not take it.
int descriptor_of_process(pid_t process, int number);

enum class reserve_status { reserved, unsupported, no_room };

// Reserves room for size bytes from offset on without changing the file's
// length or bytes, so that a full disk shows before the first byte changes.
reserve_status reserve_space(int descriptor, off_t offset, off_t size);
