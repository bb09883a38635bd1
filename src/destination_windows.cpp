// Writing the image on Windows: the wide-character calls with the long-path
// prefix, so that every path the system takes is reached, and Windows' own
// rules for read-only files, hard links and files other programs hold open.
#include "destination.hpp"
#include "owned_file.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <process.h>
#include <utility>

namespace {

// The longest path the wide-character calls take, prefix included.
constexpr DWORD WIDE_PATH_SIZE = 32768;

// The digits of the numbers in the names this file makes.
const wchar_t* const HEX_DIGITS = L"0123456789abcdef";

struct owned_handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    owned_handle() = default;
    explicit owned_handle(HANDLE opened) : handle(opened) {}
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;
    owned_handle(owned_handle&& other) noexcept : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
    owned_handle& operator=(owned_handle&& other) noexcept
    {
        std::swap(handle, other.handle);
        return *this;
    }
    ~owned_handle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            (void)CloseHandle(handle);
    }
    [[nodiscard]] bool open() const { return handle != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
};

struct destination {
    destination_facts facts;
    // The path as given, in UTF-16, and in full with the long-path prefix.
    wchar_t given[WIDE_PATH_SIZE];
    wchar_t target[WIDE_PATH_SIZE];
    // Up to and including the last backslash of the target.
    std::size_t folder_length = 0;
    wchar_t aside[WIDE_PATH_SIZE];
    // An existing file, opened for writing as an in-place write opens it,
    // and the attributes beyond read-only that a new file must take from it.
    // Kept a plain handle, so that the record needs no destructor.
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD kept_attributes = 0;
    // This run's turn at the destination, owned until the run is done.
    HANDLE turn = nullptr;
};

bool starts_with(const wchar_t* text, const wchar_t* start)
{
    while (*start != L'\0')
        if (*text++ != *start++)
            return false;
    return true;
}

bool append(wchar_t* text, std::size_t& length, const wchar_t* more)
{
    while (*more != L'\0') {
        if (length + 1 >= WIDE_PATH_SIZE)
            return false;
        text[length++] = *more++;
    }
    text[length] = L'\0';
    return true;
}

// The full path, prefixed so that no 260-character limit applies: \\?\ for
// a drive, \\?\UNC\ for a share; a device (\\.\NUL) stays as it is.
bool find_target(destination& where)
{
    static wchar_t full[WIDE_PATH_SIZE];
    DWORD length = GetFullPathNameW(where.given, WIDE_PATH_SIZE, full, nullptr);
    if (length == 0 || length >= WIDE_PATH_SIZE)
        return false;
    std::size_t target_length = 0;
    bool fits = false;
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\"))
        fits = append(where.target, target_length, full);
    else if (starts_with(full, L"\\\\"))
        fits = append(where.target, target_length, L"\\\\?\\UNC\\") &&
               append(where.target, target_length, full + 2);
    else
        fits = append(where.target, target_length, L"\\\\?\\") && append(where.target, target_length, full);
    for (std::size_t index = 0; index < target_length; ++index)
        if (where.target[index] == L'\\')
            where.folder_length = index + 1;
    return fits;
}

// Windows refuses to rename over a file that any process holds open, and
// each run opens the destination to look at it: runs of this program that
// write one destination at once would refuse each other's renames until one
// gave up and wrote in place, in front of a reader. So they take turns, by a
// mutex named after the path. A turn not had in time (a run that hangs) is
// gone without, as before. A run that finds the file refused by another
// program gives its turn back before it tries again, so that runs waiting
// for that program wait side by side, not one after another.
constexpr DWORD TURN_WAIT_MILLISECONDS = 30000;

HANDLE take_turn(const wchar_t* target)
{
    // A mutex's name holds no backslash and is shorter than a path: it names
    // a hash of the path, whose letters are folded as the file system folds
    // them in ASCII.
    unsigned long long hash = 14695981039346656037ULL;
    for (const wchar_t* letter = target; *letter != L'\0'; ++letter) {
        wchar_t folded =
            *letter >= L'a' && *letter <= L'z' ? static_cast<wchar_t>(*letter - L'a' + L'A') : *letter;
        hash = (hash ^ static_cast<unsigned long long>(folded)) * 1099511628211ULL;
    }
    wchar_t name[] = L"Local\\image_builder.XXXXXXXXXXXXXXXX";
    std::size_t end = sizeof name / sizeof name[0] - 1;
    for (std::size_t place = 0; place < 16; ++place)
        name[end - 1 - place] = HEX_DIGITS[(hash >> (4 * place)) & 0xFU];
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr)
        return nullptr;
    // An abandoned turn (a run that ended without giving it back) is this
    // run's all the same.
    DWORD waited = WaitForSingleObject(mutex, TURN_WAIT_MILLISECONDS);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return mutex;
    (void)CloseHandle(mutex);
    return nullptr;
}

void give_back_turn(destination& where)
{
    if (where.turn == nullptr)
        return;
    (void)ReleaseMutex(where.turn);
    (void)CloseHandle(std::exchange(where.turn, nullptr));
}

// Another program's open, or another run's rename, refuses a file for a
// moment: tried again for up to about a second.
bool refused_for_now(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

void wait_before(DWORD attempt)
{
    Sleep(attempt < 10 ? 1 : 10);
}

constexpr DWORD ATTEMPTS = 100;

HANDLE open_for_writing(destination& where, const wchar_t* path, DWORD disposition)
{
    for (DWORD attempt = 0;; ++attempt) {
        HANDLE handle =
            CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || !refused_for_now(GetLastError()) || attempt + 1 == ATTEMPTS)
            return handle;
        give_back_turn(where);
        wait_before(attempt);
    }
}

bool names_device(const wchar_t* path)
{
    if (starts_with(path, L"\\\\.\\"))
        return true;
    owned_handle handle{CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    return handle.open() && GetFileType(handle.handle) != FILE_TYPE_DISK;
}

void look_at(destination& where, const char* path)
{
    destination_facts& facts = where.facts;
    if (*path == '\0' ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, where.given, WIDE_PATH_SIZE) == 0) {
        facts.kind = destination_kind::unnamed;
        return;
    }
    if (!find_target(where)) {
        facts.kind = destination_kind::unknown;
        return;
    }
    where.turn = take_turn(where.target);
    if (names_device(where.target)) {
        facts.kind = destination_kind::other_file;
        return;
    }
    DWORD attributes = GetFileAttributesW(where.target);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        facts.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                         ? destination_kind::absent
                         : destination_kind::unknown;
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = destination_kind::other_file;
        return;
    }
    facts.kind = destination_kind::plain_file;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return;
    where.kept_attributes =
        attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    where.file = open_for_writing(where, where.target, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION information{};
    facts.writable =
        where.file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(where.file, &information) != 0;
    facts.other_names = facts.writable && information.nNumberOfLinks > 1;
}

// The handle given to one unbuffered C stream, which then owns it.
owned_file stream_of(owned_handle& file)
{
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file.handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0)
        return owned_file{};
    (void)file.release();
    owned_file stream{_fdopen(descriptor, "wb")};
    if (!stream) {
        (void)_close(descriptor);
        return stream;
    }
    (void)std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    return stream;
}

// Locked against other runs, its room reserved where the file must grow (a
// smaller allocation would cut it), then written and cut to the image.
write_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_handle file{std::exchange(where.file, INVALID_HANDLE_VALUE)};
    if (!file.open())
        file = owned_handle{open_for_writing(
            where, where.facts.kind == destination_kind::unknown ? where.given : where.target, OPEN_ALWAYS)};
    if (!file.open())
        return write_status::not_opened;
    HANDLE handle = file.handle;
    bool plain = GetFileType(handle) == FILE_TYPE_DISK;
    if (plain) {
        OVERLAPPED whole_file{};
        (void)LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file);
        LARGE_INTEGER current_size{};
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (GetFileSizeEx(handle, &current_size) != 0 &&
            current_size.QuadPart < room.AllocationSize.QuadPart &&
            SetFileInformationByHandle(handle, FileAllocationInfo, &room, sizeof room) == 0 &&
            GetLastError() == ERROR_DISK_FULL)
            return write_status::failed;
    }
    owned_file stream = stream_of(file);
    if (!stream)
        return write_status::not_opened;
    if (std::fwrite(bytes, 1, size, stream.get()) != size)
        return write_status::failed;
    if (plain && SetEndOfFile(handle) == 0)
        return write_status::failed;
    return std::fclose(stream.release()) == 0 ? write_status::written : write_status::failed;
}

// In the destination's folder, with this process's number in its name so
// that no other run takes it.
owned_handle create_aside(destination& where)
{
    std::size_t length = where.folder_length;
    for (std::size_t index = 0; index < length; ++index)
        where.aside[index] = where.target[index];
    where.aside[length] = L'\0';
    if (!append(where.aside, length, L".image_builder.XXXXXXXX.XX"))
        return owned_handle{};
    auto process = static_cast<unsigned long>(_getpid());
    for (unsigned attempt = 0; attempt < 256; ++attempt) {
        for (std::size_t place = 0; place < 8; ++place)
            where.aside[length - 4 - place] = HEX_DIGITS[(process >> (4 * place)) & 0xFU];
        where.aside[length - 2] = HEX_DIGITS[(attempt >> 4) & 0xFU];
        where.aside[length - 1] = HEX_DIGITS[attempt & 0xFU];
        HANDLE handle =
            CreateFileW(where.aside, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return owned_handle{handle};
    }
    return owned_handle{};
}

// One rename, which a reader of the path never sees half done. The new file
// takes its folder's permissions, as the old one did unless given others.
// 0, or the error of the last attempt.
DWORD put_in_place(destination& where)
{
    for (DWORD attempt = 0;; ++attempt) {
        if (MoveFileExW(where.aside, where.target, MOVEFILE_REPLACE_EXISTING) != 0)
            return 0;
        DWORD error = GetLastError();
        if (!refused_for_now(error) || attempt + 1 == ATTEMPTS)
            return error;
        give_back_turn(where);
        wait_before(attempt);
    }
}

std::optional<write_status> replace(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_handle file = create_aside(where);
    if (!file.open()) {
        where.facts.folder_takes_file = false;
        return std::nullopt;
    }
    owned_file stream = stream_of(file);
    if (!stream) {
        file = owned_handle{};
        (void)DeleteFileW(where.aside);
        return write_status::not_opened;
    }
    bool written = std::fwrite(bytes, 1, size, stream.get()) == size;
    if (std::fclose(stream.release()) != 0 || !written) {
        (void)DeleteFileW(where.aside);
        return write_status::failed;
    }
    if (where.kept_attributes != 0 && SetFileAttributesW(where.aside, where.kept_attributes) == 0) {
        (void)DeleteFileW(where.aside);
        where.facts.attributes_kept = false;
        return std::nullopt;
    }
    // Held open here, the old file could not be replaced.
    if (where.file != INVALID_HANDLE_VALUE)
        (void)CloseHandle(std::exchange(where.file, INVALID_HANDLE_VALUE));
    DWORD error = put_in_place(where);
    if (error == 0)
        return write_status::written;
    (void)DeleteFileW(where.aside);
    if (!refused_for_now(error))
        return write_status::failed;
    // Another program holds the file open for writing but not for renaming:
    // the open that an in-place write makes may still take it.
    where.facts.rename_allowed = false;
    return std::nullopt;
}

// Descriptor paths are POSIX's: one here is a file like any other.
write_status write_to_descriptor(destination& where, const unsigned char* bytes, std::size_t size)
{
    return write_in_place(where, bytes, size);
}

// Its paths are too large for a small stack; a record with no destructor,
// at namespace scope, needs nothing of the C++ library.
destination the_destination;

} // namespace

write_status write_image(const char* destination_path, const unsigned char* bytes, std::size_t size)
{
    look_at(the_destination, destination_path);
    write_status status = write_by_plan(the_destination, bytes, size);
    // What looking at it opened and no writing took.
    if (the_destination.file != INVALID_HANDLE_VALUE)
        (void)CloseHandle(std::exchange(the_destination.file, INVALID_HANDLE_VALUE));
    give_back_turn(the_destination);
    return status;
}
