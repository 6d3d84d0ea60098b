// Access tokens: the identity a thread acts for.
#include <algorithm>
#include <utility>

#include "nt/system.h"
#include "se_token_object.h"
#include "system_impl.h"

namespace nt {

bool AccessToken::inGroup(uint32_t group) const {
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::shared_ptr<const AccessToken> CurrentToken() {
    const ThreadContext& context = CurrentThreadContext();
    // An impersonating thread acts for its client; its own token stays underneath.
    if (context.impersonation != nullptr)
        return static_cast<const TokenObject*>(context.impersonation)->identity;
    return context.token;
}

TokenScope::TokenScope(std::shared_ptr<const AccessToken> token)
    : previous_(std::exchange(CurrentThreadContext().token, std::move(token))) {}

TokenScope::~TokenScope() {
    CurrentThreadContext().token = std::move(previous_);
}

} // namespace nt
