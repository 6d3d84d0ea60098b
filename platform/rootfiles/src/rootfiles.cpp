#include "rootfiles/rootfiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace rootfiles {
namespace {

namespace fs = std::filesystem;

std::error_code LastError() {
    return {errno, std::generic_category()};
}

// A descriptor closed on every path, errno kept.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The primary group of `user`, or `fallback` when the user has no entry.
gid_t PrimaryGroupOf(uid_t user, gid_t fallback) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return fallback;
    return found->pw_gid;
}

// Gives the open file the owner's ids where they differ. Only root may give a file away; any
// other process keeps what it made as its own, which is private all the same.
void TakeOwner(int fd, const struct stat& now, uid_t user, gid_t group) {
    if (now.st_uid == user && now.st_gid == group)
        return;
    if (::fchown(fd, user, group) == 0 || now.st_uid != geteuid())
        return;
    (void)::fchown(fd, uid_t(-1), group); // a group of our own may still be given
}

std::error_code MakeFolderPrivate(const fs::path& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return LastError();
    return MakePrivate(fd.get(), folder.parent_path());
}

} // namespace

std::error_code MakePrivate(int fd, const fs::path& folder) {
    struct stat now {};
    struct stat owner {};
    if (::fstat(fd, &now) != 0 || ::stat(folder.empty() ? "." : folder.c_str(), &owner) != 0)
        return LastError();
    TakeOwner(fd, now, owner.st_uid, owner.st_gid);
    // A folder loses the set-group-ID bit that roots made before gave their folders.
    if (::fchmod(fd, S_ISDIR(now.st_mode) ? kFolderMode : kFileMode) != 0)
        return LastError();
    return {};
}

std::error_code MakeRoot(const fs::path& root) {
    std::error_code error;
    const bool made = fs::create_directories(root, error);
    if (error)
        return error;
    // The root may be a link an administrator put in place: the folder it leads to is the root.
    Descriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat now {};
    if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0)
        return LastError();
    // A folder others share (/tmp, a world-writable one, the file system's root) is no folder
    // of one owner's: it is left as it is.
    if (!made &&
        ((now.st_mode & (S_ISVTX | S_IWOTH)) != 0 || fs::weakly_canonical(root, error) == "/"))
        return std::make_error_code(std::errc::permission_denied);
    TakeOwner(fd.get(), now, now.st_uid, PrimaryGroupOf(now.st_uid, now.st_gid));
    if (::fchmod(fd.get(), kFolderMode) != 0)
        return LastError();
    return {};
}

std::error_code MakeFolder(const fs::path& folder) {
    // The folders to make, innermost first, up to the nearest one that exists.
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST)
            return LastError();
        if (const auto made = MakeFolderPrivate(*it))
            return made;
    }
    if (missing.empty())
        return MakeFolderPrivate(folder);
    return {};
}

int OpenFile(const fs::path& file, int flags) {
    Descriptor fd(::open(file.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (fd.get() < 0)
        return -1;
    if (const auto error = MakePrivate(fd.get(), file.parent_path())) {
        errno = error.value();
        return -1;
    }
    return fd.release();
}

std::error_code MakeTreePrivate(const fs::path& folder) {
    if (const auto error = MakeFolder(folder))
        return error;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        const bool isFolder = fs::is_directory(status);
        if (!isFolder && !fs::is_regular_file(status))
            continue;
        const int flags =
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0);
        Descriptor fd(::open(it->path().c_str(), flags));
        if (fd.get() >= 0)
            (void)MakePrivate(fd.get(), it->path().parent_path());
    }
    return error;
}

} // namespace rootfiles
