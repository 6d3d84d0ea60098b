// Text files read line by line, with the system's texts for their errors.
#include "win32/stdio_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "file_io.h"
#include "paths.h"
#include "win32/winbase.h"

namespace win32 {

using detail::ErrorOfErrno;

FileException::FileException(DWORD osError)
    : osError_(osError), message_(detail::SystemMessageText(osError)) {
    if (message_.empty())
        message_ = "Unknown error";
}

std::string FileException::errorMessage(size_t maxChars) const {
    return message_.substr(0, maxChars);
}

DWORD StdioFile::open(LPCSTR path, std::unique_ptr<StdioFile>& file) {
    file.reset();
    if (path == nullptr)
        return ERROR_INVALID_PARAMETER;
    const auto hostPath = detail::HostPathOf(path);
    detail::FileDescriptor fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return ErrorOfErrno(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return ErrorOfErrno(errno);
    if (S_ISDIR(info.st_mode))
        return ERROR_ACCESS_DENIED;
    // Others may go on reading; a writer that checks for readers (CopyFileA) is refused.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        return ERROR_SHARING_VIOLATION;
    file = std::make_unique<StdioFile>(OpenToken{}, fd.release(), hostPath);
    return ERROR_SUCCESS;
}

StdioFile::StdioFile(OpenToken, int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)) {}

StdioFile::~StdioFile() {
    ::close(fd_);
}

bool StdioFile::fill() {
    if (end_)
        return false;
    std::string piece(kBufferSize, '\0');
    const ssize_t got = detail::HookedRead(fd_, path_, piece.data(), piece.size(), offset_);
    if (got < 0) {
        // A failure with no closer Windows meaning is what a failed read reports.
        const DWORD error = ErrorOfErrno(errno);
        throw FileException(error == ERROR_GEN_FAILURE ? ERROR_READ_FAULT : error);
    }
    if (got == 0) {
        end_ = true;
        return false;
    }
    offset_ += static_cast<uint64_t>(got);
    buffer_.erase(0, position_);
    position_ = 0;
    buffer_.append(piece.data(), static_cast<size_t>(got));
    return true;
}

bool StdioFile::readString(std::string& line) {
    while (true) {
        const size_t newline = buffer_.find('\n', position_);
        if (newline != std::string::npos) {
            line.assign(buffer_, position_, newline - position_);
            position_ = newline + 1;
            break;
        }
        if (!fill()) {
            // The last line of a file may lack its line end.
            if (position_ == buffer_.size())
                return false;
            line.assign(buffer_, position_, std::string::npos);
            position_ = buffer_.size();
            break;
        }
    }
    if (!line.empty() && line.back() == '\r') // text mode reads "\r\n" as "\n"
        line.pop_back();
    return true;
}

} // namespace win32
