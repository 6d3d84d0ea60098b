// Security: client security contexts captured by drivers for impersonation.
#pragma once

#include "nt/types.h"

enum SECURITY_IMPERSONATION_LEVEL : ULONG {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};

inline constexpr BOOLEAN SECURITY_DYNAMIC_TRACKING = TRUE;
inline constexpr BOOLEAN SECURITY_STATIC_TRACKING = FALSE;

struct SECURITY_QUALITY_OF_SERVICE {
    ULONG Length;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    BOOLEAN ContextTrackingMode;
    BOOLEAN EffectiveOnly;
};
using PSECURITY_QUALITY_OF_SERVICE = SECURITY_QUALITY_OF_SERVICE*;

// A captured client identity. ClientToken is the platform's token object; a zeroed context
// holds none.
struct SECURITY_CLIENT_CONTEXT {
    SECURITY_QUALITY_OF_SERVICE SecurityQos;
    PVOID ClientToken;
    BOOLEAN DirectlyAccessClientToken;
    BOOLEAN DirectAccessEffectiveOnly;
    BOOLEAN ServerIsRemote;
};
using PSECURITY_CLIENT_CONTEXT = SECURITY_CLIENT_CONTEXT*;
