// Settings a drive keeps for every later user of it: its write speed (SET CD SPEED, SET
// STREAMING) and its mode pages (MODE SELECT). A client who is no administrator changes them
// only while nobody else is on the drive: no other user has it open and no job another user
// started records on it. Otherwise the pass-through is refused before the driver sees it.
//
// (The host does not instead put the drive back after such a change: "after" has no moment a
// host can tell, since a job the changer started goes on once their handles are closed, and a
// speed put back under a running job would change that job's drive under it.)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kilnar/protocol.h"
#include "nt/system.h"

namespace kilnar_host::detail {

class BurnBook;

// Who has each device open, by user: a handle counts from its open until it is gone.
class DeviceOpeners {
public:
    // Counts `uid` as having `device` open until the note returned goes.
    [[nodiscard]] std::shared_ptr<void> opened(PDEVICE_OBJECT device, uint32_t uid);
    // Whether a user other than `uid` has `device` open.
    [[nodiscard]] bool openedByOtherThan(PDEVICE_OBJECT device, uint32_t uid) const;

private:
    mutable std::mutex mutex_;                                    // guards opens_
    std::map<std::pair<PDEVICE_OBJECT, uint32_t>, size_t> opens_; // handles by device and user
};

// The command's name ("SET STREAMING") when `request` passes one through that changes what the
// drive keeps for every later user; null otherwise.
[[nodiscard]] const char* DriveWideCommand(const kilnar::wire::ControlRequest& request);

// Why `token` may not send `request` to `device` now; "" when it may. `burns` (may be null)
// tells whose job records on the device; a job whose starter it does not know counts as another
// user's.
[[nodiscard]] std::string DriveWideRefusal(const kilnar::wire::ControlRequest& request,
                                           PDEVICE_OBJECT device, const nt::AccessToken* token,
                                           const DeviceOpeners& openers, const BurnBook* burns);

} // namespace kilnar_host::detail
