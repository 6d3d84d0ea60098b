/*
 * Decides whether a pass-through request would change the drive for its other users, and gives the
 * reason to refuse it while one of them is on the drive. DeviceOpeners counts the opens by device
 * and user; DriveWideRefusal looks at the command and the token first, then at those counts, and
 * last at the running job. The answer is one of the moment: no lock is held once it returns.
 */
#include "shared_drive.h"

#include <cstring>

#include "burn_book.h"
#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/server.h"

namespace kilnar_host::detail {

std::shared_ptr<void> DeviceOpeners::opened(PDEVICE_OBJECT device, uint32_t uid) {
    const auto key = std::make_pair(device, uid);
    {
        std::lock_guard lock(mutex_);
        ++opens_[key];
    }
    // The pointer only makes the note non-null; the deleter takes the open off the count.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, key](void*) {
        // The note holds a bare `this`, so this object must outlive every note. With two opens by
        // one user, the first note to go leaves a count of 1 and the second removes the entry, so
        // a key in the map means a live open.
        std::lock_guard lock(mutex_);
        if (const auto it = opens_.find(key); it != opens_.end() && --it->second == 0)
            opens_.erase(it);
    });
}

bool DeviceOpeners::openedByOtherThan(PDEVICE_OBJECT device, uint32_t uid) const {
    std::lock_guard lock(mutex_);
    // Keys sort by device, then by user, so {device, 0} is the earliest place an entry of this
    // device can stand, and the loop ends at the next device.
    for (auto it = opens_.lower_bound({device, 0}); it != opens_.end() && it->first.first == device;
         ++it)
        if (it->first.second != uid)
            return true;
    return false;
}

const char* DriveWideCommand(const kilnar::wire::ControlRequest& request) {
    SCSI_OPERATION_REQUEST operation;
    // The driver refuses a record of another size before it sends anything.
    if (request.code != IOCTL_CDRECORDER_EXEC_SCSI_OPERATION ||
        request.input.size() != sizeof(operation))
        return nullptr;
    // Copied rather than cast, as the input's bytes need not be aligned for the record.
    std::memcpy(&operation, request.input.data(), sizeof(operation));
    if (operation.cdbLength == 0)
        return nullptr; // the driver sends a CDB of zeros: TEST UNIT READY
    switch (operation.cdb[0]) {
    case 0xB6:
        return "SET STREAMING";
    case 0xBB:
        return "SET CD SPEED";
    case 0x15:
        return "MODE SELECT(6)";
    case 0x55:
        return "MODE SELECT(10)";
    default:
        return nullptr;
    }
}

std::string DriveWideRefusal(const kilnar::wire::ControlRequest& request, PDEVICE_OBJECT device,
                             const nt::AccessToken* token, const DeviceOpeners& openers,
                             const BurnBook* burns) {
    const char* command = DriveWideCommand(request);
    if (command == nullptr || Server::IsAdministrator(token))
        return {};
    const std::string what = std::string(command) +
                             " would change the drive for everyone who uses it after you: only an "
                             "administrator may send it while ";
    if (openers.openedByOtherThan(device, token->uid))
        return what + "another user has the device open";
    if (burns != nullptr)
        if (const auto starter = burns->jobStarterOn(device); starter && *starter != token->uid)
            return what + "a job another user started records on it";
    return {};
}

} // namespace kilnar_host::detail
