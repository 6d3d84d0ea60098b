// Token objects in pool memory, counted by references.
#include <memory>
#include <utility>

#include "nt/ex.h"
#include "pool_state.h"
#include "se_token_object.h"

namespace nt {

TokenObject* CreateToken(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
                         std::shared_ptr<const AccessToken> identity) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(TokenObject), kTokenTag);
    if (memory == nullptr)
        return nullptr;
    auto* token = static_cast<TokenObject*>(memory);
    // The pool hands out raw memory, so the object is constructed in place; its count starts at
    // one, owned by the caller.
    std::construct_at(token, type, level, std::move(identity));
    return token;
}

TokenObject* AsToken(PVOID object) {
    // An address where no block begins yields an empty optional, which compares unequal to the
    // tag, so one test covers both cases.
    if (object == nullptr || PoolBlockTag(object) != kTokenTag)
        return nullptr;
    return static_cast<TokenObject*>(object);
}

LONG_PTR ReferenceToken(TokenObject* token) {
    return token->references.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG_PTR DereferenceToken(TokenObject* token) {
    const LONG_PTR left = token->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0) {
        Violation("token object dereferenced more often than it was referenced");
        return 0;
    }
    if (left == 0) {
        // The destructor must run before the memory goes back, because it releases the shared
        // identity.
        std::destroy_at(token);
        ExFreePoolWithTag(token, kTokenTag);
    }
    return left;
}

} // namespace nt
