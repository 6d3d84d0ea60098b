// The debug trace's interface to the rest of the core (system.cpp). Internal to platform/nt.
#pragma once

#include "system_impl.h"

namespace nt {

DebugTrace& TraceInterface(TraceState& state);

} // namespace nt
