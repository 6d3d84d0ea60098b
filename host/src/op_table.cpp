// The operations the server knows, with whether they need an administrator.
#include "request.h"

namespace kilnar_host::detail {

// Searches the table from the top for the raw number. The entry returned lives in a static table,
// so the pointer stays good and is not the caller's to free. The `admin` flag is only reported
// here: FindOp refuses nobody, so the caller has to act on it.
const OpEntry* FindOp(uint16_t op) {
    using kilnar::wire::Op;
    // An operation without a row here is unknown to FindOp, even if its parser exists. Each op
    // needs a single row, as the search stops at the first match.
    static const OpEntry kOps[] = {
        {Op::Open, "Open", false, ParseOpen},
        {Op::Control, "Control", false, ParseControl},
        {Op::Close, "Close", false, ParseClose},
        {Op::Interfaces, "Interfaces", false, ParseInterfaces},
        {Op::Devices, "Devices", false, ParseDevices},
        {Op::Events, "Events", false, ParseEvents},
        {Op::Trace, "Trace", false, ParseTrace},
        {Op::Volumes, "Volumes", false, ParseVolumes},
        {Op::Burns, "Burns", false, ParseBurns},
        {Op::Burn, "Burn", false, ParseBurn},
        {Op::BurnOf, "BurnOf", false, ParseBurnOf},
        {Op::BurnVerify, "BurnVerify", false, ParseBurnVerify},
        {Op::BurnAdmission, "BurnAdmission", false, ParseBurnAdmission},
        {Op::BurnClosing, "BurnClosing", false, ParseBurnClosing},
        {Op::Plug, "Plug", true, ParsePlug},
        {Op::Unplug, "Unplug", true, ParseUnplug},
        {Op::PnpStep, "PnpStep", true, ParsePnpStep},
        {Op::Fault, "Fault", true, ParseFault},
        {Op::Disc, "Disc", true, ParseDisc},
        {Op::UpdateDriver, "UpdateDriver", true, ParseUpdateDriver},
        {Op::KeepCacheLocks, "KeepCacheLocks", true, ParseKeepCacheLocks},
    };
    // The entry's op is turned into a number, not `op` into an Op, so a value that names no
    // operation just matches nothing.
    for (const OpEntry& entry : kOps)
        if (uint16_t(entry.op) == op)
            return &entry;
    return nullptr;
}

} // namespace kilnar_host::detail
