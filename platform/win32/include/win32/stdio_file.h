// Line-by-line reading of a text file, as a dialog program's framework offers it: the file is
// opened for reading with writing denied to others, and a failed read raises a FileException
// that carries the system's error code and gives the system's text for it.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "win32/windef.h"

namespace win32 {

class FileException : public std::exception {
public:
    explicit FileException(DWORD osError);
    [[nodiscard]] DWORD osError() const { return osError_; }
    // The system's text for the error, cut to at most maxChars characters, without the line
    // end the system's texts carry.
    [[nodiscard]] std::string errorMessage(size_t maxChars = MAX_PATH) const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    DWORD osError_;
    std::string message_;
};

class StdioFile {
public:
    // The file is read in pieces of this size; a read error surfaces when the line being
    // read needs the next piece.
    static constexpr size_t kBufferSize = 4096;

    // Opens the file for reading as text; others may read it but not write it while it is
    // open (among the programs that use these calls). Returns the system's error code.
    [[nodiscard]] static DWORD open(LPCSTR path, std::unique_ptr<StdioFile>& file);
    ~StdioFile();
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    // The next line without its "\n" or "\r\n"; false at the end of the file. Throws
    // FileException when a read fails.
    bool readString(std::string& line);

    class OpenToken {
        friend class StdioFile;
        OpenToken() = default;
    };
    StdioFile(OpenToken, int fd, std::filesystem::path path);

private:
    bool fill(); // reads the next piece; false at the end of the file

    int fd_;
    std::filesystem::path path_;
    uint64_t offset_ = 0; // of the next piece in the file
    std::string buffer_;
    size_t position_ = 0; // next unread character of buffer_
    bool end_ = false;
};

} // namespace win32
