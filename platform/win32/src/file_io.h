// File work shared by the file and set-up calls: reads that go through the environment's
// read hook, and replacing a file in one step so that no reader ever sees half of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "win32/windef.h"

namespace win32::detail {

// An open descriptor that closes itself.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// pread through the read hook; -1 with errno set on failure.
[[nodiscard]] ssize_t HookedRead(int fd, const std::filesystem::path& path, void* buffer,
                                 size_t length, uint64_t offset);

// Copies `source` to `destination` through a temporary file beside the destination that is
// synced and then renamed over it (or, with failIfExists, linked to its name). Takes the
// source's permission bits, or in the system root the root owner's user and group and 0600.
// Returns a Win32 error.
[[nodiscard]] DWORD ReplaceWithCopy(const std::filesystem::path& source,
                                    const std::filesystem::path& destination, bool failIfExists);

// Reads the whole file. Returns a Win32 error.
[[nodiscard]] DWORD ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

} // namespace win32::detail
