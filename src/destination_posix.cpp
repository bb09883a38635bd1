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
    // The path as given, and the file it names: where a symbolic link
    // leads, so that the link stays a link.
    const char* path = nullptr;
    const char* target = nullptr;
    char resolved[PATH_MAX] = {};
    // The target's folder, and its name there.
    char folder_path[PATH_MAX] = {};
    const char* name = nullptr;
    // A descriptor's number, for a path that names one of this process's.
    int descriptor_number = -1;
    // An existing plain file, opened for writing as an in-place write opens
    // it: its attributes are copied from it, and it is written through it.
    owned_descriptor file;
    struct stat status {};
};

// For /proc/PID/fd/N, where N begins; null for any other path.
const char* descriptor_in_proc(const char* path)
{
    if (std::strncmp(path, "/proc/", 6) != 0)
        return nullptr;
    const char* after_number = path + 6;
    while (*after_number >= '0' && *after_number <= '9')
        ++after_number;
    if (after_number == path + 6 || std::strncmp(after_number, "/fd/", 4) != 0)
        return nullptr;
    return after_number + 4;
}

// The same for this process's own number.
const char* process_in_proc(const char* path)
{
    const char* number = descriptor_in_proc(path);
    if (number == nullptr || std::strtol(path + 6, nullptr, 10) != static_cast<long>(getpid()))
        return nullptr;
    return number;
}

// The number N of a path that names this process's descriptor N: the
// kernel would resolve it to the file behind the descriptor, and a rename
// would then take that file away from its holder.
int descriptor_named(const char* path)
{
    if (std::strcmp(path, "/dev/stdin") == 0)
        return STDIN_FILENO;
    if (std::strcmp(path, "/dev/stdout") == 0)
        return STDOUT_FILENO;
    if (std::strcmp(path, "/dev/stderr") == 0)
        return STDERR_FILENO;
    const char* number = nullptr;
    if (std::strncmp(path, "/dev/fd/", 8) == 0)
        number = path + 8;
    else if (std::strncmp(path, "/proc/self/fd/", 14) == 0)
        number = path + 14;
    else if (std::strncmp(path, "/proc/thread-self/fd/", 21) == 0)
        number = path + 21;
    else if (const char* after_process = process_in_proc(path))
        number = after_process;
    if (number == nullptr || *number < '0' || *number > '9')
        return -1;
    char* end = nullptr;
    long value = std::strtol(number, &end, 10);
    return *end == '\0' && value <= INT_MAX ? static_cast<int>(value) : -1;
}

bool in_own_groups(gid_t group)
{
    if (group == getegid())
        return true;
    gid_t groups[NGROUPS_MAX];
    int count = getgroups(NGROUPS_MAX, groups);
    for (int index = 0; index < count; ++index)
        if (groups[index] == group)
            return true;
    return false;
}

// Splits the target into its folder and its name in it.
void find_folder(destination& where)
{
    const char* slash = std::strrchr(where.target, '/');
    if (slash == nullptr) {
        std::strcpy(where.folder_path, ".");
        where.name = where.target;
        return;
    }
    auto length = static_cast<std::size_t>(slash - where.target);
    std::memcpy(where.folder_path, where.target, length == 0 ? 1 : length);
    where.folder_path[length == 0 ? 1 : length] = '\0';
    where.name = slash + 1;
}

void look_at(destination& where, const char* path)
{
    where.path = path;
    where.target = path;
    destination_facts& facts = where.facts;
    if (*path == '\0') {
        facts.kind = destination_kind::unnamed;
        return;
    }
    // A link to a descriptor's path is one too. The path itself is tried
    // first: /dev/fd/N is itself a link, to the file behind the descriptor.
    const char* named = path;
    struct stat link_status {};
    if (descriptor_named(path) < 0 && lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
        ssize_t length = readlink(path, where.resolved, sizeof where.resolved - 1);
        if (length > 0) {
            where.resolved[length] = '\0';
            named = where.resolved;
        }
    }
    where.descriptor_number = descriptor_named(named);
    if (where.descriptor_number >= 0) {
        facts.kind = destination_kind::descriptor;
        return;
    }
    // Another process's descriptor is reached only by opening the path,
    // which must never be renamed over either.
    if (descriptor_in_proc(named) != nullptr) {
        link_status = {};
        facts.kind = destination_kind::other_file;
        return;
    }
    if (S_ISLNK(link_status.st_mode)) {
        // A link that leads nowhere yet: the open creates what it names.
        where.target = realpath(path, where.resolved);
        if (where.target == nullptr) {
            facts.kind = destination_kind::unknown;
            return;
        }
    }
    find_folder(where);
    if (*where.name == '\0') {
        facts.kind = destination_kind::unknown;
        return;
    }
    if (stat(where.target, &where.status) != 0) {
        facts.kind = errno == ENOENT ? destination_kind::absent : destination_kind::unknown;
        return;
    }
    if (!S_ISREG(where.status.st_mode)) {
        facts.kind = destination_kind::other_file;
        return;
    }
    facts.kind = destination_kind::plain_file;
    // The open that writing in place makes, without truncating: refused
    // where the user may not write the file (its permissions, a read-only
    // file system, an immutable file).
    where.file = owned_descriptor{open(where.target, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    facts.writable = where.file.number >= 0 && fstat(where.file.number, &where.status) == 0;
    if (!facts.writable)
        return;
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
    owned_file file{fdopen(number, "wb")};
    if (!file)
        return write_status::not_opened;
    (void)descriptor.release();
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    auto end = static_cast<off_t>(offset + static_cast<off_t>(size));
    if (plain) {
        if (from_start)
            // Runs that write one file in place take turns; a file system
            // without locks leaves them to chance, as the manual says.
            while (flock(number, LOCK_EX) != 0 && errno == EINTR)
                ;
        if (exceeds_size_limit(end) ||
            reserve_space(number, offset, static_cast<off_t>(size)) == reserve_status::no_room)
            return write_status::failed;
    }
    if (std::fwrite(bytes, 1, size, file.get()) != size)
        return write_status::failed;
    if (plain && from_start && ftruncate(number, end) != 0)
        return write_status::failed;
    return std::fclose(file.release()) == 0 ? write_status::written : write_status::failed;
}

write_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor file = std::move(where.file);
    if (file.number < 0)
        file = owned_descriptor{open(where.path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666)};
    if (file.number < 0)
        return write_status::not_opened;
    return write_through(std::move(file), bytes, size, true);
}

write_status write_to_descriptor(const destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor copy{fcntl(where.descriptor_number, F_DUPFD_CLOEXEC, 0)};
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
// its extended attributes, then its mode. A new destination gets the default
// permissions, as an open creating it would.
bool keep_attributes(const destination& where, int file)
{
    if (where.facts.kind != destination_kind::plain_file) {
        mode_t mask = umask(0);
        (void)umask(mask);
        return fchmod(file, 0666 & ~mask) == 0;
    }
    return fchown(file, where.status.st_uid, where.status.st_gid) == 0 &&
           !has_separate_access_list(where.file.number) && copy_attributes(where.file.number, file) &&
           fchmod(file, where.status.st_mode & 07777) == 0;
}

// The image written aside and renamed over the destination; nothing when a
// fact learnt on the way calls for another plan.
std::optional<write_status> replace(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_descriptor folder{open(where.folder_path, FOLDER_ACCESS | O_DIRECTORY | O_CLOEXEC)};
    owned_descriptor file = folder.number >= 0 ? create_aside(folder.number) : owned_descriptor{};
    if (file.number < 0) {
        where.facts.folder_takes_file = false;
        return std::nullopt;
    }
    int number = file.number;
    owned_file stream{fdopen(number, "wb")};
    if (!stream) {
        file = owned_descriptor{};
        forget_aside(true);
        return write_status::not_opened;
    }
    (void)file.release();
    (void)std::setvbuf(stream.get(), nullptr, _IONBF, 0);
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
    if (renameat(folder.number, aside.name, folder.number, where.name) == 0) {
        forget_aside(false);
        return write_status::written;
    }
    // A sticky folder refuses to rename over another user's file, and a
    // file mounted over the path cannot be renamed over.
    bool refused = errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV;
    forget_aside(true);
    if (!refused)
        return write_status::failed;
    where.facts.rename_allowed = false;
    return std::nullopt;
}

// Its paths are too large for a small stack; at namespace scope, it needs
// no guard of the C++ library's.
destination the_destination;

} // namespace

write_status write_image(const char* destination_path, const unsigned char* bytes, std::size_t size)
{
    destination& where = the_destination;
    look_at(where, destination_path);
    for (;;) {
        switch (plan_destination(where.facts)) {
        case destination_plan::refuse:
            return write_status::not_opened;
        case destination_plan::through_descriptor:
            return write_to_descriptor(where, bytes, size);
        case destination_plan::in_place:
            return write_in_place(where, bytes, size);
        case destination_plan::replace:
            if (std::optional<write_status> status = replace(where, bytes, size))
                return *status;
            break;
        }
    }
}
