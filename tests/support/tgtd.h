// A tgtd (the Linux SCSI target daemon) of a test's own: iSCSI on a free loopback port only,
// one target with one cd/dvd logical unit on a backing file (an empty file is a blank DVD+R).
// Stopped by its own process id.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

namespace kilnar_test {

class Tgtd {
public:
    // Null with the reason when tgtd is not installed, not allowed, or does not come up.
    static std::unique_ptr<Tgtd> start(const std::filesystem::path& dir, std::string& error);
    ~Tgtd();
    Tgtd(const Tgtd&) = delete;
    Tgtd& operator=(const Tgtd&) = delete;

    static constexpr const char* kTargetName = "iqn.2026-12.org.kilnar.test:recorder";
    // iscsi://127.0.0.1:PORT/IQN/1
    std::string url() const;
    const std::filesystem::path& backingFile() const { return backing_; }
    // Kills the daemon at once, as a crash or a pulled cable would end the session.
    void kill();
    // Offers later sessions what a recording's WRITEs want: a WRITE and its data in one PDU
    // (no R2T before the first burst) and segments and bursts of 256 KiB. tgtd's own offer is
    // 8 KiB segments and an R2T before the data, a second round trip per 32 KiB WRITE.
    [[nodiscard]] bool offerLargeSegments(std::string& error) const;

private:
    Tgtd(std::filesystem::path dir, int controlPort, int port);
    [[nodiscard]] bool admin(const std::vector<std::string>& arguments, std::string& error) const;

    const std::filesystem::path dir_;
    const std::filesystem::path backing_;
    const int controlPort_;
    const int port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace kilnar_test
