// Token objects: the identities that captured client contexts and impersonating threads refer
// to. Internal to platform/nt.
//
// A token object lives in pool memory of tag "SeTk", so the pool's accounts show a token that
// is never released as a leak and the fault plan can refuse a new one. It is counted by
// references and immutable apart from the count.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "nt/se.h"
#include "system_impl.h"

namespace nt {

struct TokenObject {
    TokenObject(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL impersonationLevel,
                std::shared_ptr<const AccessToken> who)
        : tokenType(type), level(impersonationLevel), identity(std::move(who)) {}

    TOKEN_TYPE tokenType;
    SECURITY_IMPERSONATION_LEVEL level;          // of an impersonation token
    std::shared_ptr<const AccessToken> identity; // null: the system
    std::atomic<LONG_PTR> references{1};
};

// A new token with one reference, or null when the pool refuses it.
TokenObject* CreateToken(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
                         std::shared_ptr<const AccessToken> identity);
// The token object at `object`, or null when no token object lives there. Asks the pool's
// accounts; never reads memory at an address that is not a token.
TokenObject* AsToken(PVOID object);
// Return the new count; the last dereference frees the token.
LONG_PTR ReferenceToken(TokenObject* token);
LONG_PTR DereferenceToken(TokenObject* token);

// Ends the thread's impersonation, if any (PsRevertToSelf, and a system thread that ends).
void DropImpersonation(ThreadContext& context);

} // namespace nt
