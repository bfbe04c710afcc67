/*
 * Opens files and folders only when they are of the expected kind and belong to the current user;
 * folders must also not be writable by group or others. Each entry is examined without following
 * links, opened with O_NOFOLLOW, and checked again through the descriptor, so a swap in between is
 * caught. Each outcome is an OwnFile carrying a descriptor and size, a missing flag, or a readable
 * refusal text.
 */
#include "system.h"

#include "filetexts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zvsys {

std::string ownerText(unsigned uid)
{
    // For uid 1000 this gives the name userName returns, followed by " (uid 1000)".
    return userName(uid) + " (uid " + std::to_string(uid) + ")";
}

const char *kindText(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a folder";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "of an unknown kind";
    }
}

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

namespace {

// Why the entry that st describes is not ours to read as kind, or empty when it is.
std::string refusal(const std::string &path, const struct stat &st, mode_t kind)
{
    const std::string owner = "the user " + ownerText(st.st_uid);
    // The kind is checked first, so a symlink found where a file was expected is reported as a
    // symbolic link.
    if ((st.st_mode & S_IFMT) != kind)
        return path + " is " + kindText(st.st_mode) + ", not " + kindText(kind) + "; it belongs to " + owner;
    if (st.st_uid != getuid())
        return path + " belongs to " + owner;
    if (kind == S_IFDIR && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by other users; it belongs to " + owner;
    return {};
}

// Examines the entry name (relative to at) without following it, opens it only when it passes,
// and checks the open descriptor again: the entry may have been swapped in between.
OwnFile openChecked(int at, const std::string &name, const std::string &path, mode_t kind, int flags)
{
    OwnFile result;
    struct stat before {};
    if (::fstatat(at, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        result.missing = errno == ENOENT;
        if (!result.missing)
            result.error = "cannot examine " + path + ": " + errnoText(errno);
        return result;
    }
    result.error = refusal(path, before, kind);
    if (!result.error.empty())
        return result;

    // O_NONBLOCK keeps a FIFO or device swapped in after the examination from blocking the open,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.missing = errno == ENOENT;
        if (!result.missing)
            result.error = "cannot open " + path + ": " + errnoText(errno);
        return result;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        result.error = "cannot examine " + path + ": " + errnoText(errno);
    else
        result.error = refusal(path, opened, kind);
    // A matching device and inode show that the descriptor refers to the same entry that passed
    // the first examination.
    if (result.error.empty() && (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino))
        result.error = path + " was replaced while it was opened";
    if (!result.error.empty()) {
        ::close(fd);
        return result;
    }
    result.fd = fd;
    result.size = static_cast<unsigned long long>(opened.st_size);
    return result;
}

} // namespace

OwnFile openOwnFolder(const std::string &path)
{
    // A closing "/" would have the last symlink followed.
    std::string name = path;
    // Stops at one character so that "/" stays "/".
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return openChecked(AT_FDCWD, name, name, S_IFDIR, O_RDONLY | O_DIRECTORY);
}

OwnFile openOwnFile(const std::string &path, int folder)
{
    if (folder < 0)
        return openChecked(AT_FDCWD, path, path, S_IFREG, O_RDONLY);
    // With a folder descriptor only the last component is opened relative to it; "a/b/c.ini" opens
    // "c.ini" in folder, while the full path is kept for messages.
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return openChecked(folder, name, path, S_IFREG, O_RDONLY);
}

void closeHandle(OwnFile &file)
{
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
}

} // namespace zvsys
