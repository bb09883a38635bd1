// What POSIX leaves to each system when a destination is replaced or written
// in place: the append-only flag and mount points, files with no name yet, a
// rename that replaces nothing or exchanges, file flags, extended attributes,
// random bytes for a temporary name, and reserving room.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Whether the folder keeps every name made in it (an append-only folder),
// asked without needing permission to read it.
bool folder_is_append_only(int folder);

// Whether the file is mounted over its path, which no rename replaces.
bool is_mount_point(int file);

// The file's number of names as its file system has it now, asked of the
// file system itself where the system keeps a copy (FUSE, network file
// systems), which may still count a name removed a moment ago; false where it
// cannot be told.
bool count_names(int file, nlink_t& names);

// A new file in the folder that no path names, for writing, with the mode an
// open creating it would give (the umask or the folder's default ACL
// applied); -1 with errno EOPNOTSUPP where the system or file system has
// none such.
int open_unnamed(int folder, mode_t mode);
// Gives the unnamed file a name in the folder, replacing nothing: -1 with
// EEXIST where the name is taken.
int name_unnamed(int file, int folder, const char* name);

// Renames old_name to new_name within the folder unless new_name names a
// file by then, which is left as it is: -1 with errno EEXIST. -1 with EINVAL,
// ENOSYS or ENOTSUP where the file system or the system cannot rename so.
int rename_unless_taken(int folder, const char* old_name, const char* new_name);

// Swaps what the two names within the folder name, atomically: -1 with errno
// EINVAL, ENOSYS or ENOTSUP where the file system or the system cannot.
int exchange_names(int folder, const char* one_name, const char* other_name);

// The calls of <sys/xattr.h>, whose forms differ: -1 with errno on failure.
ssize_t list_attributes(int descriptor, char* names, std::size_t size);
ssize_t read_attribute(int descriptor, const char* name, void* value, std::size_t size);

// Whether two files have the same access list where it is not among their
// extended attributes (on Linux it is one of them).
bool same_separate_access_lists(int file, int other_file);

// Whether two files have the same file flags (chattr's on Linux, chflags'
// on macOS) and, where the file system keeps them, the same project and
// extent size hints (xfs): what a new file does not take from the old one.
bool same_file_flags(int file, int other_file);

// Fills the block with bytes nobody can guess; false where none can be had.
bool random_bytes(void* block, std::size_t size);

enum class reserve_status { reserved, unsupported, no_room };

// Reserves room for size bytes from offset on without changing the file's
// length or bytes, so that a full disk shows before the first byte changes.
reserve_status reserve_space(int descriptor, off_t offset, off_t size);
