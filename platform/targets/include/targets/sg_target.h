// A real SCSI device of the Linux machine, through the SCSI generic driver's SG_IO request:
// /dev/sgN, or a block node such as /dev/srN that takes SG_IO as well. Each command is one
// SG_IO with its direction, CDB, data, sense buffer and time-out; what comes back (SCSI
// status, sense, the adapter's and the kernel driver's verdicts, the residual) becomes the
// outcome the SCSI port reports as an SRB.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "scsiport/target.h"

namespace targets {

// The device node under a target: one SG_IO at a time, and the queue's transfer limit.
class SgDevice {
public:
    virtual ~SgDevice() = default;
    // Issues the request; 0, or the errno of a request the kernel refused outright.
    virtual int io(sg_io_hdr_t& header) = 0;
    // The longest transfer the device's queue takes in one command; 0 when unknown.
    virtual uint32_t maximumTransferBytes() = 0;
};

// Opens a device node for SG_IO (read and write, without waiting for a medium). On failure,
// null and the reason in `error`.
std::unique_ptr<SgDevice> OpenSgDevice(const std::string& path, std::string& error);

// The outcome of one finished SG_IO: `ioError` is what SgDevice::io returned.
scsiport::ScsiOutcome SgOutcome(const sg_io_hdr_t& header, int ioError);

class SgTarget final : public scsiport::ScsiTarget {
public:
    // Asks the device who it is (INQUIRY); null with the reason when it does not answer.
    static std::unique_ptr<SgTarget> create(std::unique_ptr<SgDevice> device, std::string& error);

    scsiport::ScsiOutcome execute(const scsiport::ScsiCommand& command) override;
    scsiport::InquiryIdentity identity() const override { return identity_; }
    uint32_t maximumTransferLength() const override { return maximumTransfer_; }

    // A command without a time-out of its own gets this one.
    static constexpr uint32_t kDefaultTimeoutSeconds = 60;

private:
    explicit SgTarget(std::unique_ptr<SgDevice> device);

    std::mutex mutex_; // guards device_: one SG_IO at a time
    std::unique_ptr<SgDevice> device_;
    scsiport::InquiryIdentity identity_;
    uint32_t maximumTransfer_ = 0;
};

} // namespace targets
