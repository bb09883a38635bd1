// Writing the image on POSIX systems: the destination opened as an open for
// writing opens it, and the plan's steps carried out through what that gave,
// each failure reported where it happens.
#include "descriptor_path.hpp"
#include "destination.hpp"
#include "posix_extensions.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// A folder is opened only to name files in it; where O_PATH exists that
// needs no permission to read the folder, as creating a file in it needs
// none.
#if defined(O_PATH)
constexpr int FOLDER_ACCESS = O_PATH;
#else
constexpr int FOLDER_ACCESS = O_RDONLY;
#endif

constexpr int WRITE_ACCESS = O_WRONLY | O_NOCTTY | O_CLOEXEC;

// What looking opened, kept plain numbers so that the record needs no
// destructor: forget() closes them. Each platform defines the record in its
// own file and a build compiles only one, which cppcheck, reading every file
// as one program, cannot know.
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct destination {
    const char* path = nullptr;
    // The folder the path names its file in, and the last name there.
    char folder_path[PATH_MAX] = {};
    const char* name = nullptr;
    int folder = -1;
    // The path is opened whole, not by its last name in the folder: the
    // system refuses it as a whole (too long, a loop, a folder on the way).
    bool by_whole_path = false;
    // What the last name is before any link is followed, where it is found.
    bool name_found = false;
    struct stat name_status {};
    // What the open gave, and its status.
    int file = -1;
    struct stat status {};
    // This run's own descriptor that the path names.
    int descriptor_number = -1;
    // The temporary file, from its making until it is closed to be named;
    // the temporary name it may have is the_temporary_name.
    int temporary_file = -1;
};

namespace {

struct owned_descriptor {
    int number = -1;
    owned_descriptor() = default;
    explicit owned_descriptor(int opened) : number(opened) {}
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;
    owned_descriptor(owned_descriptor&& other) noexcept : number(std::exchange(other.number, -1)) {}
    owned_descriptor& operator=(owned_descriptor&&) = delete;
    ~owned_descriptor()
    {
        if (number >= 0)
            (void)close(number);
    }
    int release() { return std::exchange(number, -1); }
};

// Its paths are too large for a small stack; a record with no destructor,
// at namespace scope, needs nothing of the C++ library, which a guard or a
// destructor registered at exit would (ARM's, for one).
destination the_one_destination;

// Splits a path into its folder and its last name; false when it ends in a
// slash, which names no file to write, or its folder is longer than a path
// can be.
bool split_path(const char* path, char (&folder)[PATH_MAX], const char*& name)
{
    const char* slash = std::strrchr(path, '/');
    name = slash == nullptr ? path : slash + 1;
    std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (length == 0)
        std::strcpy(folder, "/");
    else if (length < sizeof folder) {
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    } else
        return false;
    return *name != '\0';
}

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The temporary name: this, then sixteen hex digits.
constexpr char TEMPORARY_NAME_PREFIX[] = ".image_builder.";
constexpr std::size_t TEMPORARY_NAME_PREFIX_LENGTH = sizeof TEMPORARY_NAME_PREFIX - 1;
constexpr std::size_t TEMPORARY_NAME_DIGITS = 16;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool is_temporary_name(const char* name)
{
    return std::strncmp(name, TEMPORARY_NAME_PREFIX, TEMPORARY_NAME_PREFIX_LENGTH) == 0 &&
           std::strlen(name) == TEMPORARY_NAME_PREFIX_LENGTH + TEMPORARY_NAME_DIGITS &&
           std::strspn(name + TEMPORARY_NAME_PREFIX_LENGTH, HEX_DIGITS) == TEMPORARY_NAME_DIGITS;
}

// Where the file system cannot rename without replacing (NFS, 9p, FUSE),
// another run names its temporary file with a second name and then removes
// its temporary one: a file seen between the two has two hard links, the
// other a temporary name in the same folder. Such a file is another run's
// image of one name, as it is a moment later; any other second name is the
// user's. The name the file is judged by is not its own second name, even
// where it is spelt as a temporary name: the user's, or this run's after an
// exchange.
bool second_name_is_temporary(int folder, const struct stat& file, const char* judged_name)
{
    if (file.st_nlink != 2 || !S_ISREG(file.st_mode) || folder < 0)
        return false;
    int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* names = listed < 0 ? nullptr : fdopendir(listed);
    if (names == nullptr) {
        if (listed >= 0)
            (void)close(listed);
        return false;
    }
    bool found = false;
    struct stat named {};
    for (const dirent* entry = readdir(names); entry != nullptr && !found; entry = readdir(names))
        found = is_temporary_name(entry->d_name) && std::string_view(entry->d_name) != judged_name &&
                fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file);
    (void)closedir(names);
    return found;
}

// The file the open gave has hard links other than the user's: the other
// run may have removed its temporary name by the time the folder is read,
// and the file then has one name again, as its file system counts it.
bool has_other_hard_links(const destination& where)
{
    if (where.status.st_nlink < 2 || second_name_is_temporary(where.folder, where.status, where.name))
        return false;
    nlink_t names = 0;
    return !count_names(where.file, names) || names > 1;
}

// Whether the name leads to what the rename may replace, the link itself not
// followed: the file the look opened, or another run's image put in its
// place since (this user's plain file of one name without set-ID bits), as
// runs that write one destination at once leave it. A link, a FIFO, another
// user's file or one with other names is not. Such a file with no name left
// is one another run's rename is putting its image over at this moment: the
// kernel drops the old file's count before the name leads to the new one, and
// a look between the two finds the old file with none.
bool replaceable(const destination& where, const char* name)
{
    struct stat named {};
    if (fstatat(where.folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return same_file(named, where.status) ||
           (S_ISREG(named.st_mode) && named.st_uid == geteuid() &&
            (named.st_mode & (S_ISUID | S_ISGID)) == 0 &&
            (named.st_nlink <= 1 || second_name_is_temporary(where.folder, named, name)));
}

// Whether the kernel's rules for other users' files and FIFOs in sticky
// folders may concern the file, which they do only for an open that may
// create: a plain file or a FIFO of another user.
bool another_user_s(const struct stat& file)
{
    return (S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode)) && file.st_uid != geteuid();
}

// The open of the destination's last name in the folder the look opened, so
// that the file and the folder it is replaced in are one path's, whatever a
// link on the way leads to meanwhile; by the whole path where the folder
// could not be opened or the system refuses the path as a whole, so that it
// is refused as a plain open is. The system follows a link at the last name
// and applies its rules for the folder as an open of the path does.
int open_at_name(const destination& where, int flags)
{
    if (where.folder >= 0 && !where.by_whole_path)
        return openat(where.folder, where.name, flags, 0666);
    return open(where.path, flags, 0666);
}

// The open for writing, as one that may create where creating is set. Where
// that open made the file, the name having been freed since the look, and
// the path names it directly, the file is removed again and the open told
// as finding nothing (ENOENT): a look creates nothing. Made through a link,
// it is the link's file, as for a link that leads nowhere.
int open_to_write(const destination& where, bool creating, const struct stat& looked)
{
    int file = open_at_name(where, creating ? WRITE_ACCESS | O_CREAT : WRITE_ACCESS);
    struct stat opened {};
    if (file < 0 || !creating || fstat(file, &opened) != 0 || same_file(opened, looked) ||
        !S_ISREG(opened.st_mode) || opened.st_uid != geteuid() || opened.st_size != 0 || opened.st_nlink != 1)
        return file;
    struct stat named {};
    if (where.folder < 0 || fstatat(where.folder, where.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, opened) || unlinkat(where.folder, where.name, 0) != 0)
        return file;
    (void)close(file);
    errno = ENOENT;
    return -1;
}

// The open for writing, without truncating and without creating: the
// system follows the links and applies the permissions, the rules for
// links in sticky folders, read-only mounts and immutable files. Another
// user's plain file or FIFO is opened as an open that may create opens it,
// so that the rules for other users' files and FIFOs in sticky folders
// apply too; one put at the name after the look is opened so again. What is
// not there is opened without creating, so that a link leading nowhere is
// told by the open's refusal. The file, or -1 with errno where the open was
// refused. What cannot be stat'ed is left to the open.
int open_destination(destination& where)
{
    struct stat looked {};
    // Told at the moment of the open, which may create only where a file
    // was there a moment before: the little time between the two is the
    // only time in which a file removed makes this open create one, which
    // it then removes.
    int looked_error = stat(where.path, &looked) == 0 ? 0 : errno;
    where.by_whole_path = looked_error != 0 && looked_error != ENOENT;
    bool creating = looked_error == 0 && another_user_s(looked);
    int file = open_to_write(where, creating, looked);
    struct stat opened {};
    if (file < 0 || creating || fstat(file, &opened) != 0 || !another_user_s(opened))
        return file;
    // Opened again before the first is closed, so that a FIFO's reader never
    // finds its writers gone between the two.
    int again = open_to_write(where, true, opened);
    int error = errno;
    (void)close(file);
    errno = error;
    return again;
}

} // namespace

destination& the_destination()
{
    return the_one_destination;
}

destination_facts look_at(destination& where, const char* path)
{
    destination_facts facts;
    where.path = path;
    // The caller's open file, which a rename or a write from its start would
    // take from under it.
    named_descriptor descriptor = descriptor_named(path, O_WRONLY);
    if (descriptor.kind == descriptor_kind::own_without_access)
        return facts;
    if (descriptor.kind == descriptor_kind::own) {
        where.descriptor_number = descriptor.number;
        facts.kind = destination_kind::descriptor;
        return facts;
    }
    if (!split_path(path, where.folder_path, where.name))
        return facts;
    where.folder = open(where.folder_path, FOLDER_ACCESS | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened so (one that may not be searched,
    // where O_PATH is not) is left to the open, which may still reach it.
    where.name_found =
        where.folder >= 0 && fstatat(where.folder, where.name, &where.name_status, AT_SYMLINK_NOFOLLOW) == 0;
    where.file = open_destination(where);
    if (where.file < 0) {
        if (errno != ENOENT || where.folder < 0)
            return facts;
        if (where.name_found && S_ISLNK(where.name_status.st_mode))
            facts.kind = destination_kind::dangling_link;
        else
            facts.kind = destination_kind::absent;
        facts.folder_append_only = folder_is_append_only(where.folder);
        return facts;
    }
    facts.kind = destination_kind::opened;
    if (fstat(where.file, &where.status) != 0)
        return facts;
    // Another process's descriptor, on a file this run holds open for
    // writing too: written through the run's own, as the caller's file.
    if (descriptor.kind == descriptor_kind::another_process_s) {
        int number = own_descriptor_on(where.status, O_WRONLY, where.file);
        if (number >= 0) {
            (void)close(std::exchange(where.file, -1));
            where.descriptor_number = number;
            facts.kind = destination_kind::descriptor;
            return facts;
        }
    }
    // Nothing was at the name when looked at, and the open found a file: one
    // more run has just named its image there (or, on FUSE, renamed it, which
    // leaves no name for a moment). The name leading to the file the open
    // gave, not through a link, is that file named directly; so is the name
    // leading to yet another run's image renamed over it since, which is
    // what that file was.
    if (!where.name_found && where.folder >= 0)
        where.name_found = fstatat(where.folder, where.name, &where.name_status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(where.name_status.st_mode) && replaceable(where, where.name);
    facts.plain_file = S_ISREG(where.status.st_mode);
    facts.other_hard_links = has_other_hard_links(where);
    facts.set_id = (where.status.st_mode & (S_ISUID | S_ISGID)) != 0;
    // The name was a plain file when looked at, before the open. Where the
    // open then gave another, one more run has just renamed its image over
    // it: that is still a plain file the path names, and a write in place
    // would rewrite it under the readers that opened it.
    facts.named_directly = facts.plain_file && where.name_found && S_ISREG(where.name_status.st_mode) &&
                           !is_mount_point(where.file);
    facts.folder_append_only = where.folder >= 0 && folder_is_append_only(where.folder);
    return facts;
}

void forget(destination& where)
{
    if (where.file >= 0)
        (void)close(std::exchange(where.file, -1));
    if (where.folder >= 0)
        (void)close(std::exchange(where.folder, -1));
    where.descriptor_number = -1;
}

namespace {

bool exceeds_size_limit(off_t end)
{
    struct rlimit limit {};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(end) > limit.rlim_cur;
}

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signals that end a run, held while a plain file is written in place:
// the image goes in whole and is cut to its length, and a signal that came
// meanwhile then ends the run. A FIFO or a device is not held for: a write to
// one may wait on its reader for ever.
struct signals_held {
    sigset_t previous{};
    bool held;
    explicit signals_held(bool hold) : held(hold)
    {
        if (!held)
            return;
        sigset_t ending{};
        (void)sigemptyset(&ending);
        for (int signal_number : ENDING_SIGNALS)
            (void)sigaddset(&ending, signal_number);
        (void)sigprocmask(SIG_BLOCK, &ending, &previous);
    }
    ~signals_held()
    {
        if (held)
            (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// A lock held longer than any run holds one (a reader's, another
// program's) refuses the file after about three seconds, as an open would.
constexpr unsigned LOCK_ATTEMPTS = 300;

void pause_before(unsigned attempt)
{
    const struct timespec pause = {0, attempt < 10 ? 1000000L : 10000000L};
    (void)nanosleep(&pause, nullptr);
}

// Runs that write one file in place take turns, each holding both kinds of
// lock for the few calls of one write, so that a program holding either
// kind keeps them out. A file system without locks leaves the runs to
// chance, as the manual says.
bool lock_whole_file(int file)
{
    unsigned attempt = 0;
    for (; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (flock(file, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR))
            break;
        pause_before(attempt);
    }
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
#if defined(F_OFD_SETLK)
    // Owned by this open file, not by the process, so that no other
    // descriptor of the run closed meanwhile lets it go.
    constexpr int SET_LOCK = F_OFD_SETLK;
#else
    constexpr int SET_LOCK = F_SETLK;
#endif
    for (; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (fcntl(file, SET_LOCK, &whole_file) == 0 || (errno != EAGAIN && errno != EACCES && errno != EINTR))
            return true;
        pause_before(attempt);
    }
    return false;
}

// Writes all the bytes at the descriptor's offset, in as many calls as the
// system takes them in; false with errno where one fails.
bool write_all(int file, const unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(file, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Closes the file, whose last write some file systems (NFS, FUSE) report
// only then.
bool closed(owned_descriptor& file)
{
    return close(file.release()) == 0;
}

// Whether the file holds blocks for every byte from offset to end, so that
// writing over them needs no more room. Where the system cannot say, it
// counts as holding them, as on file systems that keep no holes (vfat,
// exFAT). The file's offset is put back.
bool holds_blocks(int file, off_t offset, off_t end)
{
#if defined(SEEK_HOLE)
    off_t position = lseek(file, 0, SEEK_CUR);
    off_t hole = lseek(file, offset, SEEK_HOLE);
    if (position < 0 || lseek(file, position, SEEK_SET) != position)
        return false;
    return hole < 0 ? errno == EINVAL : hole >= end;
#else
    (void)file;
    (void)offset;
    (void)end;
    return true;
#endif
}

// Whether there is room to write from offset to end, made sure of before the
// first byte changes, and whether the system said so (reserved is false
// where it reserves no room). xfs and btrfs refuse to reserve a range on a
// full disk even where the file already has its blocks, which a plain write
// would simply write over: there, what the file holds is written over and
// only what lies past its end is reserved.
bool room_for(int file, const struct stat& status, off_t offset, off_t end, bool& reserved)
{
    reserve_status whole = reserve_space(file, offset, end - offset);
    reserved = whole == reserve_status::reserved;
    if (whole != reserve_status::no_room)
        return true;
    off_t held_end = std::min(end, status.st_size);
    if (offset < held_end && !holds_blocks(file, offset, held_end))
        return false;
    off_t past_end = std::max(offset, status.st_size);
    reserve_status past =
        end <= past_end ? reserve_status::reserved : reserve_space(file, past_end, end - past_end);
    reserved = past == reserve_status::reserved;
    return past != reserve_status::no_room;
}

// Where the system reserves no room (exFAT, some network file systems), the
// bytes past the file's old end are written first, and flushed: a full disk
// refuses them while every old byte still stands, and the file is cut back
// to its old length.
bool written_past_end(int file, off_t old_size, const unsigned char* bytes, std::size_t size)
{
    if (static_cast<off_t>(size) <= old_size)
        return true;
    off_t position = old_size;
    bool written = true;
    while (position < static_cast<off_t>(size)) {
        ssize_t count = pwrite(file, bytes + position, size - static_cast<std::size_t>(position), position);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count == 0)
                errno = EIO;
            written = false;
            break;
        }
        position += count;
    }
    if (written && fsync(file) == 0)
        return true;
    int error = errno;
    // NFS may still send a piece of the write that the cut zeroed, which
    // lengthens the file again: it is flushed, and the file cut once more.
    bool cut = ftruncate(file, old_size) == 0;
    (void)fsync(file);
    if (ftruncate(file, old_size) != 0 || !cut)
        error = errno;
    errno = error;
    return false;
}

// Whether the file, just written from its start, is longer than the image,
// so that it needs the cut: a longer file, or one the system cannot say of.
// The cut is made only then, because a 9p share (qemu's server) applies it,
// as fstat and fchmod, to the file at the name the file was opened by, not
// to the open file: once another file is put at that name, it would cut or
// lengthen that one.
bool longer_than(int file, off_t end)
{
    struct stat status {};
    return fstat(file, &status) != 0 || status.st_size > end;
}

// Writes the bytes at the descriptor's offset, and closes it. In a plain
// file the room is made sure of first, so that a size limit or a full disk
// leaves it as it was.
step_status write_through(owned_descriptor descriptor, const unsigned char* bytes, std::size_t size,
                          bool from_start)
{
    struct stat status {};
    bool plain = fstat(descriptor.number, &status) == 0 && S_ISREG(status.st_mode);
    off_t offset = 0;
    if (plain && !from_start) {
        bool appends = (fcntl(descriptor.number, F_GETFL) & O_APPEND) != 0;
        offset = appends ? status.st_size : lseek(descriptor.number, 0, SEEK_CUR);
    }
    int number = descriptor.number;
    auto end = static_cast<off_t>(offset + static_cast<off_t>(size));
    if (plain && from_start && !lock_whole_file(number))
        return step_status::refused;
    bool reserved = true;
    if (plain && (exceeds_size_limit(end) || !room_for(number, status, offset, end, reserved)))
        return step_status::failed;
    signals_held held{plain};
    if (plain && from_start && !reserved && !written_past_end(number, status.st_size, bytes, size))
        return step_status::failed;
    if (!write_all(number, bytes, size))
        return step_status::failed;
    if (plain && from_start && longer_than(number, end) && ftruncate(number, end) != 0)
        return step_status::failed;
    return closed(descriptor) ? step_status::done : step_status::failed;
}

bool out_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// The temporary name beside the destination, where the system has no
// unnamed files or one is renamed into place: its folder and name, which a signal's
// handler removes. The name is hidden from wildcards, of a fixed length so
// that any destination's name fits beside it, and random, so that nobody
// can make it first.
struct temporary_name_record {
    int folder = -1;
    char name[TEMPORARY_NAME_PREFIX_LENGTH + TEMPORARY_NAME_DIGITS + 1] = {};
};
// The prefix is in place from the start, with no call at run time; each
// drawing writes the digits.
constexpr temporary_name_record with_prefix()
{
    temporary_name_record record;
    for (std::size_t index = 0; index < TEMPORARY_NAME_PREFIX_LENGTH; ++index)
        record.name[index] = TEMPORARY_NAME_PREFIX[index];
    return record;
}
constinit temporary_name_record the_temporary_name = with_prefix();
volatile std::sig_atomic_t temporary_name_in_use = 0;

// Removes the temporary name, then ends the run by the same signal.
void remove_temporary_name_and_end(int signal_number)
{
    if (temporary_name_in_use != 0)
        (void)unlinkat(the_temporary_name.folder, the_temporary_name.name, 0);
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

// A signal the caller ignores stays ignored.
void remove_temporary_name_on_signals()
{
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = remove_temporary_name_and_end;
        (void)sigfillset(&action.sa_mask);
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
            (void)sigaction(signal_number, &previous, nullptr);
    }
}

// The temporary file given a temporary name: the unnamed one linked there,
// or, where it has none yet, one made there, readable and writable by its
// owner alone. A name taken is drawn again. From here on an ending signal
// removes it. False with errno where the folder takes none.
bool take_temporary_name(destination& where)
{
    remove_temporary_name_on_signals();
    the_temporary_name.folder = where.folder;
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[TEMPORARY_NAME_DIGITS / 2];
        if (!random_bytes(random, sizeof random))
            return false;
        char* place = the_temporary_name.name + TEMPORARY_NAME_PREFIX_LENGTH;
        for (unsigned char byte : random) {
            *place++ = HEX_DIGITS[byte >> 4];
            *place++ = HEX_DIGITS[byte & 0xFU];
        }
        temporary_name_in_use = 1;
        if (where.temporary_file >= 0) {
            if (name_unnamed(where.temporary_file, where.folder, the_temporary_name.name) == 0)
                return true;
        } else {
            where.temporary_file =
                openat(where.folder, the_temporary_name.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (where.temporary_file >= 0)
                return true;
        }
        temporary_name_in_use = 0;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Closes the temporary file before it is named or replaces anything, so that a
// file system that reports a write's failure only on a close says so first.
bool close_temporary_file(destination& where)
{
    return close(std::exchange(where.temporary_file, -1)) == 0;
}

// Given the destination's name, or left where it is: the temporary name is no
// longer the temporary file's to remove, by the run or by a signal.
void mark_named()
{
    temporary_name_in_use = 0;
}

// The mode an open creating the file gives it where nothing applies a
// default ACL for the system: 0666 less the umask.
mode_t mode_of_new_file()
{
    mode_t mask = umask(0);
    (void)umask(mask);
    return 0666 & ~mask;
}

// The file under the temporary name put where nothing is. Where the file system cannot
// rename so, a second name is made for it, which fails as well where the
// name is taken, and then the temporary name removed. -1 with errno EOPNOTSUPP
// where it takes neither (exfat-fuse: EINVAL, then EPERM).
int move_unless_taken(int folder, const char* old_name, const char* new_name)
{
    if (rename_unless_taken(folder, old_name, new_name) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    if (linkat(folder, old_name, folder, new_name, 0) != 0) {
        if (errno == EPERM || errno == ENOTSUP)
            errno = EOPNOTSUPP;
        return -1;
    }
    (void)unlinkat(folder, old_name, 0);
    return 0;
}

// Refusals that say the system would not let the file be made; the rest
// (a full disk, an input or output error) are failures to write it.
step_status creating_failed(int error)
{
    bool refused = error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
    return refused ? step_status::refused : step_status::failed;
}

// What naming a new file that replaces nothing said.
step_status naming_failed(int error)
{
    return error == EEXIST ? step_status::taken : creating_failed(error);
}

} // namespace

void remove_temporary_file(destination& where)
{
    if (where.temporary_file >= 0)
        (void)close(std::exchange(where.temporary_file, -1));
    if (temporary_name_in_use != 0)
        (void)unlinkat(the_temporary_name.folder, the_temporary_name.name, 0);
    temporary_name_in_use = 0;
}

step_status write_through_descriptor(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor copy{fcntl(where.descriptor_number, F_DUPFD_CLOEXEC, 0)};
    if (copy.number < 0)
        return step_status::refused;
    return write_through(std::move(copy), bytes, size, false);
}

// Written to a file that has no name, so that a run that fails or is ended
// leaves nothing, and named once whole. Without /proc, and on kernels that
// let only a privileged user link a file by its descriptor, it cannot be.
step_status create_unnamed(const destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor file{open_unnamed(where.folder, 0666)};
    if (file.number < 0)
        return errno == EOPNOTSUPP ? step_status::unsupported : creating_failed(errno);
    if (!write_all(file.number, bytes, size))
        return step_status::failed;
    // A second descriptor on it, closed before the file is named, so that a
    // file system that reports a write's failure only on a close says so
    // while the file has no name; the first names it.
    owned_descriptor checked{dup(file.number)};
    if (checked.number < 0 || !closed(checked))
        return step_status::failed;
    if (name_unnamed(file.number, where.folder, where.name) == 0)
        return step_status::done;
    if (errno == ENOENT || errno == EPERM || errno == EACCES)
        return step_status::unsupported;
    return naming_failed(errno);
}

// The temporary file, made owner-only, takes the mode an open would give
// once it is whole, and is closed before it is named. Where the file system
// can neither rename without replacing nor give a second name, it cannot be.
step_status create_by_rename(destination& where, const unsigned char* bytes, std::size_t size)
{
    if (exceeds_size_limit(static_cast<off_t>(size)))
        return step_status::failed;
    if (!take_temporary_name(where))
        return creating_failed(errno);
    if (!write_all(where.temporary_file, bytes, size) ||
        fchmod(where.temporary_file, mode_of_new_file()) != 0 || !close_temporary_file(where))
        return step_status::failed;
    if (move_unless_taken(where.folder, the_temporary_name.name, where.name) == 0) {
        mark_named();
        return step_status::done;
    }
    return errno == EOPNOTSUPP ? step_status::unsupported : naming_failed(errno);
}

// The file made at its name by an open that creates it and nothing else,
// then written in place. A failure leaves it where its name cannot be
// removed (an append-only folder); elsewhere the file is removed again while
// the name still leads to it.
step_status create_at_name(destination& where, const unsigned char* bytes, std::size_t size)
{
    if (exceeds_size_limit(static_cast<off_t>(size)))
        return step_status::failed;
    owned_descriptor file{openat(where.folder, where.name, WRITE_ACCESS | O_CREAT | O_EXCL, 0666)};
    if (file.number < 0)
        return naming_failed(errno);
    struct stat made {};
    bool known = fstat(file.number, &made) == 0;
    step_status status = write_through(std::move(file), bytes, size, true);
    if (status == step_status::done)
        return status;
    struct stat named {};
    if (known && fstatat(where.folder, where.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, made))
        (void)unlinkat(where.folder, where.name, 0);
    return status;
}

// The open that creates the file follows the link, and the system's rules
// for links apply to it. Removing the file again would mean resolving the
// link: so a size limit is looked at first, the ending signals are held from
// the open until the image is in, and a full disk leaves an empty file, as
// the manual says. The open does not wait for a FIFO's reader with those
// signals held: one made there meanwhile with no reader is refused.
step_status create_through_link(destination& where, const unsigned char* bytes, std::size_t size)
{
    if (exceeds_size_limit(static_cast<off_t>(size)))
        return step_status::failed;
    signals_held held{true};
    owned_descriptor file{open_at_name(where, WRITE_ACCESS | O_CREAT | O_NONBLOCK)};
    if (file.number < 0)
        return step_status::refused;
    int flags = fcntl(file.number, F_GETFL);
    if (flags < 0 || fcntl(file.number, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return step_status::failed;
    return write_through(std::move(file), bytes, size, true);
}

namespace {

// Lists beyond this size are rare; a file that has one is written in place.
constexpr std::size_t ATTRIBUTES_SIZE = 4096;

// Whether the named attribute has the same value on both files.
bool same_value(int file, int other_file, const char* name)
{
    static char value[ATTRIBUTES_SIZE];
    static char other_value[ATTRIBUTES_SIZE];
    ssize_t size = read_attribute(file, name, value, sizeof value);
    ssize_t other_size = read_attribute(other_file, name, other_value, sizeof other_value);
    return size >= 0 && size == other_size &&
           std::memcmp(value, other_value, static_cast<std::size_t>(size)) == 0;
}

// The names as a list of this many, or -1 where they cannot all be had; none
// where the file system keeps no attributes.
ssize_t attribute_names(int file, char (&names)[ATTRIBUTES_SIZE])
{
    ssize_t size = list_attributes(file, names, sizeof names);
    if (size < 0 && errno == ENOTSUP)
        return 0;
    return size;
}

// Whether the temporary file has the same extended attributes as the old (its ACL
// and security label among them on Linux) and the same access list: those
// a new file takes from its folder match where the old file took the same,
// and any other (a file capability) does not. Only those this user can list
// are compared. Static, so that a small stack limit cannot end the run.
bool same_attributes(int old_file, int new_file)
{
    static char names[ATTRIBUTES_SIZE];
    static char new_names[ATTRIBUTES_SIZE];
    ssize_t size = attribute_names(old_file, names);
    ssize_t new_size = attribute_names(new_file, new_names);
    if (size < 0 || size != new_size)
        return false;
    for (const char* name = names; name < names + size; name += std::strlen(name) + 1)
        if (!same_value(old_file, new_file, name))
            return false;
    return same_separate_access_lists(old_file, new_file);
}

// Whether the temporary file can end up as the write in place would leave the old
// one: its owner and group given by the system where it lets this user (a
// group of one's own, or root), its permission bits set, and then all it
// has compared: attributes, file flags and project data.
bool make_like_old_file(const destination& where, int file)
{
    struct stat status {};
    if (fstat(file, &status) != 0)
        return false;
    if ((status.st_uid != where.status.st_uid || status.st_gid != where.status.st_gid) &&
        fchown(file, where.status.st_uid, where.status.st_gid) != 0)
        return false;
    if (fchmod(file, where.status.st_mode & 07777) != 0 || fstat(file, &status) != 0)
        return false;
    return status.st_uid == where.status.st_uid && status.st_gid == where.status.st_gid &&
           status.st_mode == where.status.st_mode && same_attributes(where.file, file) &&
           same_file_flags(where.file, file);
}

// What a refused rename says: a sticky folder, a file mounted over the
// path, a file system that takes no second name leave the file to be
// written in place.
step_status renaming_failed(int error)
{
    bool refused = error == EPERM || error == EACCES || error == EBUSY || error == EXDEV || error == EMLINK;
    return refused ? step_status::refused : step_status::failed;
}

} // namespace

// The temporary file is unnamed until it is whole and stands for the old one; a
// temporary name then holds it for the one rename that puts it in place. It is
// judged once whole, so that a temporary file stays its owner's alone until
// then. A disk with room for the image but not for a second copy of it
// still takes it in place, over the old one's own room, as a write would:
// told by the reservation where there is one, else by the write or the
// close.
step_status make_like_old(destination& where, const unsigned char* bytes, std::size_t size)
{
    // Without a name where the system has such files, else under a
    // temporary name at once.
    where.temporary_file = open_unnamed(where.folder, 0600);
    if (where.temporary_file < 0 && (errno != EOPNOTSUPP || !take_temporary_name(where)))
        return step_status::refused;
    int number = where.temporary_file;
    if (reserve_space(number, 0, static_cast<off_t>(size)) == reserve_status::no_room)
        return step_status::no_room;
    if (!write_all(number, bytes, size))
        return out_of_room(errno) ? step_status::no_room : step_status::failed;
    if (!make_like_old_file(where, number))
        return step_status::differs;
    if (temporary_name_in_use == 0 && !take_temporary_name(where))
        return step_status::refused;
    if (!close_temporary_file(where))
        return out_of_room(errno) ? step_status::no_room : step_status::failed;
    return step_status::done;
}

// The temporary file renamed over what the rename may replace, and over
// nothing else: the names are exchanged and what came out checked, then
// exchanged back where it may not be replaced. The step's form is every
// platform's, and Windows closes the look's handle here. The ending signals
// are held from the exchange until what came out is judged: until then the
// temporary name may hold what another put at the name, which the signals'
// handler would remove.
// cppcheck-suppress constParameterCallback
step_status name_over_old(destination& where)
{
    const char* temporary_file_name = the_temporary_name.name;
    signals_held held{true};
    if (exchange_names(where.folder, temporary_file_name, where.name) != 0)
        return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? step_status::unsupported
                                                                      : renaming_failed(errno);
    // What came out, now under the temporary name, goes with it.
    if (replaceable(where, temporary_file_name))
        return step_status::done;
    if (exchange_names(where.folder, temporary_file_name, where.name) == 0)
        return step_status::taken;
    // Neither name can be trusted to hold what it held: both are left.
    mark_named();
    return step_status::failed;
}

// Where the file system cannot exchange names, the name is checked at the
// moment of a plain rename.
step_status checked_rename(destination& where)
{
    // Nothing at the name is another run's rename under way, where the file
    // system's own rename leaves none for a moment (FUSE): that run's image
    // or this one is left, whole.
    struct stat named {};
    bool nothing_there =
        fstatat(where.folder, where.name, &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (!nothing_there && !replaceable(where, where.name))
        return step_status::taken;
    if (renameat(where.folder, the_temporary_name.name, where.folder, where.name) != 0)
        return renaming_failed(errno);
    mark_named();
    return step_status::done;
}

step_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor file{std::exchange(where.file, -1)};
    if (file.number < 0)
        return step_status::refused;
    return write_through(std::move(file), bytes, size, true);
}
