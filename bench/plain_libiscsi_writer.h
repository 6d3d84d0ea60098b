// A bare libiscsi program: one session, WRITE(10) commands one at a time. It lives in a file of
// its own because libiscsi's SCSI names and the kernel stand-in's would clash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kilnar_bench {

class PlainLibiscsiWriter {
public:
    // Logs in to `url`; null with the reason when it cannot.
    static std::unique_ptr<PlainLibiscsiWriter> connect(const std::string& url, std::string& error);
    ~PlainLibiscsiWriter();
    PlainLibiscsiWriter(const PlainLibiscsiWriter&) = delete;
    PlainLibiscsiWriter& operator=(const PlainLibiscsiWriter&) = delete;

    // Reads `image` chunk by chunk and writes each chunk from LBA 0 on; false on a failed WRITE.
    [[nodiscard]] bool writeImage(const std::filesystem::path& image, uint32_t blockSize,
                                  uint32_t chunkBlocks);

private:
    struct Session;
    explicit PlainLibiscsiWriter(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

} // namespace kilnar_bench
