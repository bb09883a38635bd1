// Writing the image on POSIX systems: what the destination is, then the
// plan's way of writing it, each failure reported where it happens.
#include "destination.hpp"
#include "file_system_posix.hpp"
#include "owned_file.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A folder is opened only to name files in it; where O_PATH exists it needs
// no permission to read the folder, as creating a file in it needs none.
#if defined(O_PATH)
constexpr int FOLDER_ACCESS = O_PATH;
#else
constexpr int FOLDER_ACCESS = O_RDONLY;
#endif

struct owned_descriptor {
    int number = -1;
    owned_descriptor() = default;
    explicit owned_descriptor(int opened) : number(opened) {}
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;
    owned_descriptor(owned_descriptor&& other) noexcept : number(other.number) { other.number = -1; }
    owned_descriptor& operator=(owned_descriptor&& other) noexcept
    {
        std::swap(number, other.number);
        return *this;
    }
    ~owned_descriptor()
    {
        if (number >= 0)
            (void)close(number);
    }
    int release() { return std::exchange(number, -1); }
};

// What is known of the destination, and what looking at it opened.
struct destination {
    destination_facts facts;
    // The path as given.
    const char* path = nullptr;
    // The file it names, every symbolic link followed, so that a link stays
    // a link; the folder that file is in, and its name there.
    char target[PATH_MAX] = {};
    char folder_path[PATH_MAX] = {};
    const char* name = nullptr;
    // For a descriptor's path: its number, and the process that holds it, 0
    // for this one.
    int descriptor_number = -1;
    pid_t descriptor_process = 0;
    // An existing plain file, opened for writing as an in-place write opens
    // it: its attributes are copied from it, and it is written through it.
    // Kept a plain number, so that the record needs no destructor.
    int file = -1;
    struct stat status {};
    // Looked at a second time, as a file was made where there was none.
    bool looked_again = false;
};

// Splits a path into its folder and its last name; false when it ends in a
// slash, or its folder is longer than a path can be.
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

// A descriptor's number, or -1 when the name is not one.
int descriptor_number_of(const char* name)
{
    long number = 0;
    for (const char* digit = name; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || number > INT_MAX / 10)
            return -1;
        number = number * 10 + (*digit - '0');
    }
    return *name == '\0' || number > INT_MAX ? -1 : static_cast<int>(number);
}

// Whether a folder lists a process's descriptors, however its path is
// spelt: /proc/PID/fd and /proc/PID/task/TID/fd (/dev/fd and /proc/self/fd
// lead there), or /dev/fd where that is a folder of its own. The kernel
// resolves a name in it to the file behind the descriptor, which a rename
// would take from its holder. The process is 0 for this one.
bool lists_descriptors(const char* folder, pid_t& process)
{
    static char canonical[PATH_MAX];
    if (realpath(folder, canonical) == nullptr)
        return false;
    if (std::strcmp(canonical, "/dev/fd") == 0) {
        process = 0;
        return true;
    }
    if (std::strncmp(canonical, "/proc/", 6) != 0)
        return false;
    char* end = nullptr;
    long number = std::strtol(canonical + 6, &end, 10);
    if (end == canonical + 6 || number <= 0)
        return false;
    if (std::strncmp(end, "/task/", 6) == 0) {
        char* thread_end = nullptr;
        (void)std::strtol(end + 6, &thread_end, 10);
        if (thread_end == end + 6)
            return false;
        end = thread_end;
    }
    if (std::strcmp(end, "/fd") != 0)
        return false;
    process = number == static_cast<long>(getpid()) ? 0 : static_cast<pid_t>(number);
    return true;
}

// Static, as a list of NGROUPS_MAX groups would not fit a small stack.
bool in_own_groups(gid_t group)
{
    static gid_t groups[NGROUPS_MAX];
    if (group == getegid())
        return true;
    int count = getgroups(NGROUPS_MAX, groups);
    for (int index = 0; index < count; ++index)
        if (groups[index] == group)
            return true;
    return false;
}

// Follows the destination's links one at a time, as the kernel would, to
// the file they name, which need not be there yet; false when they do not
// lead to one (too many, too long), which the open then reports. Along the
// way a name in a folder of descriptors makes the destination a descriptor.
// The file's status, or the error that looking at it gave.
bool follow_links(destination& where, struct stat& link_status, int& error)
{
    static char link_text[PATH_MAX];
    for (int hop = 0; hop <= 40; ++hop) {
        if (!split_path(where.target, where.folder_path, where.name))
            return false;
        int number = descriptor_number_of(where.name);
        if (number >= 0 && lists_descriptors(where.folder_path, where.descriptor_process)) {
            where.descriptor_number = number;
            where.facts.kind = destination_kind::descriptor;
            return true;
        }
        error = lstat(where.target, &link_status) == 0 ? 0 : errno;
        if (error != 0 || !S_ISLNK(link_status.st_mode))
            return true;
        ssize_t length = readlink(where.target, link_text, sizeof link_text - 1);
        if (length <= 0)
            return false;
        link_text[length] = '\0';
        // A relative link leads from the folder it is in.
        std::size_t folder_length = link_text[0] == '/' ? 0 : std::strlen(where.folder_path) + 1;
        if (folder_length + static_cast<std::size_t>(length) >= sizeof where.target)
            return false;
        if (folder_length > 0) {
            std::memcpy(where.target, where.folder_path, folder_length - 1);
            where.target[folder_length - 1] = '/';
        }
        std::memcpy(where.target + folder_length, link_text, static_cast<std::size_t>(length) + 1);
    }
    return false;
}

void look_at(destination& where, const char* path)
{
    where.path = path;
    destination_facts& facts = where.facts;
    if (*path == '\0') {
        facts.kind = destination_kind::unnamed;
        return;
    }
    struct stat link_status {};
    if (std::strlen(path) >= sizeof where.target) {
        facts.kind = destination_kind::unknown;
        return;
    }
    std::strcpy(where.target, path);
    int error = 0;
    if (!follow_links(where, link_status, error)) {
        facts.kind = destination_kind::unknown;
        return;
    }
    if (facts.kind == destination_kind::descriptor)
        return;
    if (error != 0) {
        facts.kind = error == ENOENT ? destination_kind::absent : destination_kind::unknown;
        return;
    }
    where.status = link_status;
    if (!S_ISREG(where.status.st_mode)) {
        facts.kind = destination_kind::other_file;
        return;
    }
    facts.kind = destination_kind::plain_file;
    // The open that writing in place makes, without truncating, through the
    // path as given: refused where the user may not write the file (its
    // permissions, a read-only file system, an immutable file, the kernel's
    // protection of links and files in sticky folders).
    where.file = open(where.path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    struct stat opened {};
    facts.writable = where.file >= 0 && fstat(where.file, &opened) == 0;
    if (!facts.writable)
        return;
    // What the open reached is what is judged: another run may have renamed
    // its image into place since the path was looked at.
    where.status = opened;
    facts.other_names = where.status.st_nlink > 1;
    // Only root may give a file away, and only to a group of one's own.
    facts.attributes_kept =
        geteuid() == 0 || (where.status.st_uid == geteuid() && in_own_groups(where.status.st_gid));
}

bool exceeds_size_limit(off_t end)
{
    struct rlimit limit {};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(end) > limit.rlim_cur;
}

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
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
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

// Runs that write one file in place take turns, each holding the lock for
// the few calls of one write; a lock held longer than any run holds one (a
// reader's, another program's) refuses the file after about three seconds,
// as an open would. A file system without locks leaves the runs to chance,
// as the manual says.
bool take_turn(int file)
{
    for (unsigned attempt = 0; attempt < 300; ++attempt) {
        if (flock(file, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true;
        const struct timespec pause = {0, attempt < 10 ? 1000000L : 10000000L};
        (void)nanosleep(&pause, nullptr);
    }
    return false;
}

// The descriptor given to one unbuffered C stream, which then owns it; left
// with its owner when no stream can be had.
owned_file stream_of(owned_descriptor& descriptor)
{
    owned_file stream{fdopen(descriptor.number, "wb")};
    if (stream) {
        (void)descriptor.release();
        (void)std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    }
    return stream;
}

// Writes the bytes at the descriptor's offset through one unbuffered stream.
// In a plain file the room is made sure of first, so that a size limit or a
// full disk leaves it as it was.
write_status write_through(owned_descriptor descriptor, const unsigned char* bytes, std::size_t size,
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
    owned_file file = stream_of(descriptor);
    if (!file)
        return write_status::not_opened;
    auto end = static_cast<off_t>(offset + static_cast<off_t>(size));
    if (plain && from_start && !take_turn(number))
        return write_status::not_opened;
    if (plain && (exceeds_size_limit(end) ||
                  reserve_space(number, offset, static_cast<off_t>(size)) == reserve_status::no_room))
        return write_status::failed;
    signals_held held{plain};
    if (std::fwrite(bytes, 1, size, file.get()) != size)
        return write_status::failed;
    if (plain && from_start && ftruncate(number, end) != 0)
        return write_status::failed;
    return std::fclose(file.release()) == 0 ? write_status::written : write_status::failed;
}

write_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor file{std::exchange(where.file, -1)};
    if (file.number < 0)
        file = owned_descriptor{open(where.path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666)};
    if (file.number < 0)
        return write_status::not_opened;
    return write_through(std::move(file), bytes, size, true);
}

// Another process's descriptor, where this user may not take a copy of it,
// is opened by its path and written in place: never renamed over.
write_status write_to_descriptor(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor copy{where.descriptor_process == 0
                              ? fcntl(where.descriptor_number, F_DUPFD_CLOEXEC, 0)
                              : descriptor_of_process(where.descriptor_process, where.descriptor_number)};
    if (copy.number < 0 && where.descriptor_process != 0)
        return write_in_place(where, bytes, size);
    if (copy.number < 0)
        return write_status::not_opened;
    return write_through(std::move(copy), bytes, size, false);
}

// The file written aside: where it is and its name there, which a signal's
// handler removes. The name has a fixed length, hidden from wildcards, with
// this process's number in it so that no other run takes it.
struct aside_file {
    int folder = -1;
    char name[32] = ".image_builder.XXXXXXXX.XX";
};
aside_file aside;
volatile std::sig_atomic_t aside_named = 0;

void name_aside(unsigned attempt)
{
    const char* const digits = "0123456789abcdef";
    auto process = static_cast<unsigned long>(getpid());
    for (int place = 0; place < 8; ++place)
        aside.name[22 - place] = digits[(process >> (4 * place)) & 0xFU];
    aside.name[24] = digits[(attempt >> 4) & 0xFU];
    aside.name[25] = digits[attempt & 0xFU];
}

// Removes the file written aside, then ends the run by the same signal.
void remove_aside_and_end(int signal_number)
{
    if (aside_named != 0)
        (void)unlinkat(aside.folder, aside.name, 0);
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

// A signal the caller ignores stays ignored.
void remove_aside_on_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = remove_aside_and_end;
        (void)sigfillset(&action.sa_mask);
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
            (void)sigaction(signal_number, &previous, nullptr);
    }
}

void forget_aside(bool remove)
{
    if (remove)
        (void)unlinkat(aside.folder, aside.name, 0);
    aside_named = 0;
}

// Readable and writable by its owner alone until the image is in it.
owned_descriptor create_aside(int folder)
{
    remove_aside_on_signals();
    aside.folder = folder;
    for (unsigned attempt = 0; attempt < 256; ++attempt) {
        name_aside(attempt);
        aside_named = 1;
        owned_descriptor file{openat(folder, aside.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (file.number >= 0)
            return file;
        aside_named = 0;
        if (errno != EEXIST)
            break;
    }
    return owned_descriptor{};
}

bool listed(const char* names, ssize_t size, const char* name)
{
    for (const char* listed_name = names; listed_name < names + size;
         listed_name += std::strlen(listed_name) + 1)
        if (std::strcmp(listed_name, name) == 0)
            return true;
    return false;
}

// Gives the new file the extended attributes (the ACL among them) of the old
// one, and no others: a new file takes the default ACL of its
// folder, which the old one may not have had. Lists and values beyond these
// sizes are rare; a file that has one is written in place rather than lose
// it. Static, so that a small stack limit cannot end the run.
bool copy_attributes(int old_file, int new_file)
{
    static char names[4096];
    static char own_names[4096];
    static char value[4096];
    ssize_t names_size = list_attributes(old_file, names, sizeof names);
    if (names_size < 0 && errno != ENOTSUP)
        return false;
    names_size = names_size < 0 ? 0 : names_size;
    for (const char* name = names; name < names + names_size; name += std::strlen(name) + 1) {
        ssize_t value_size = read_attribute(old_file, name, value, sizeof value);
        if (value_size < 0 ||
            write_attribute(new_file, name, value, static_cast<std::size_t>(value_size)) != 0)
            return false;
    }
    ssize_t own_size = list_attributes(new_file, own_names, sizeof own_names);
    if (own_size < 0)
        return errno == ENOTSUP && names_size == 0;
    for (const char* name = own_names; name < own_names + own_size; name += std::strlen(name) + 1)
        if (!listed(names, names_size, name) && remove_attribute(new_file, name) != 0)
            return false;
    return true;
}

// Gives the new file all that the old one has beyond its bytes: its owner and
// group first, since changing them clears set-ID bits and file capabilities,
// its extended attributes, then its mode. A new destination gets the
// permissions an open creating it would give: 0666 less the umask, or what
// the folder's default ACL makes of 0666, whose other entries it has taken.
bool keep_attributes(const destination& where, int file)
{
    if (where.facts.kind != destination_kind::plain_file) {
        mode_t mode = 0;
        if (!default_acl_mode(where.folder_path, 0666, mode)) {
            mode_t mask = umask(0);
            (void)umask(mask);
            mode = 0666 & ~mask;
        }
        return fchmod(file, mode) == 0;
    }
    return fchown(file, where.status.st_uid, where.status.st_gid) == 0 &&
           !has_separate_access_list(where.file) && copy_attributes(where.file, file) &&
           fchmod(file, where.status.st_mode & 07777) == 0;
}

// The file written aside put where nothing is. Where the file system cannot
// rename so, a second name is made for it, which fails as well where the
// name is taken, and then the aside's name removed.
int move_unless_taken(int folder, const char* old_name, const char* new_name)
{
    if (rename_unless_taken(folder, old_name, new_name) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    if (linkat(folder, old_name, folder, new_name, 0) != 0)
        return -1;
    (void)unlinkat(folder, old_name, 0);
    return 0;
}

// The image written aside and renamed over the destination; nothing when a
// fact learnt on the way calls for another plan.
std::optional<write_status> replace(destination& where, const unsigned char* bytes, std::size_t size)
{
    // Opened for reading where it may be, so that its flags can be read.
    owned_descriptor folder{open(where.folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.number < 0)
        folder = owned_descriptor{open(where.folder_path, FOLDER_ACCESS | O_DIRECTORY | O_CLOEXEC)};
    if (folder.number >= 0 && folder_keeps_names(folder.number)) {
        where.facts.aside_removable = false;
        return std::nullopt;
    }
    owned_descriptor file = folder.number >= 0 ? create_aside(folder.number) : owned_descriptor{};
    if (file.number < 0) {
        where.facts.folder_takes_file = false;
        return std::nullopt;
    }
    int number = file.number;
    owned_file stream = stream_of(file);
    if (!stream) {
        file = owned_descriptor{};
        forget_aside(true);
        return write_status::not_opened;
    }
    if (std::fwrite(bytes, 1, size, stream.get()) != size) {
        stream.reset();
        forget_aside(true);
        return write_status::failed;
    }
    if (!keep_attributes(where, number)) {
        stream.reset();
        forget_aside(true);
        where.facts.attributes_kept = false;
        return std::nullopt;
    }
    if (std::fclose(stream.release()) != 0) {
        forget_aside(true);
        return write_status::failed;
    }
    // A destination absent when looked at may since have been made, by
    // another run or by another user of a folder both may write: it is not
    // renamed over unseen, but looked at again, once, and planned for anew.
    bool absent = where.facts.kind == destination_kind::absent;
    int renamed = absent ? move_unless_taken(folder.number, aside.name, where.name)
                         : renameat(folder.number, aside.name, folder.number, where.name);
    if (renamed == 0) {
        forget_aside(false);
        return write_status::written;
    }
    if (absent && errno == EEXIST && !where.looked_again) {
        forget_aside(true);
        where.looked_again = true;
        where.facts = destination_facts{};
        look_at(where, where.path);
        return std::nullopt;
    }
    // A sticky folder refuses to rename over another user's file, a file
    // mounted over the path cannot be renamed over, a file system without
    // hard links takes no second name, and a file made again since the second
    // look is not renamed over: each is written in place.
    bool refused = errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV || errno == EEXIST;
    forget_aside(true);
    if (!refused)
        return write_status::failed;
    where.facts.rename_allowed = false;
    return std::nullopt;
}

// Its paths are too large for a small stack; a record with no destructor,
// at namespace scope, needs nothing of the C++ library, which a guard or a
// destructor registered at exit would (ARM's, for one).
destination the_destination;

} // namespace

write_status write_image(const char* destination_path, const unsigned char* bytes, std::size_t size)
{
    look_at(the_destination, destination_path);
    write_status status = write_by_plan(the_destination, bytes, size);
    // What looking at it opened and no writing took.
    if (the_destination.file >= 0)
        (void)close(std::exchange(the_destination.file, -1));
    return status;
}
