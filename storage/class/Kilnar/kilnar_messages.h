// Event-log messages of facility 0x2A. The texts live in the image's message table.
#pragma once

#include "nt/types.h"

inline constexpr ULONG MSG_DEVICE_INITIALIZED = 0x402A0001;
inline constexpr ULONG MSG_UNEXPECTED_REMOVAL = 0x802A0002;
inline constexpr ULONG MSG_DEVICE_INIT_FAILED = 0x402A0003;
inline constexpr ULONG MSG_UNEXPECTED_SRB_STATUS = 0x802A0004;
inline constexpr ULONG MSG_DEVICE_REINITIALIZED = 0x402A0005;
