// A recording from a stream: SOURCE "-" (standard input) or a FIFO. The driver reads one named
// regular file (a FIFO's reads cannot be placed by offset, and the platform's file layer
// refuses it so that no writer can hold the reader), so the stream is spooled into a file of
// this user's own on one of the host's volumes, which the job then reads and which goes once
// the driver has it open, as a staged copy does. With --size the size is known, and checked
// against the disc, before a byte of the stream is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kilnar/client.h"
#include "source_staging.h"

namespace kilnar_cli {

// "-", or a path that names a FIFO, a character device or a socket.
[[nodiscard]] bool IsStreamSource(const std::string& source);

// "4700000000", "4482M", "2295104s" (2048-byte blocks); K, M and G count in 1024s. Nullopt for
// anything else.
[[nodiscard]] std::optional<uint64_t> ParseSize(const std::string& text);

// Where the spool goes: `stageDir`, else the first of the host's volumes this user may write
// into. Throws PlanError when there is none.
[[nodiscard]] std::filesystem::path SpoolFolder(const std::string& stageDir,
                                                const std::vector<kilnar::VolumeInfo>& volumes);

class SpooledStream {
public:
    // Opens the stream and makes the spool file in `folder`, `size` bytes long when the size is
    // known (filled later). Throws PlanError.
    SpooledStream(const std::string& source, const std::filesystem::path& folder,
                  std::optional<uint64_t> size);
    ~SpooledStream();
    SpooledStream(const SpooledStream&) = delete;
    SpooledStream& operator=(const SpooledStream&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return staged_.path(); }
    // "standard input", or the FIFO's path.
    [[nodiscard]] const std::string& name() const { return source_; }
    // Copies the stream into the spool: to its end, or exactly the size given (a stream that
    // ends short of it, or goes past it, is refused). A stop ends the copy. Throws PlanError.
    void fill(std::stop_token stop);
    // Whether the spool's name still leads to the file this command wrote: a folder others may
    // write into lets them put another file in its place before the driver opens it.
    [[nodiscard]] bool stillOurs() const;
    // The file, for the job: it goes once the driver has it open.
    [[nodiscard]] StagedSource& staged() { return staged_; }

private:
    std::string source_;
    std::optional<uint64_t> size_;
    int in_ = -1;
    int out_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    StagedSource staged_;
};

} // namespace kilnar_cli
