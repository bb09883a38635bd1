// Writing the image so that a failed or concurrent run never leaves a broken
// destination: the image goes whole into a new file in the destination's
// folder, and one rename puts it in the destination's place.
#pragma once

#include "command_support.hpp"
#include "file_system.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <utility>

enum class write_status { written, not_opened, failed };

// Writes the bytes through one unbuffered stream: one fwrite, then fclose.
inline write_status write_whole(owned_file file, const unsigned char* bytes, std::size_t size)
{
    if (std::fwrite(bytes, 1, size, file.get()) != size)
        return write_status::failed;
    return std::fclose(file.release()) == 0 ? write_status::written : write_status::failed;
}

// As the command always wrote: the destination opened, truncated and written.
inline write_status write_in_place(const char* path, const unsigned char* bytes, std::size_t size)
{
    owned_file file = open_unbuffered(path, "wb");
    if (!file)
        return write_status::not_opened;
    return write_whole(std::move(file), bytes, size);
}

// A path and room for the suffix of the file written beside it. No
// std::string: the commands link no C++ library, whose loading would cost
// every run more than its own work.
constexpr std::size_t ASIDE_SIZE = PATH_SIZE + 32;

// The name being built for the file beside the destination, and how much of
// it is used; a part that does not fit leaves it unusable.
struct aside_name {
    char text[ASIDE_SIZE];
    std::size_t length = 0;
    bool fits = true;
};

inline void append(aside_name& name, const char* text, std::size_t count)
{
    if (count >= sizeof name.text - name.length) {
        name.fits = false;
        return;
    }
    for (std::size_t index = 0; index < count; ++index)
        name.text[name.length++] = text[index];
    name.text[name.length] = '\0';
}

inline void append_number(aside_name& name, unsigned long number)
{
    char digits[24];
    std::size_t count = 0;
    do {
        digits[sizeof digits - ++count] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    append(name, digits + sizeof digits - count, count);
}

// A name in the destination's folder that no other run uses: this process's
// number and a count, tried until one is free ("x" fails on a file that is
// there). Hidden, so that a wildcard over the folder does not take it. It is
// put together by hand: formatting it with snprintf costs more than the rest
// of the run's own work but the checksum.
inline owned_file create_beside(const char* target, aside_name& aside)
{
    std::size_t folder_length = 0;
    for (std::size_t index = 0; target[index] != '\0'; ++index)
        if (ends_folder(target[index]))
            folder_length = index + 1;
    for (unsigned long attempt = 0; attempt < 100; ++attempt) {
        aside.length = 0;
        append(aside, target, folder_length);
        append(aside, ".", 1);
        append(aside, target + folder_length, std::char_traits<char>::length(target + folder_length));
        append(aside, ".", 1);
        append_number(aside, process_number());
        append(aside, ".", 1);
        append_number(aside, attempt);
        if (!aside.fits) {
            errno = ENAMETOOLONG;
            return owned_file{};
        }
        owned_file file = open_new(aside.text);
        if (file || errno != EEXIST)
            return file;
    }
    return owned_file{};
}

// Writes the image aside and renames it over the destination, which keeps
// its permission bits, and its owner and group where this run may set them;
// a new destination gets the default permissions, as fopen gives them. A
// destination that is not a plain file with one name (a device, a FIFO, a
// file with other hard links, a link that leads nowhere), one whose folder
// takes no new file, and one that a rename cannot replace (a file mounted
// over the path) are written in place, as before. On any failure the file
// written aside is removed and the destination is as it was.
inline write_status write_image(const char* destination, const unsigned char* bytes, std::size_t size)
{
    char resolved[PATH_SIZE];
    const char* target = target_of(destination, resolved);
    struct stat status {};
    bool exists = target != nullptr && stat(target, &status) == 0;
    // A count of no links is a file another run is replacing right now.
    if (target == nullptr || (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1)) ||
        (!exists && errno != ENOENT) || names_windows_device(target))
        return write_in_place(destination, bytes, size);

    aside_name aside;
    owned_file file = create_beside(target, aside);
    if (!file) {
        bool folder_refused = errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG;
        return exists && folder_refused ? write_in_place(destination, bytes, size) : write_status::not_opened;
    }
    if (exists)
        keep_mode_and_owner(file.get(), status);
    if (write_whole(std::move(file), bytes, size) != write_status::written) {
        (void)std::remove(aside.text);
        return write_status::failed;
    }
    int rename_error = replace_file(aside.text, target);
    if (rename_error == 0)
        return write_status::written;
    (void)std::remove(aside.text);
    return rename_error == EBUSY ? write_in_place(destination, bytes, size) : write_status::failed;
}
