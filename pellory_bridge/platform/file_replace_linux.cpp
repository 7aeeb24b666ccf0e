// Linux: renameat2(2) with RENAME_EXCHANGE (Linux 3.15, glibc 2.28) swaps two names in one
// step; the extended attributes are read with flistxattr(2).

#include "pellory_bridge/platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/platform/temp_file.hpp"

namespace pellory_bridge {

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool in_group(gid_t gid) {
    if (gid == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The permission bits themselves, not access(2): root may write anything, but a file its owner
// made read-only (or a folder made so) is not Pellory's to replace, whoever runs it.
bool bits_allow_write(const struct stat& info) {
    if (info.st_uid == ::geteuid())
        return (info.st_mode & S_IWUSR) != 0;
    if (in_group(info.st_gid))
        return (info.st_mode & S_IWGRP) != 0;
    return (info.st_mode & S_IWOTH) != 0;
}

// Whether the file carries an extended attribute (an ACL is one: system.posix_acl_access) that
// a new file would not. SELinux labels every file and labels the new one by the same policy,
// so its label alone does not count. nullopt with errno set when the list cannot be read.
std::optional<bool> has_extended_attributes(int fd) {
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? std::optional<bool>(false) : std::nullopt;
        if (size == 0)
            return false;
        names.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got < 0 && errno == ERANGE)
            continue;  // an attribute was added meanwhile
        if (got < 0)
            return std::nullopt;
        names.resize(static_cast<std::size_t>(got));
        break;
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = std::min(names.find('\0', at), names.size());
        if (names.compare(at, end - at, "security.selinux") != 0)
            return true;
        at = end + 1;
    }
    return false;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

// The file now under `name`, when it is `expected_identity` and holds `expected`.
bool holds(const std::filesystem::path& name, const Identity& expected_identity,
           std::string_view expected) {
    const Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.open() || identity_of(fd.get()) != expected_identity)
        return false;
    std::string text;
    return read_rest(fd.get(), text) == 0 && text == expected;
}

int exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

bool folder_refuses(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

ReplaceResult replace_file_if_unchanged(const std::filesystem::path& path,
                                        std::string_view expected, std::string_view content,
                                        const std::function<void()>& before_exchange) {
    std::filesystem::path target;
    try {
        target = resolve_path(path);
    } catch (const std::exception&) {
        return {ReplaceOutcome::NOT_REGULAR, ENOENT, path};
    }
    const auto ended = [&target](ReplaceOutcome outcome, int error = 0) {
        return ReplaceResult{outcome, error, target};
    };

    const Descriptor file(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.open())
        return ended(errno == ENOENT ? ReplaceOutcome::CHANGED : ReplaceOutcome::IO_FAILED, errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return ended(ReplaceOutcome::IO_FAILED, errno);
    if (!S_ISREG(info.st_mode))
        return ended(ReplaceOutcome::NOT_REGULAR);
    std::string read;
    if (read_rest(file.get(), read) != 0)
        return ended(ReplaceOutcome::IO_FAILED, errno);
    if (read != expected)
        return ended(ReplaceOutcome::CHANGED);

    // What a new file under the name could not be. Checked on the open file, which the
    // exchange below is shown to have swapped out (same inode), so nothing slips in between.
    if (info.st_uid != ::geteuid())
        return ended(ReplaceOutcome::OTHER_OWNER);
    if (!bits_allow_write(info))
        return ended(ReplaceOutcome::READ_ONLY);
    if (info.st_nlink > 1)
        return ended(ReplaceOutcome::HARD_LINKS);
    const std::optional<bool> attributes = has_extended_attributes(file.get());
    if (!attributes)
        return ended(ReplaceOutcome::IO_FAILED, errno);
    if (*attributes)
        return ended(ReplaceOutcome::EXTENDED_ATTRIBUTES);
    const std::filesystem::path folder = target.parent_path();
    struct stat folder_info {};
    if (::stat(folder.c_str(), &folder_info) != 0)
        return ended(ReplaceOutcome::IO_FAILED, errno);
    if (!bits_allow_write(folder_info))
        return ended(ReplaceOutcome::FOLDER_NOT_WRITABLE);
    const Identity original{info.st_dev, info.st_ino};

    const AtomicWriteFault no_fault;
    std::optional<TempFile> temp;
    try {
        temp.emplace(target, no_fault);
    } catch (const std::system_error& e) {
        const int error = e.code().value();
        return ended(folder_refuses(error) ? ReplaceOutcome::FOLDER_NOT_WRITABLE
                                           : ReplaceOutcome::IO_FAILED,
                     error);
    }
    // The group first: changing it may clear set-group-ID bits, which fchmod then sets again.
    if (info.st_gid != ::getegid() && ::fchown(temp->fd(), static_cast<uid_t>(-1), info.st_gid) != 0)
        return ended(ReplaceOutcome::OTHER_OWNER, errno);
    if (::fchmod(temp->fd(), info.st_mode & 07777) != 0)
        return ended(ReplaceOutcome::IO_FAILED, errno);
    const std::optional<Identity> ours = identity_of(temp->fd());
    if (!ours)
        return ended(ReplaceOutcome::IO_FAILED, errno);
    try {
        temp->write(content);
        temp->sync_and_close();
    } catch (const std::system_error& e) {
        return ended(ReplaceOutcome::IO_FAILED, e.code().value());
    }
    if (before_exchange)
        before_exchange();

    if (exchange(temp->path(), target) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return ended(ReplaceOutcome::CHANGED, error);
        return ended(error == EINVAL || error == ENOSYS || error == ENOTSUP
                         ? ReplaceOutcome::NO_EXCHANGE
                         : ReplaceOutcome::IO_FAILED,
                     error);
    }
    // The temporary name now holds whatever the file's name held at the exchange: the file
    // that was read, unchanged, unless another program saved meanwhile (by writing it, or by
    // renaming its own file into place, as most editors do).
    if (holds(temp->path(), original, expected)) {
        ::unlink(temp->path().c_str());
        sync_directory(folder);
        return ended(ReplaceOutcome::REPLACED);
    }
    // Theirs goes back. Should yet another save have been renamed into place since, the name
    // now holds the newer one, which wins: it goes back in turn, and the older save it
    // supersedes is removed with the temporary name.
    if (exchange(temp->path(), target) != 0) {
        // Their save stays under the temporary name, which is not removed.
        const int error = errno;
        temp->keep();
        return ReplaceResult{ReplaceOutcome::IO_FAILED, error, temp->path()};
    }
    const Descriptor back(::open(temp->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (back.open() && identity_of(back.get()) != ours)
        exchange(temp->path(), target);
    sync_directory(folder);
    return ended(ReplaceOutcome::CHANGED);
}

}  // namespace pellory_bridge
