// Writing the image on Windows: the destination opened as an open for
// writing opens it, so that Windows' own rules decide (links, the read-only
// attribute, permissions, files other programs hold), and a new file made
// hidden, under a name nobody can guess, and named only once it is whole.
#include "console_stop.hpp"
#include "destination.hpp"
#include "windows_path.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <cstring>
#include <ntsecapi.h>
#include <utility>

namespace {

// What an open for writing shares (the C library's, a plain CreateFileW's):
// not removal, so that a file another program holds open for removing or
// renaming it is refused, as such an open refuses it.
constexpr DWORD SHARE_AS_AN_OPEN = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a write in place leaves of the old file's attributes and a new file
// must be given; read-only never gets this far.
constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A file another program holds open without sharing it is tried again for
// about a second, as an editor saving it lets go; a byte-range lock for
// about three, as the POSIX build waits for a lock.
constexpr ULONGLONG HELD_WAIT_MILLISECONDS = 1000;
constexpr ULONGLONG LOCK_WAIT_MILLISECONDS = 3000;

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

} // namespace

struct destination {
    // The path in full, with the long-path prefix, and up to and including
    // its last backslash.
    wchar_t path[WINDOWS_PATH_SIZE];
    std::size_t folder_length = 0;
    // What the look opened, kept for a write in place.
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD kept_attributes = 0;
    wchar_t temporary_name[WINDOWS_PATH_SIZE];
    // The mutex named after the path, held from the look to the end.
    HANDLE path_mutex = nullptr;
    // The temporary file, open until it is named, and whether it is.
    HANDLE temporary_file = INVALID_HANDLE_VALUE;
    bool temporary_file_named = false;
    // The request that gives the temporary file the destination's name.
    alignas(FILE_RENAME_INFO) unsigned char rename_request[sizeof(FILE_RENAME_INFO) + sizeof path];
};

namespace {

// Windows renames over no file that any process holds open, and each run
// holds the destination open from its look to its rename: runs of this
// program that write one destination at once would refuse each other's
// renames until one gave up and wrote in place, in front of a reader, as
// happens on a busy machine of two cores. So they take turns, by a mutex
// named after the path. One not had in time (a run that hangs) is gone
// without; an abandoned one (a run killed while it held it) is had at once.
constexpr DWORD PATH_MUTEX_WAIT_MILLISECONDS = 30000;

HANDLE take_path_mutex(const wchar_t* path)
{
    // A mutex's name holds no backslash and is shorter than a path: it names
    // a hash of the path, whose letters are folded as the file system folds
    // them in ASCII.
    unsigned long long hash = 14695981039346656037ULL;
    for (const wchar_t* letter = path; *letter != L'\0'; ++letter) {
        wchar_t folded =
            *letter >= L'a' && *letter <= L'z' ? static_cast<wchar_t>(*letter - L'a' + L'A') : *letter;
        hash = (hash ^ static_cast<unsigned long long>(folded)) * 1099511628211ULL;
    }
    wchar_t name[] = L"Local\\image_builder.XXXXXXXXXXXXXXXX";
    std::size_t end = sizeof name / sizeof name[0] - 1;
    for (std::size_t place = 0; place < 16; ++place)
        name[end - 1 - place] = L"0123456789abcdef"[(hash >> (4 * place)) & 0xFU];
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr)
        return nullptr;
    DWORD waited = WaitForSingleObject(mutex, PATH_MUTEX_WAIT_MILLISECONDS);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return mutex;
    (void)CloseHandle(mutex);
    return nullptr;
}

void release_path_mutex(destination& where)
{
    if (where.path_mutex == nullptr)
        return;
    (void)ReleaseMutex(where.path_mutex);
    (void)CloseHandle(std::exchange(where.path_mutex, nullptr));
}

// The one wait for another program: the step is tried again for as long as
// it says the file is held, up to about the limit, and false once the time
// is up. Meanwhile the path's mutex is let go, so that runs waiting for
// that program wait side by side, not one after another. Sleep's own
// length varies with the system's timer, so the time is measured.
template <typename step> bool retry_while_held(destination& where, ULONGLONG limit_milliseconds, step held)
{
    ULONGLONG started = GetTickCount64();
    for (DWORD attempt = 0; held(); ++attempt) {
        if (GetTickCount64() - started >= limit_milliseconds)
            return false;
        release_path_mutex(where);
        Sleep(attempt < 10 ? 1 : 10);
    }
    return true;
}

void close_look(destination& where)
{
    if (where.file != INVALID_HANDLE_VALUE)
        (void)CloseHandle(std::exchange(where.file, INVALID_HANDLE_VALUE));
}

// The full path, with the long-path prefix, and where its folder ends.
bool find_path(destination& where, const char* path)
{
    if (!windows_long_path(path, where.path))
        return false;
    where.folder_length = 0;
    for (std::size_t index = 0; where.path[index] != L'\0'; ++index)
        if (where.path[index] == L'\\')
            where.folder_length = index + 1;
    return true;
}

// The open an open for writing makes, without creating or truncating: only
// a file another program holds without sharing is tried again. The error is
// the last open's.
owned_handle open_existing(destination& where, const wchar_t* path)
{
    owned_handle file;
    DWORD error = 0;
    (void)retry_while_held(where, HELD_WAIT_MILLISECONDS, [&] {
        file = owned_handle{CreateFileW(path, GENERIC_WRITE, SHARE_AS_AN_OPEN, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr)};
        error = GetLastError();
        return !file.open() && error == ERROR_SHARING_VIOLATION;
    });
    SetLastError(error);
    return file;
}

// No file opened at the name: nothing there, or a link there that leads
// nowhere. Windows lists such a link with the reparse attribute; wine
// finds a Unix link's name but no file to list, and says there are no more.
destination_kind kind_of_missing(const wchar_t* path)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_NO_MORE_FILES ? destination_kind::dangling_link
                                                     : destination_kind::absent;
    (void)FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? destination_kind::dangling_link
                                                                        : destination_kind::absent;
}

// The path as given, past its prefix, names the file the handle has: no
// link, junction or mount point on the way (a short name, too, is taken for
// another way there). Windows' paths ignore case.
bool names_directly(const destination& where, HANDLE file)
{
    static wchar_t final_path[WINDOWS_PATH_SIZE];
    DWORD length = GetFinalPathNameByHandleW(file, final_path, WINDOWS_PATH_SIZE, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= WINDOWS_PATH_SIZE || !starts_with(final_path, L"\\\\?\\"))
        return false;
    DWORD attributes = GetFileAttributesW(where.path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    return CompareStringOrdinal(where.path + 4, -1, final_path + 4, -1, TRUE) == CSTR_EQUAL;
}

// The image written from the start of the file, a disk file cut to the
// image's length before its first byte changes: Windows cuts no file of
// which another program has a view mapped, and refuses an open that would
// truncate it, so the run is refused there with nothing changed, where
// writing first would leave the old file's tail behind the new image.
step_status write_from_start(owned_handle& file, const unsigned char* bytes, std::size_t size, bool disk)
{
    if (disk) {
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(size);
        if (SetFilePointerEx(file.handle, end, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(file.handle) == 0)
            return GetLastError() == ERROR_USER_MAPPED_FILE ? step_status::refused : step_status::failed;
        LARGE_INTEGER start{};
        if (SetFilePointerEx(file.handle, start, nullptr, FILE_BEGIN) == 0)
            return step_status::failed;
    }
    for (std::size_t done = 0; done < size;) {
        DWORD written = 0;
        if (WriteFile(file.handle, bytes + done, static_cast<DWORD>(size - done), &written, nullptr) == 0 ||
            written == 0)
            return step_status::failed;
        done += written;
    }
    return CloseHandle(file.release()) != 0 ? step_status::done : step_status::failed;
}

void remove_when_closed(HANDLE file)
{
    FILE_DISPOSITION_INFO removal{};
    removal.DeleteFile = TRUE;
    (void)SetFileInformationByHandle(file, FileDispositionInfo, &removal, sizeof removal);
}

// Hidden, shared with no one, under a name of 128 random bits, another made
// where one is taken. 0, or the error that kept it from being made.
DWORD make_named_temporary_file(destination& where)
{
    std::size_t length = where.folder_length;
    std::memcpy(where.temporary_name, where.path, length * sizeof(wchar_t));
    where.temporary_name[length] = L'\0';
    if (!append_to_path(where.temporary_name, length, L".image_builder.XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"))
        return ERROR_FILENAME_EXCED_RANGE;
    for (unsigned attempt = 0;; ++attempt) {
        unsigned char random[16];
        if (RtlGenRandom(random, sizeof random) == 0)
            return ERROR_GEN_FAILURE;
        for (std::size_t place = 0; place < 2 * sizeof random; ++place)
            where.temporary_name[length - 1 - place] =
                L"0123456789abcdef"[(random[place / 2] >> (place % 2 * 4)) & 0xFU];
        DWORD error = 0;
        {
            // Made and recorded in one step, so that a stop removes it.
            stops_held held;
            where.temporary_file = CreateFileW(where.temporary_name, GENERIC_WRITE | DELETE, 0, nullptr,
                                               CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
            error = GetLastError();
            remember_temporary_file(where.temporary_file);
        }
        if (where.temporary_file != INVALID_HANDLE_VALUE)
            return 0;
        if (error != ERROR_FILE_EXISTS || attempt == 15)
            return error;
    }
}

// Written by the handle, which stays open until the file is named.
bool write_whole(const destination& where, const unsigned char* bytes, std::size_t size)
{
    DWORD written = 0;
    return WriteFile(where.temporary_file, bytes, static_cast<DWORD>(size), &written, nullptr) != 0 &&
           written == size;
}

// The attributes the destination is to have: the temporary file is hidden no more.
bool set_attributes(HANDLE file, DWORD attributes)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The open file given the destination's name, in one step that a reader of
// the path never sees half done. 0, or the error.
DWORD give_name(destination& where, bool replacing)
{
    std::size_t length = 0;
    while (where.path[length] != L'\0')
        ++length;
    auto* request = reinterpret_cast<FILE_RENAME_INFO*>(where.rename_request);
    request->ReplaceIfExists = replacing ? TRUE : FALSE;
    request->RootDirectory = nullptr;
    request->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::memcpy(request->FileName, where.path, (length + 1) * sizeof(wchar_t));
    // Named and known to be in one step: a stop removes a file that has no
    // name, never the destination.
    stops_held held;
    where.temporary_file_named =
        SetFileInformationByHandle(where.temporary_file, FileRenameInfo, request,
                                   static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t))) !=
        0;
    DWORD error = where.temporary_file_named ? 0 : GetLastError();
    // Closed at once: shared with no one, it would refuse every reader of
    // the destination until then.
    if (where.temporary_file_named) {
        remember_temporary_file(INVALID_HANDLE_VALUE);
        (void)CloseHandle(std::exchange(where.temporary_file, INVALID_HANDLE_VALUE));
    }
    return error;
}

bool disk_full(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// Whether a refused rename over the destination came from a program that
// holds it open, rather than from its permissions: this user may then open
// it for removal, or is kept from it only by that program's sharing.
bool held_open(const wchar_t* path)
{
    owned_handle file{
        CreateFileW(path, DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    return file.open() || GetLastError() == ERROR_SHARING_VIOLATION;
}

// The temporary file's owner and permissions as the old file's: they are the
// folder's for both unless the old file was given others, which a rename
// would take from it.
bool same_security(HANDLE old_file, HANDLE new_file)
{
    constexpr SECURITY_INFORMATION WANTED = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSID owners[2] = {};
    PACL permissions[2] = {};
    PSECURITY_DESCRIPTOR descriptors[2] = {};
    HANDLE files[2] = {old_file, new_file};
    bool same = true;
    for (int index = 0; index < 2; ++index)
        same = same && GetSecurityInfo(files[index], SE_FILE_OBJECT, WANTED, &owners[index], nullptr,
                                       &permissions[index], nullptr, &descriptors[index]) == ERROR_SUCCESS;
    if (same) {
        SECURITY_DESCRIPTOR_CONTROL controls[2] = {};
        DWORD revision = 0;
        for (int index = 0; index < 2; ++index)
            (void)GetSecurityDescriptorControl(descriptors[index], &controls[index], &revision);
        same = owners[0] != nullptr && owners[1] != nullptr && EqualSid(owners[0], owners[1]) != 0 &&
               ((controls[0] ^ controls[1]) & SE_DACL_PROTECTED) == 0 &&
               (permissions[0] == nullptr) == (permissions[1] == nullptr) &&
               (permissions[0] == nullptr ||
                (permissions[0]->AclSize == permissions[1]->AclSize &&
                 std::memcmp(permissions[0], permissions[1], permissions[0]->AclSize) == 0));
    }
    for (PSECURITY_DESCRIPTOR descriptor : descriptors)
        if (descriptor != nullptr)
            (void)LocalFree(descriptor);
    return same;
}

// Its paths are too large for a small stack; a record with no destructor,
// at namespace scope, needs nothing of the C++ library.
destination the_one;

} // namespace

destination& the_destination()
{
    return the_one;
}

destination_facts look_at(destination& where, const char* path)
{
    destination_facts facts;
    where.file = INVALID_HANDLE_VALUE;
    where.kept_attributes = 0;
    if (!find_path(where, path))
        return facts;
    where.path_mutex = take_path_mutex(where.path);
    owned_handle file = open_existing(where, where.path);
    if (!file.open()) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            facts.kind = kind_of_missing(where.path);
        return facts;
    }
    facts.kind = destination_kind::opened;
    // A device is told by what the handle is, whatever the path's spelling.
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file.handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(file.handle, &information) != 0) {
        facts.plain_file = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        facts.named_directly = names_directly(where, file.handle);
        facts.other_hard_links = information.nNumberOfLinks > 1;
        where.kept_attributes = information.dwFileAttributes & KEPT_ATTRIBUTES;
    }
    where.file = file.release();
    return facts;
}

void forget(destination& where)
{
    close_look(where);
    release_path_mutex(where);
}

// Locked against other writers, its room reserved where the file must grow
// (a smaller allocation would cut it), then cut to the image and written.
step_status write_in_place(destination& where, const unsigned char* bytes, std::size_t size)
{
    owned_handle file{std::exchange(where.file, INVALID_HANDLE_VALUE)};
    // Given up by a replace that could not be made: opened again as the
    // look opened it.
    if (!file.open())
        file = open_existing(where, where.path);
    if (!file.open())
        return step_status::refused;
    HANDLE handle = file.handle;
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        // A file system without locks leaves writers to chance.
        bool locked = retry_while_held(where, LOCK_WAIT_MILLISECONDS, [&] {
            OVERLAPPED whole_file{};
            return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                              MAXDWORD, &whole_file) == 0 &&
                   GetLastError() == ERROR_LOCK_VIOLATION;
        });
        if (!locked)
            return step_status::refused;
        LARGE_INTEGER current_size{};
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (GetFileSizeEx(handle, &current_size) != 0 &&
            current_size.QuadPart < room.AllocationSize.QuadPart &&
            SetFileInformationByHandle(handle, FileAllocationInfo, &room, sizeof room) == 0 &&
            disk_full(GetLastError()))
            return step_status::failed;
        // From here the file is cut to the image's length and the image goes
        // in whole: a stop ends the run after. A device or a pipe may take
        // its bytes for ever, and is left to the stop.
        stops_held held;
        return write_from_start(file, bytes, size, true);
    }
    return write_from_start(file, bytes, size, false);
}

void remove_temporary_file(destination& where)
{
    stops_held held;
    if (where.temporary_file != INVALID_HANDLE_VALUE) {
        if (!where.temporary_file_named)
            remove_when_closed(where.temporary_file);
        (void)CloseHandle(std::exchange(where.temporary_file, INVALID_HANDLE_VALUE));
    }
    remember_temporary_file(INVALID_HANDLE_VALUE);
    where.temporary_file_named = false;
}

// Descriptor paths are POSIX's: the look never finds one here.
step_status write_through_descriptor(destination& where, const unsigned char* bytes, std::size_t size)
{
    return write_in_place(where, bytes, size);
}

// Windows has no files without a name: the temporary file stands in.
step_status create_unnamed(const destination& /*where*/, const unsigned char* /*bytes*/, std::size_t /*size*/)
{
    return step_status::unsupported;
}

step_status create_by_rename(destination& where, const unsigned char* bytes, std::size_t size)
{
    DWORD error = make_named_temporary_file(where);
    if (error != 0)
        return disk_full(error) ? step_status::failed : step_status::refused;
    if (!write_whole(where, bytes, size) || !set_attributes(where.temporary_file, 0))
        return step_status::failed;
    // The name is refused as an open that creates it would refuse it (a name
    // too long, or one the file system cannot hold), since that open is what
    // the name is given by here.
    error = give_name(where, false);
    if (error == 0)
        return step_status::done;
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return step_status::taken;
    return disk_full(error) ? step_status::failed : step_status::refused;
}

// Every file system here renames without replacing: never needed.
step_status create_at_name(destination& /*where*/, const unsigned char* /*bytes*/, std::size_t /*size*/)
{
    return step_status::unsupported;
}

// The open follows the link and creates what it leads to, by the system's
// rules; a full disk then leaves that file empty, a stop does not.
step_status create_through_link(destination& where, const unsigned char* bytes, std::size_t size)
{
    stops_held held;
    where.file = CreateFileW(where.path, GENERIC_WRITE, SHARE_AS_AN_OPEN, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (where.file == INVALID_HANDLE_VALUE)
        return step_status::refused;
    return write_in_place(where, bytes, size);
}

// Where the folder takes no new file the old one is written in place; a
// full disk would not take it there either.
step_status make_like_old(destination& where, const unsigned char* bytes, std::size_t size)
{
    DWORD error = make_named_temporary_file(where);
    if (error != 0)
        return disk_full(error) ? step_status::failed : step_status::refused;
    if (!write_whole(where, bytes, size))
        return step_status::failed;
    if (!set_attributes(where.temporary_file, where.kept_attributes) ||
        !same_security(where.file, where.temporary_file))
        return step_status::differs;
    return step_status::done;
}

// Windows renames over no file that is open, this run's look included;
// another program's open is waited for, as a moment's.
step_status name_over_old(destination& where)
{
    close_look(where);
    bool named = false;
    (void)retry_while_held(where, HELD_WAIT_MILLISECONDS, [&] {
        DWORD refusal = give_name(where, true);
        named = refusal == 0;
        return refusal == ERROR_SHARING_VIOLATION ||
               (refusal == ERROR_ACCESS_DENIED && held_open(where.path));
    });
    return named ? step_status::done : step_status::refused;
}

// The rename over the old file is the file system's own, never exchanged:
// never needed.
step_status checked_rename(destination& /*where*/)
{
    return step_status::refused;
}
