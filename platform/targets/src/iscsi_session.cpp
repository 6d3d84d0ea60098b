// libiscsi's synchronous session under an iSCSI target.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <cstring>

#include "targets/iscsi_target.h"

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;

// The deleters return each handle through libiscsi's own release function, so every early return
// below frees what it holds.
struct ContextDeleter {
    void operator()(iscsi_context* context) const { iscsi_destroy_context(context); }
};
using Context = std::unique_ptr<iscsi_context, ContextDeleter>;

struct UrlDeleter {
    void operator()(iscsi_url* url) const { iscsi_destroy_url(url); }
};

struct TaskDeleter {
    void operator()(scsi_task* task) const { scsi_free_scsi_task(task); }
};

// The sense of a CHECK CONDITION: libiscsi keeps the sense segment (a two-byte length, then
// the sense) as the task's data in, and its parse of it.
std::vector<uint8_t> SenseOf(const scsi_task& task) {
    // The raw sense is preferred because it keeps everything the unit sent. It is used only if at
    // least eight sense bytes follow the length and the response code is 0x70 or 0x71; the mask
    // ignores the lowest bit and the top bit.
    const scsi_data& in = task.datain;
    if (in.data != nullptr && in.size >= 2 + 8 && (in.data[2] & 0x7E) == 0x70) {
        // The stated length is capped by what arrived: a length of 18 in a 20-byte segment gives
        // 18 bytes, in a 12-byte segment only 10.
        const size_t length = std::min<size_t>(size_t(in.data[0]) << 8 | in.data[1], in.size - 2);
        return std::vector<uint8_t>(in.data + 2, in.data + 2 + length);
    }
    // Fallback built from the parsed values. The ascq field holds both codes, so 0x2400 splits
    // into 0x24 and 0x00.
    const auto sense = scsiport::MakeSense(uint8_t(task.sense.key), uint8_t(task.sense.ascq >> 8),
                                           uint8_t(task.sense.ascq & 0xFF));
    return std::vector<uint8_t>(sense.begin(), sense.end());
}

// Holds at most one logged-in context. An empty context_ means there is no session: command then
// answers ConnectionLost without touching the network, and connect is what brings it back.
class LibiscsiSession final : public IscsiSession {
public:
    LibiscsiSession(IscsiConfig config, std::string portal, std::string target, int lun)
        : config_(std::move(config)), portal_(std::move(portal)), target_(std::move(target)),
          lun_(lun) {}

    // Any old session is ended first. The new context stays local until the login succeeds, so
    // each failure return destroys it and leaves the object disconnected.
    bool connect(std::string& error) override {
        disconnect();
        const std::string initiator =
            config_.initiatorName.empty() ? kDefaultInitiatorName : config_.initiatorName;
        Context context(iscsi_create_context(initiator.c_str()));
        if (!context) {
            error = "cannot create an iSCSI context";
            return false;
        }
        (void)iscsi_set_targetname(context.get(), target_.c_str());
        (void)iscsi_set_session_type(context.get(), ISCSI_SESSION_NORMAL);
        (void)iscsi_set_header_digest(context.get(), ISCSI_HEADER_DIGEST_NONE_CRC32C);
        // A lost session is the port's to report; this class logs in again on the next command.
        iscsi_set_noautoreconnect(context.get(), 1);
        (void)iscsi_set_timeout(context.get(), int(config_.timeoutSeconds));
        // CHAP is set up only when a user name is configured, and it has to be in place before the
        // login below.
        if (!config_.chapUser.empty() &&
            iscsi_set_initiator_username_pwd(context.get(), config_.chapUser.c_str(),
                                             config_.chapSecret.c_str()) != 0) {
            error = "cannot set the CHAP credentials";
            return false;
        }
        if (iscsi_full_connect_sync(context.get(), portal_.c_str(), lun_) != 0) {
            // The error text is copied out while the context still exists, as it is destroyed on
            // return.
            error = "cannot log in to " + target_ + " at " + portal_ + ": " +
                    iscsi_get_error(context.get());
            return false;
        }
        context_ = std::move(context);
        return true;
    }

    // Logs out only if a session is held, so calling it twice, or after command has dropped the
    // context, does no harm.
    void disconnect() override {
        if (context_)
            (void)iscsi_logout_sync(context_.get());
        context_.reset(); // cancels whatever the session still held
    }

    // Runs one command to its end and sorts the result into a reply kind. Trouble with the session
    // or the task comes back as a kind other than Done, while an answer from the unit, including a
    // CHECK CONDITION, carries its SCSI status.
    IscsiReply command(const ScsiCommand& command, uint32_t timeoutSeconds) override {
        IscsiReply reply;
        if (!context_) {
            reply.kind = IscsiReply::Kind::ConnectionLost;
            return reply;
        }
        unsigned char cdb[SCSI_CDB_MAX_SIZE] = {};
        // The copy is bounded by the array; a CDB longer than SCSI_CDB_MAX_SIZE would be cut.
        const size_t cdbLength = std::min<size_t>(command.cdb.size(), sizeof cdb);
        std::copy_n(command.cdb.begin(), cdbLength, cdb);
        const int direction = command.direction == DataDirection::In    ? SCSI_XFER_READ
                              : command.direction == DataDirection::Out ? SCSI_XFER_WRITE
                                                                        : SCSI_XFER_NONE;
        // A command without data must announce zero bytes, even if the caller passed a buffer.
        const int expected = direction == SCSI_XFER_NONE ? 0 : int(command.data.size());
        std::unique_ptr<scsi_task, TaskDeleter> task(
            scsi_create_task(int(cdbLength), cdb, direction, expected));
        if (!task) {
            reply.kind = IscsiReply::Kind::Cancelled;
            return reply;
        }
        (void)iscsi_set_timeout(context_.get(), int(timeoutSeconds));
        // Points at the caller's buffer without copying it, which works because the synchronous
        // call returns only when the command is over.
        iscsi_data out{command.data.size(), command.data.data()};
        scsi_task* done = iscsi_scsi_command_sync(context_.get(), lun_, task.get(),
                                                  direction == SCSI_XFER_WRITE ? &out : nullptr);
        if (done == nullptr) {
            // The session failed under the task: end the session before the task goes.
            context_.reset();
            reply.kind = IscsiReply::Kind::ConnectionLost;
            return reply;
        }
        switch (done->status) {
        case SCSI_STATUS_CANCELLED:
            // Nothing here aborts tasks: a task is cancelled when its session broke under it.
            context_.reset();
            reply.kind = IscsiReply::Kind::ConnectionLost;
            return reply;
        // The context is kept on this path and the next; IscsiTarget disconnects when it receives
        // either reply.
        case SCSI_STATUS_TIMEOUT:
            reply.kind = IscsiReply::Kind::TimedOut;
            return reply;
        case SCSI_STATUS_ERROR:
            reply.kind = IscsiReply::Kind::ConnectionLost;
            return reply;
        default:
            break;
        }
        reply.status = uint8_t(done->status);
        // Returns before the byte count is worked out, so a failed command reports no bytes from
        // the residual.
        if (done->status == SCSI_STATUS_CHECK_CONDITION) {
            reply.sense = SenseOf(*done);
            return reply;
        }
        // The response's residual says what did not move, in either direction.
        const size_t residual =
            done->residual_status == SCSI_RESIDUAL_UNDERFLOW ? done->residual : 0;
        // A 4096-byte buffer with an underflow of 1024 moved 3072 bytes. The minimum keeps an
        // oversized residual from wrapping the subtraction below zero.
        const size_t moved = command.data.size() - std::min(residual, command.data.size());
        if (direction == SCSI_XFER_READ && done->datain.data != nullptr) {
            // A read is limited by the data actually received as well, so the copy can overrun
            // neither buffer.
            const size_t length = std::min<size_t>(done->datain.size, moved);
            std::memcpy(command.data.data(), done->datain.data, length);
            reply.bytesMoved = uint32_t(length);
        } else if (direction == SCSI_XFER_WRITE) {
            reply.bytesMoved = uint32_t(moved);
        }
        return reply;
    }

private:
    const IscsiConfig config_;
    const std::string portal_;
    const std::string target_;
    const int lun_;
    Context context_;
};

} // namespace

// Checks the URL and builds the session object but does not log in; that happens in connect.
// Returns null with error set if the URL is unusable.
std::unique_ptr<IscsiSession> MakeLibiscsiSession(const IscsiConfig& config, std::string& error) {
    // libiscsi needs a context to parse a URL, so this one serves the parsing alone. It is
    // declared before url and therefore outlives it.
    Context parser(iscsi_create_context(kDefaultInitiatorName));
    if (!parser) {
        error = "cannot create an iSCSI context";
        return nullptr;
    }
    std::unique_ptr<iscsi_url, UrlDeleter> url(
        iscsi_parse_full_url(parser.get(), config.url.c_str()));
    if (!url) {
        error = "not an iSCSI URL (iscsi://HOST[:PORT]/IQN/LUN): " + config.url;
        return nullptr;
    }
    if (url->user[0] != '\0' || url->passwd[0] != '\0') {
        // A URL is shown and logged; credentials belong in the CHAP file.
        error = "the iSCSI URL carries credentials: give them in a CHAP file instead";
        return nullptr;
    }
    // The portal and target are copied into strings, as the parsed URL is freed on return.
    return std::make_unique<LibiscsiSession>(config, url->portal, url->target, url->lun);
}

} // namespace targets
