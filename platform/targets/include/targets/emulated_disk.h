// An emulated direct-access device (peripheral type 0) with 512-byte blocks in memory:
// TEST UNIT READY, REQUEST SENSE, INQUIRY, READ CAPACITY(10), READ(10), WRITE(10). With the
// inquiry vendor "DARID" and product "DESKTOP" it is what the driver takes for a cache drive.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scsiport/target.h"
#include "targets/recorder_clock.h"

namespace targets {

struct DiskConfig {
    std::string vendor = "DARID";
    std::string product = "DESKTOP";
    std::string revision = "1.00";
    bool removable = false;
    uint32_t blockSize = 512;
    uint32_t blockCount = 2048; // 1 MiB
    // A READ(10) of n bytes takes n / readBytesPerSecond seconds of the clock's device time,
    // so a slow cache drive can be played at any time scale; 0: no limit.
    uint64_t readBytesPerSecond = 0;
    std::shared_ptr<RecorderClock> clock; // null: a steady clock at scale 1
};

class EmulatedDisk final : public scsiport::ScsiTarget {
public:
    explicit EmulatedDisk(DiskConfig config = {});

    scsiport::ScsiOutcome execute(const scsiport::ScsiCommand& command) override;
    scsiport::InquiryIdentity identity() const override;

private:
    scsiport::ScsiOutcome inquiry(const scsiport::ScsiCommand& command) const;
    scsiport::ScsiOutcome transfer(const scsiport::ScsiCommand& command, bool write);

    const DiskConfig config_;
    const std::shared_ptr<RecorderClock> clock_;
    std::mutex mutex_; // guards blocks_
    std::vector<uint8_t> blocks_;
};

} // namespace targets
