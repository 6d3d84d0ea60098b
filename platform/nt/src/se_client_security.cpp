// Client security contexts: the identity a driver captures from the thread of a request.
#include "nt/ke.h"
#include "nt/se.h"
#include "se_token_object.h"

using namespace nt;

namespace {

// The platform knows each thread's token only on that thread.
bool IsCallingThread(KTHREAD* thread, const char* call) {
    // Null is accepted as the calling thread. For another thread a violation is reported, and if
    // the handler returns, the caller still gets false and must give up.
    if (thread == nullptr || thread == KeGetCurrentThread())
        return true;
    Violation(std::string(call) + " for a thread other than the calling one");
    return false;
}

} // namespace

// On success the context owns one token reference, which SeDeleteClientSecurity gives back. On
// failure ClientContext is left unwritten.
NTSTATUS SeCreateClientSecurity(KTHREAD* ClientThread,
                                PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                BOOLEAN RemoteSession, PSECURITY_CLIENT_CONTEXT ClientContext) {
    if (ClientSecurityQos == nullptr || ClientContext == nullptr ||
        !IsCallingThread(ClientThread, "SeCreateClientSecurity"))
        return STATUS_INVALID_PARAMETER;

    const ThreadContext& thread = CurrentThreadContext();
    TokenObject* impersonated = AsToken(thread.impersonation);
    // A thread that is itself impersonating may not hand on a stronger level than it was given. A
    // thread acting as itself has no such limit.
    if (impersonated != nullptr &&
        thread.impersonationLevel < ClientSecurityQos->ImpersonationLevel)
        return STATUS_BAD_IMPERSONATION_LEVEL;

    const bool dynamic = ClientSecurityQos->ContextTrackingMode == SECURITY_DYNAMIC_TRACKING;
    TokenObject* token = nullptr;
    // Dynamic tracking shares the token object the thread is impersonating, so it only takes
    // another reference.
    if (dynamic && impersonated != nullptr) {
        ReferenceToken(impersonated);
        token = impersonated;
    } else if (dynamic) {
        token = CreateToken(TokenPrimary, SecurityDelegation, thread.token);
    } else {
        // Static tracking makes a separate token object at the requested level, holding the
        // identity in force at this moment: the client's when impersonating, else the thread's
        // own.
        token = CreateToken(TokenImpersonation, ClientSecurityQos->ImpersonationLevel,
                            impersonated != nullptr ? impersonated->identity : thread.token);
    }
    if (token == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;

    ClientContext->SecurityQos = *ClientSecurityQos;
    ClientContext->ClientToken = token;
    ClientContext->DirectlyAccessClientToken = dynamic ? TRUE : FALSE;
    ClientContext->DirectAccessEffectiveOnly = ClientSecurityQos->EffectiveOnly;
    ClientContext->ServerIsRemote = RemoteSession;
    return STATUS_SUCCESS;
}

void SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext) {
    if (ClientContext->ClientToken == nullptr)
        return;
    TokenObject* token = AsToken(ClientContext->ClientToken);
    if (token == nullptr) {
        Violation("SeDeleteClientSecurity of a context whose token is not a live token object");
        return;
    }
    // Cleared before the reference is dropped, so a second delete of the same context returns
    // early instead of releasing twice.
    ClientContext->ClientToken = nullptr;
    DereferenceToken(token);
}

TOKEN_TYPE SeTokenType(PVOID Token) {
    TokenObject* token = AsToken(Token);
    if (token == nullptr) {
        Violation("SeTokenType of an object that is not a live token");
        // Reached only if the violation handler returns; the caller then still gets a valid enum
        // value.
        return TokenImpersonation;
    }
    return token->tokenType;
}
