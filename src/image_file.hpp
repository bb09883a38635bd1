// Writing the image so that a failed or concurrent run never leaves a broken
// destination: the image goes whole into a new file in the destination's
// folder, and one rename puts it in the destination's place.
#pragma once

#include "command_support.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

enum class write_status { written, not_opened, failed };

struct path_release {
    void operator()(char* path) const { std::free(path); }
};
using owned_path = std::unique_ptr<char, path_release>;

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

// A name in the destination's folder that no other run uses: this process's
// number and a count, tried until one is free ("x" fails on a file that is
// there). Hidden, so that a wildcard over the folder does not take it.
inline owned_file create_beside(const std::string& target, std::string& created)
{
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = folder + "." + name + "." + std::to_string(getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = prefix + std::to_string(attempt);
        owned_file file = open_unbuffered(created.c_str(), "wbx");
        if (file || errno != EEXIST)
            return file;
    }
    return owned_file{};
}

// The file a destination names: a symbolic link is followed, so that the
// link stays and the file it points to gets the image. Empty when a link
// leads nowhere.
inline std::string target_of(const char* path)
{
    struct stat status {};
    if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode))
        return path;
    owned_path resolved{realpath(path, nullptr)};
    return resolved ? std::string(resolved.get()) : std::string();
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
    std::string target = target_of(destination);
    struct stat status {};
    bool exists = !target.empty() && stat(target.c_str(), &status) == 0;
    // A count of no links is a file another run is replacing right now.
    if (target.empty() || (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1)) ||
        (!exists && errno != ENOENT))
        return write_in_place(destination, bytes, size);

    std::string aside;
    owned_file file = create_beside(target, aside);
    if (!file) {
        bool folder_refused = errno == EACCES || errno == EPERM || errno == EROFS;
        return exists && folder_refused ? write_in_place(destination, bytes, size) : write_status::not_opened;
    }
    if (exists) {
        // The owner first: changing it may clear the set-user-ID bits. A
        // run that may not give the file away leaves it its own.
        [[maybe_unused]] int owner_kept = fchown(fileno(file.get()), status.st_uid, status.st_gid);
        (void)fchmod(fileno(file.get()), status.st_mode & 07777);
    }
    if (write_whole(std::move(file), bytes, size) != write_status::written) {
        (void)std::remove(aside.c_str());
        return write_status::failed;
    }
    if (std::rename(aside.c_str(), target.c_str()) == 0)
        return write_status::written;
    int rename_error = errno;
    (void)std::remove(aside.c_str());
    return rename_error == EBUSY ? write_in_place(destination, bytes, size) : write_status::failed;
}
