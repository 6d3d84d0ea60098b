// Debug output. DbgPrint writes one formatted text to the platform's debug trace (a ring
// buffer that clients follow and tests capture, and optionally a log file).
#pragma once

#include "nt/types.h"

ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
