// Preloaded into a command under test: fails the Nth of the calls the
// command itself makes that can fail, and at exit reports what it did and
// what the command left held.
//
// IMAGE_FAULT_PROGRAM=NAME arms it only in the program of that name, not in a
// launcher such as valgrind that the same environment starts first;
// IMAGE_FAULT_CALL=N fails the Nth call (none when unset or 0);
// IMAGE_FAULT_REPORT=PATH receives one line:
//   calls=K failed=NAME blocks_held=B streams_open=S
// Only calls from the main executable on the files it opened count, so the C
// library's own use of these functions (fopen allocating its stream) and
// the program's messages pass through untouched.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iterator>
#include <link.h>
#include <unistd.h>

// glibc's own entry points to its allocator, reached without a symbol lookup.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

constexpr int SLOTS = 16;

struct fault_state {
    bool armed = false;
    long fail_at = 0;
    long calls = 0;
    const char* failed = "none";
    const char* report_path = nullptr;
    std::uintptr_t program_start = 0;
    std::uintptr_t program_end = 0;
    void* blocks[SLOTS] = {};
    std::FILE* streams[SLOTS] = {};
    bool stream_writes[SLOTS] = {};
    // The descriptors the program wrote to with write(2), so that closing one
    // of them is told from closing any other; -1 for a free slot.
    int written[SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

fault_state state;

int find_program(struct dl_phdr_info* info, std::size_t /*info_size*/, void* /*data*/)
{
    // The first object listed is the main executable.
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[index];
        if (segment.p_type != PT_LOAD)
            continue;
        std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        std::uintptr_t end = start + segment.p_memsz;
        if (state.program_start == 0 || start < state.program_start)
            state.program_start = start;
        if (end > state.program_end)
            state.program_end = end;
    }
    return 1;
}

__attribute__((constructor)) void arm()
{
    const char* program = std::getenv("IMAGE_FAULT_PROGRAM");
    if (program == nullptr || std::strcmp(program, program_invocation_short_name) != 0)
        return;
    const char* fail_at = std::getenv("IMAGE_FAULT_CALL");
    state.fail_at = fail_at != nullptr ? std::strtol(fail_at, nullptr, 10) : 0;
    state.report_path = std::getenv("IMAGE_FAULT_REPORT");
    dl_iterate_phdr(find_program, nullptr);
    state.armed = true;
}

bool from_program(void* caller)
{
    auto address = reinterpret_cast<std::uintptr_t>(caller);
    return state.armed && address >= state.program_start && address < state.program_end;
}

// Counts a call from the program and says whether this one is to fail.
bool should_fail(void* caller, const char* name)
{
    if (!from_program(caller))
        return false;
    ++state.calls;
    if (state.calls != state.fail_at)
        return false;
    state.failed = name;
    return true;
}

bool opened_by_program(const std::FILE* stream)
{
    return std::find(std::begin(state.streams), std::end(state.streams), stream) != std::end(state.streams);
}

// Calls on the standard streams are left alone: only the files the program
// opened count.
bool should_fail_on(void* caller, const std::FILE* stream, const char* name)
{
    return opened_by_program(stream) && should_fail(caller, name);
}

template <typename function_type> function_type next(const char* name)
{
    return reinterpret_cast<function_type>(dlsym(RTLD_NEXT, name));
}

// Puts an item in a free slot and returns the slot's index, or -1 when full.
template <typename item_type> long remember(item_type* (&table)[SLOTS], item_type* item)
{
    item_type** slot = std::find(std::begin(table), std::end(table), nullptr);
    if (slot == std::end(table))
        return -1;
    *slot = item;
    return slot - std::begin(table);
}

// Frees the item's slot and returns its index, or -1 when it was not held.
template <typename item_type> long forget(item_type* (&table)[SLOTS], const item_type* item)
{
    item_type** slot = std::find(std::begin(table), std::end(table), item);
    if (slot == std::end(table))
        return -1;
    *slot = nullptr;
    return slot - std::begin(table);
}

template <typename item_type> long held(item_type* (&table)[SLOTS])
{
    return std::count_if(std::begin(table), std::end(table),
                         [](const item_type* slot) { return slot != nullptr; });
}

// Opens through the C library's function of that name, unless this call is
// the one to fail.
std::FILE* open_stream(void* caller, const char* function, const char* path, const char* mode)
{
    bool writes = std::strchr(mode, 'w') != nullptr;
    if (should_fail(caller, writes ? "fopen:write" : "fopen:read")) {
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = next<std::FILE* (*)(const char*, const char*)>(function)(path, mode);
    if (stream != nullptr && from_program(caller)) {
        long slot = remember(state.streams, stream);
        if (slot >= 0)
            state.stream_writes[slot] = writes;
    }
    return stream;
}

// Gives an open descriptor a stream, unless this call is the one to fail.
std::FILE* open_descriptor_stream(void* caller, int descriptor, const char* mode)
{
    bool writes = std::strchr(mode, 'w') != nullptr;
    if (should_fail(caller, writes ? "fdopen:write" : "fdopen:read")) {
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = next<std::FILE* (*)(int, const char*)>("fdopen")(descriptor, mode);
    if (stream != nullptr && from_program(caller)) {
        long slot = remember(state.streams, stream);
        if (slot >= 0)
            state.stream_writes[slot] = writes;
    }
    return stream;
}

__attribute__((destructor)) void report()
{
    if (state.report_path == nullptr)
        return;
    char line[256];
    int length = std::snprintf(line, sizeof line, "calls=%ld failed=%s blocks_held=%ld streams_open=%ld\n",
                               state.calls, state.failed, held(state.blocks), held(state.streams));
    int descriptor = open(state.report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return;
    ssize_t written = write(descriptor, line, static_cast<std::size_t>(length));
    (void)written;
    close(descriptor);
}

} // namespace

// The C library's functions, under this file's own parameter names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void* malloc(std::size_t size)
{
    void* caller = __builtin_return_address(0);
    if (should_fail(caller, "malloc")) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_malloc(size);
    if (block != nullptr && from_program(caller))
        remember(state.blocks, block);
    return block;
}

// The rest of the allocator is taken over too, so that every block comes
// from one allocator even when a sanitizer's runtime is loaded after this.
void* calloc(std::size_t count, std::size_t size)
{
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size)
{
    return __libc_realloc(block, size);
}

void free(void* block)
{
    if (block != nullptr)
        (void)forget(state.blocks, block);
    __libc_free(block);
}

std::FILE* fopen(const char* path, const char* mode)
{
    return open_stream(__builtin_return_address(0), "fopen", path, mode);
}

// The name a program built with 64-bit file offsets calls.
std::FILE* fopen64(const char* path, const char* mode)
{
    return open_stream(__builtin_return_address(0), "fopen64", path, mode);
}

std::FILE* fdopen(int descriptor, const char* mode)
{
    return open_descriptor_stream(__builtin_return_address(0), descriptor, mode);
}

int fseek(std::FILE* stream, long offset, int whence)
{
    if (should_fail_on(__builtin_return_address(0), stream,
                       whence == SEEK_END ? "fseek:end" : "fseek:start")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(std::FILE*, long, int)>("fseek")(stream, offset, whence);
}

long ftell(std::FILE* stream)
{
    if (should_fail_on(__builtin_return_address(0), stream, "ftell")) {
        errno = EIO;
        return -1;
    }
    return next<long (*)(std::FILE*)>("ftell")(stream);
}

// A short read or write moves the bytes the call still passes on, as a real
// one does, so the file is left as such a failure leaves it.
std::size_t fread(void* data, std::size_t size, std::size_t count, std::FILE* stream)
{
    if (should_fail_on(__builtin_return_address(0), stream, "fread") && count > 0)
        count -= 1;
    return next<std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*)>("fread")(data, size, count,
                                                                                       stream);
}

// What fread becomes in a program built with _FORTIFY_SOURCE, when the
// size of the buffer is known.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
std::size_t __fread_chk(void* data, std::size_t data_size, std::size_t size, std::size_t count,
                        std::FILE* stream)
{
    if (should_fail_on(__builtin_return_address(0), stream, "fread") && count > 0)
        count -= 1;
    return next<std::size_t (*)(void*, std::size_t, std::size_t, std::size_t, std::FILE*)>("__fread_chk")(
        data, data_size, size, count, stream);
}

// A failed read marks the stream as glibc does on a read error, so that the
// program sees end of file with its error flag set.
int fgetc(std::FILE* stream)
{
    if (should_fail_on(__builtin_return_address(0), stream, "fgetc")) {
        stream->_flags |= _IO_ERR_SEEN;
        errno = EIO;
        return EOF;
    }
    return next<int (*)(std::FILE*)>("fgetc")(stream);
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream)
{
    if (should_fail_on(__builtin_return_address(0), stream, "fwrite") && count > 0)
        count /= 2;
    return next<std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*)>("fwrite")(data, size,
                                                                                              count, stream);
}

// The rename that puts a finished image in the destination's place.
int renameat(int old_folder, const char* old_path, int new_folder, const char* new_path)
{
    if (should_fail(__builtin_return_address(0), "rename")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int, const char*)>("renameat")(old_folder, old_path, new_folder,
                                                                         new_path);
}

// The same rename where the names are exchanged, or where nothing is to be
// replaced.
int renameat2(int old_folder, const char* old_path, int new_folder, const char* new_path, unsigned flags)
{
    if (should_fail(__builtin_return_address(0), "rename")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
        old_folder, old_path, new_folder, new_path, flags);
}

// The program's own writes: the image, written with write(2).
ssize_t write(int descriptor, const void* data, std::size_t size)
{
    void* caller = __builtin_return_address(0);
    if (from_program(caller) && std::find(std::begin(state.written), std::end(state.written), descriptor) ==
                                    std::end(state.written)) {
        int* slot = std::find(std::begin(state.written), std::end(state.written), -1);
        if (slot != std::end(state.written))
            *slot = descriptor;
    }
    if (should_fail(caller, "write")) {
        errno = EIO;
        return -1;
    }
    return next<ssize_t (*)(int, const void*, std::size_t)>("write")(descriptor, data, size);
}

// Closing a descriptor the program wrote to, which some file systems answer
// with a write's failure; it is closed even when that is reported, as close
// does. Closing any other passes through uncounted.
int close(int descriptor)
{
    void* caller = __builtin_return_address(0);
    int* slot = std::find(std::begin(state.written), std::end(state.written), descriptor);
    bool written = from_program(caller) && descriptor >= 0 && slot != std::end(state.written);
    if (written)
        *slot = -1;
    bool fails = written && should_fail(caller, "close:write");
    int result = next<int (*)(int)>("close")(descriptor);
    if (fails) {
        errno = EIO;
        return -1;
    }
    return result;
}

// Closing releases the stream even when it reports failure, as fclose does.
int fclose(std::FILE* stream)
{
    void* caller = __builtin_return_address(0);
    bool writes = false;
    long slot = forget(state.streams, stream);
    if (slot >= 0)
        writes = state.stream_writes[slot];
    bool fails = slot >= 0 && should_fail(caller, writes ? "fclose:write" : "fclose:read");
    int result = next<int (*)(std::FILE*)>("fclose")(stream);
    if (fails) {
        errno = EIO;
        return EOF;
    }
    return result;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
