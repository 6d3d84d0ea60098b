// A SCSI unit behind an iSCSI target, through libiscsi. Each command is one SCSI task on the
// session. A session that drops or times out becomes the SRB status a port driver reports for
// a bus that did the same, and the next command logs in again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scsiport/target.h"

namespace targets {

struct IscsiConfig {
    std::string url;              // iscsi://HOST[:PORT]/IQN/LUN, without credentials
    std::string initiatorName;    // empty: ours
    std::string chapUser;         // empty: no CHAP
    std::string chapSecret;       // never logged nor shown
    uint32_t timeoutSeconds = 30; // a command without a time-out of its own gets this one
};

inline constexpr const char* kDefaultInitiatorName = "iqn.2026-12.org.kilnar:kilnard";

// Reads CHAP credentials from a file of `user = NAME` and `secret = SECRET` lines that only its
// owner may read. False with the reason (which never contains the secret).
[[nodiscard]] bool ReadChapFile(const std::string& path, std::string& user, std::string& secret,
                                std::string& error);

// What one task on the session came back with.
struct IscsiReply {
    enum class Kind { Done, ConnectionLost, TimedOut, Cancelled } kind = Kind::Done;
    uint8_t status = 0;         // SCSI status, when Done
    std::vector<uint8_t> sense; // fixed-format sense, when the status carried it
    uint32_t bytesMoved = 0;    // data in: copied into the command's buffer
};

// The session under a target: libiscsi's, or a test's.
class IscsiSession {
public:
    virtual ~IscsiSession() = default;
    // Logs in (again); false with the reason.
    virtual bool connect(std::string& error) = 0;
    virtual void disconnect() = 0;
    virtual IscsiReply command(const scsiport::ScsiCommand& command, uint32_t timeoutSeconds) = 0;
};

// libiscsi's session for `config`; refuses a URL that carries credentials or does not parse.
std::unique_ptr<IscsiSession> MakeLibiscsiSession(const IscsiConfig& config, std::string& error);

class IscsiTarget final : public scsiport::ScsiTarget {
public:
    // Logs in and asks the unit who it is; null with the reason when either fails.
    static std::unique_ptr<IscsiTarget> create(std::unique_ptr<IscsiSession> session,
                                               uint32_t timeoutSeconds, std::string& error);

    scsiport::ScsiOutcome execute(const scsiport::ScsiCommand& command) override;
    scsiport::InquiryIdentity identity() const override { return identity_; }

private:
    IscsiTarget(std::unique_ptr<IscsiSession> session, uint32_t timeoutSeconds);

    std::mutex mutex_; // guards session_ and connected_: one task at a time
    std::unique_ptr<IscsiSession> session_;
    bool connected_ = false;
    const uint32_t timeoutSeconds_;
    scsiport::InquiryIdentity identity_;
};

} // namespace targets
