// Who a real unit says it is: the standard INQUIRY data, asked through the unit's own
// transport when it is first reached.
#pragma once

#include "scsiport/target.h"

namespace targets {

// Sends INQUIRY (36 bytes) through `unit`; false when the unit does not answer it fully.
[[nodiscard]] bool AskIdentity(scsiport::ScsiTarget& unit, scsiport::InquiryIdentity& identity);

} // namespace targets
