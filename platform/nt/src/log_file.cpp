#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "rootfiles/rootfiles.h"

namespace nt {

bool LogFile::open(const std::string& path, uint64_t rotateBytes) {
    close();
    path_ = path;
    rotateBytes_ = rotateBytes;
    return reopen();
}

bool LogFile::reopen() {
    if (fd_ >= 0)
        ::close(fd_);
    // A file made before may have been readable by more than the root's owner.
    fd_ = rootfiles::OpenFile(path_, O_WRONLY | O_APPEND);
    if (fd_ < 0)
        return false;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        close();
        return false;
    }
    size_ = uint64_t(info.st_size);
    return true;
}

void LogFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void LogFile::rotate() {
    // Without the rename the file goes on growing rather than losing what it holds.
    if (std::rename(path_.c_str(), RotatedLogName(path_).c_str()) == 0)
        (void)reopen();
}

void LogFile::write(std::string_view text) {
    if (fd_ < 0)
        return;
    if (rotateBytes_ != 0 && size_ != 0 && size_ + text.size() > rotateBytes_)
        rotate();
    while (!text.empty()) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // a full disc loses log text, never the host
        size_ += uint64_t(written);
        text.remove_prefix(size_t(written));
    }
}

} // namespace nt
