// `kilnar record --dummy`: a test write. The drive goes through the whole recording (WRITEs
// through its buffer at the write speed, the flush, the closes) with the write-parameters
// page's Test Write bit set, and the disc stays blank. Only a disc whose current write feature
// says it has test write (CD track at once, DVD-R/-RW write) takes it: on any other the bit
// would be ignored or refused, and the recording could be real.
#pragma once

#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

// Empty when the disc in the drive can be written in test; otherwise why not, for people.
[[nodiscard]] std::string CheckTestWrite(kilnar::Device& device, const std::string& name);

// Sets or clears the page's Test Write bit (byte 2, bit 4), the rest of the page as the drive
// has it. Empty on success, otherwise what failed.
[[nodiscard]] std::string SelectTestWrite(kilnar::Device& device, bool on);

} // namespace kilnar_cli
