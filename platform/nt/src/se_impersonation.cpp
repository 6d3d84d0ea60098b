// Impersonation: a thread acting for a captured client until it reverts.
#include "nt/ke.h"
#include "nt/se.h"
#include "se_token_object.h"

using namespace nt;

namespace nt {

// Does nothing when the thread is not impersonating. The thread's fields are cleared before the
// reference goes, so the context never points at a token that has just been freed.
void DropImpersonation(ThreadContext& context) {
    if (context.impersonation == nullptr)
        return;
    TokenObject* token = AsToken(context.impersonation);
    context.impersonation = nullptr;
    context.impersonationLevel = 0;
    if (token != nullptr)
        DereferenceToken(token);
}

} // namespace nt

void SeImpersonateClient(PSECURITY_CLIENT_CONTEXT ClientContext, KTHREAD* ServerThread) {
    if (ServerThread != nullptr && ServerThread != KeGetCurrentThread()) {
        Violation("SeImpersonateClient for a thread other than the calling one");
        return;
    }
    TokenObject* token = AsToken(ClientContext->ClientToken);
    if (token == nullptr) {
        Violation("SeImpersonateClient with a context that holds no live token");
        return;
    }
    // The new reference is taken before the old one is dropped: when both are the same token, its
    // count cannot pass through zero in between. The thread's reference is separate from the
    // context's, so the context may be deleted while impersonation goes on.
    ReferenceToken(token);
    ThreadContext& context = CurrentThreadContext();
    DropImpersonation(context);
    context.impersonation = token;
    context.impersonationLevel = ClientContext->SecurityQos.ImpersonationLevel;
}

void PsRevertToSelf() {
    DropImpersonation(CurrentThreadContext());
}
