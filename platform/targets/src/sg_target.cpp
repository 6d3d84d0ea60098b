/*
 * Sends SCSI commands to a Linux device node through the SG_IO ioctl. OpenSgDevice checks that the
 * node takes such requests and wraps its descriptor; SgTarget::create then asks the device for its
 * identity and transfer limit before handing out a target. From there execute turns each command
 * into an sg_io_hdr_t, passes it to the device under a mutex and lets SgOutcome translate the
 * answer.
 */
#include "targets/sg_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "inquiry_identity.h"

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;

// Owns the descriptor and closes it once, which is why copying is deleted.
class SgNode final : public SgDevice {
public:
    explicit SgNode(int fd) : fd_(fd) {}
    ~SgNode() override { ::close(fd_); }
    SgNode(const SgNode&) = delete;
    SgNode& operator=(const SgNode&) = delete;

    int io(sg_io_hdr_t& header) override {
        // Only a call interrupted by a signal is repeated; another errno value goes back for
        // SgOutcome to translate.
        while (::ioctl(fd_, SG_IO, &header) != 0) {
            if (errno != EINTR)
                return errno;
        }
        return 0;
    }

    // Returns 0 when the limit cannot be learned.
    uint32_t maximumTransferBytes() override {
        struct stat node {};
        if (::fstat(fd_, &node) != 0)
            return 0;
        // The generic driver answers in bytes, a block device in 512-byte sectors.
        if (S_ISCHR(node.st_mode)) {
            int bytes = 0;
            return ::ioctl(fd_, BLKSECTGET, &bytes) == 0 && bytes > 0 ? uint32_t(bytes) : 0;
        }
        // For block devices the kernel fills an unsigned short here, so the variable's type must
        // match; 2560 sectors give 1310720 bytes.
        unsigned short sectors = 0;
        return ::ioctl(fd_, BLKSECTGET, &sectors) == 0 ? uint32_t(sectors) * 512 : 0;
    }

private:
    const int fd_;
};

} // namespace

std::unique_ptr<SgDevice> OpenSgDevice(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    int version = 0;
    // 30000 stands for driver version 3.0.0, the first with the sg_io_hdr_t interface.
    if (::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
        error = path + " does not take SCSI generic requests (SG_IO)";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SgNode>(fd);
}

SgTarget::SgTarget(std::unique_ptr<SgDevice> device) : device_(std::move(device)) {}

std::unique_ptr<SgTarget> SgTarget::create(std::unique_ptr<SgDevice> device, std::string& error) {
    std::unique_ptr<SgTarget> target(new SgTarget(std::move(device)));
    // While AskIdentity runs, the target has its device but not yet its transfer limit.
    if (!AskIdentity(*target, target->identity_)) {
        error = "the device does not answer INQUIRY";
        return nullptr;
    }
    target->maximumTransfer_ = target->device_->maximumTransferBytes();
    return target;
}

ScsiOutcome SgTarget::execute(const ScsiCommand& command) {
    // The bound protects the 16-byte array below, and an oversized or empty command never reaches
    // the device.
    if (command.cdb.empty() || command.cdb.size() > 16) {
        ScsiOutcome refused;
        refused.failure = scsiport::TransportFailure::AdapterError;
        return refused;
    }
    uint8_t cdb[16] = {};
    std::copy(command.cdb.begin(), command.cdb.end(), cdb);
    uint8_t sense[32] = {};

    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmd_len = uint8_t(command.cdb.size());
    header.cmdp = cdb;
    header.mx_sb_len = sizeof sense;
    header.sbp = sense;
    header.dxfer_len = uint32_t(command.data.size());
    header.dxferp = command.data.empty() ? nullptr : command.data.data();
    switch (command.direction) {
    // Any buffer the command carries is dropped, so length and pointer agree with the direction.
    case DataDirection::None:
        header.dxfer_direction = SG_DXFER_NONE;
        header.dxfer_len = 0;
        header.dxferp = nullptr;
        break;
    case DataDirection::In:
        header.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case DataDirection::Out:
        header.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    }
    const uint32_t seconds =
        command.timeoutSeconds != 0 ? command.timeoutSeconds : kDefaultTimeoutSeconds;
    // The header wants milliseconds: 30 seconds become 30000. The cap of 4294967 seconds keeps the
    // product within 32 bits.
    header.timeout = std::min<uint32_t>(seconds, UINT32_MAX / 1000) * 1000;

    // Held through the whole ioctl, so one target has one command under way at a time.
    std::lock_guard lock(mutex_);
    const int error = device_->io(header);
    return SgOutcome(header, error);
}

} // namespace targets
