// An append-only log file of the system root (the debug trace, the event log store): the
// root owner's alone (rootfiles), moved to <path>.1 when it reaches its size limit (one
// rotated file is kept), and reopened on request after someone else moved it. Not thread-safe:
// its owner's lock guards it. Internal to platform/nt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nt {

class LogFile {
public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creates) `path` for appending; `rotateBytes` 0 never rotates.
    bool open(const std::string& path, uint64_t rotateBytes);
    // Opens the same path again: a file moved away is left to whoever moved it.
    bool reopen();
    void close();
    [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Appends `text` whole, after rotating first when it would take the file past the limit.
    void write(std::string_view text);

private:
    void rotate();

    std::string path_;
    uint64_t rotateBytes_ = 0;
    uint64_t size_ = 0; // bytes in the file now
    int fd_ = -1;
};

// The name of the rotated file of `path`.
[[nodiscard]] inline std::string RotatedLogName(const std::string& path) {
    return path + ".1";
}

} // namespace nt
