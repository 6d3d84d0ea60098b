// Deleting a device whose requests are on their way out. A driver lets go of a request (its
// remove lock) just before it completes it, and a request that comes after the removal began
// takes the lock only to fail at once; so a removal whose remove-lock wait has ended may still
// find such requests inside the device for a moment.
#pragma once

#include <chrono>

#include "nt/io.h"

namespace nt {

// IoDeleteDevice once no request is inside `device`, waiting for at most `bound` of real
// time; a request still inside then is the driver's fault, which the deletion reports. The
// device is deleted in the same step that finds it empty, so no later request enters it.
void DeleteDeviceOnceLeft(PDEVICE_OBJECT device, std::chrono::milliseconds bound);

} // namespace nt
