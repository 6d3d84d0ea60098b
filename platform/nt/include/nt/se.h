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

struct KTHREAD;

enum TOKEN_TYPE : ULONG {
    TokenPrimary = 1,
    TokenImpersonation = 2,
};

// Captures the security context of ClientThread, which must be the calling thread (NULL means
// the calling thread too). With static tracking the context gets a snapshot of the client's
// identity as an impersonation token of the requested level; with dynamic tracking it refers
// to the client's own token (its impersonation token while it impersonates, else a primary
// token for its identity). The token is a referenced object: SeDeleteClientSecurity releases
// it, and one never released shows as a leak of pool tag "SeTk". A client that impersonates
// at a lower level than the one requested gives STATUS_BAD_IMPERSONATION_LEVEL; the fault plan
// (tag "SeTk") makes the capture fail with STATUS_INSUFFICIENT_RESOURCES.
[[nodiscard]] NTSTATUS SeCreateClientSecurity(KTHREAD* ClientThread,
                                              PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                              BOOLEAN RemoteSession,
                                              PSECURITY_CLIENT_CONTEXT ClientContext);
// Releases the context's token; the context holds none afterwards.
void SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext);
// Makes ServerThread (NULL or the calling thread) act for the captured client until
// PsRevertToSelf: the thread's token (nt::CurrentToken) is then the client's. The thread keeps
// a reference on the token while it impersonates; a system thread that ends drops it.
void SeImpersonateClient(PSECURITY_CLIENT_CONTEXT ClientContext, KTHREAD* ServerThread);
// Ends the calling thread's impersonation; it acts for its own token again.
void PsRevertToSelf();
// The type of a token object (the ClientToken of a captured context).
TOKEN_TYPE SeTokenType(PVOID Token);
