#include "file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "errors.h"
#include "rootfiles/rootfiles.h"
#include "win32/environment.h"

namespace win32::detail {

namespace {

constexpr size_t kCopyPiece = 1 << 20;

// write() may take fewer bytes than asked, so the loop moves on by what was written until nothing
// is left. On failure errno is still that of the write, and ReplaceWithCopy relies on this.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// A file the set-up writes into the system root is the root owner's alone, as every file
// there is; elsewhere a copy keeps the source's permission bits, as on Windows.
bool InSystemRoot(const std::filesystem::path& directory) {
    if (!Environment::exists())
        return false;
    std::error_code error;
    const auto folder = std::filesystem::absolute(directory, error).lexically_normal();
    const auto& root = Environment::current().root();
    const auto [rootEnd, folderAt] =
        std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    return !error && rootEnd == root.end();
}

// A new name is an entry in its directory, so the directory needs its own fsync to make the name
// last through a crash. Failures are ignored because the file is already in place.
void SyncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

} // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

ssize_t HookedRead(int fd, const std::filesystem::path& path, void* buffer, size_t length,
                   uint64_t offset) {
    if (Environment::exists())
        if (const int fault = Environment::current().readFault(path, offset, length); fault != 0) {
            // A fault from the hook is an errno value, so callers handle it just like a failed
            // pread. 0 means no fault.
            errno = fault;
            return -1;
        }
    ssize_t done;
    do {
        // pread leaves the descriptor's own position alone, so the caller must keep the offset and
        // advance it by the result.
        done = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (done < 0 && errno == EINTR);
    return done;
}

DWORD ReplaceWithCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
                      bool failIfExists) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return ErrorOfErrno(errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return ErrorOfErrno(errno);
    if (S_ISDIR(info.st_mode))
        return ERROR_ACCESS_DENIED;
    const auto directory = destination.parent_path();
    struct stat directoryInfo {};
    if (::stat(directory.c_str(), &directoryInfo) != 0 || !S_ISDIR(directoryInfo.st_mode))
        return ERROR_PATH_NOT_FOUND;
    std::error_code error;
    if (failIfExists && std::filesystem::exists(destination, error))
        return ERROR_FILE_EXISTS;
    {
        // A reader that denies writing holds a shared lock on the file it reads.
        FileDescriptor existing(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
        if (existing.valid() && ::flock(existing.get(), LOCK_EX | LOCK_NB) != 0)
            return ERROR_SHARING_VIOLATION;
    }

    std::string temporary =
        (directory / ("." + destination.filename().string() + ".XXXXXX")).string();
    FileDescriptor out(::mkstemp(temporary.data()));
    if (!out.valid())
        return ErrorOfErrno(errno);
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); } // after a rename or link there is nothing left
    } removeTemporary{temporary};

    std::vector<char> piece(kCopyPiece);
    for (uint64_t offset = 0;;) {
        const ssize_t got = HookedRead(in.get(), source, piece.data(), piece.size(), offset);
        if (got < 0)
            return ErrorOfErrno(errno);
        if (got == 0)
            break;
        if (!WriteAll(out.get(), piece.data(), static_cast<size_t>(got)))
            return errno == EIO ? ERROR_WRITE_FAULT : ErrorOfErrno(errno);
        offset += static_cast<uint64_t>(got);
    }
    if (InSystemRoot(directory)) {
        if (const auto error = rootfiles::MakePrivate(out.get(), directory))
            return ErrorOfErrno(error.value());
    } else if (::fchmod(out.get(), info.st_mode & 07777) != 0) {
        return ErrorOfErrno(errno);
    }
    if (::fsync(out.get()) != 0)
        return ErrorOfErrno(errno);
    if (failIfExists) {
        if (::link(temporary.c_str(), destination.c_str()) != 0)
            return ErrorOfErrno(errno);
    } else if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        return ErrorOfErrno(errno);
    }
    SyncDirectory(directory);
    return ERROR_SUCCESS;
}

DWORD ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return ErrorOfErrno(errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return ErrorOfErrno(errno);
    if (S_ISDIR(info.st_mode))
        return ERROR_ACCESS_DENIED;
    // Cleared only once the file is open and known not to be a directory. After a failed read,
    // bytes holds the part read so far.
    bytes.clear();
    std::vector<char> piece(kCopyPiece);
    for (uint64_t offset = 0;;) {
        const ssize_t got = HookedRead(in.get(), path, piece.data(), piece.size(), offset);
        if (got < 0)
            return ErrorOfErrno(errno);
        if (got == 0)
            return ERROR_SUCCESS;
        bytes.append(piece.data(), static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
}

} // namespace win32::detail
