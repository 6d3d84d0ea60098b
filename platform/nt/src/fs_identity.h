// The file-system identity of the calling thread, switched to a token's for the length of a
// scope: fsuid, fsgid and supplementary groups, all per thread on Linux when set with the raw
// system calls (the C library's wrappers change every thread of the process).
#pragma once

#include <sys/types.h>

#include <vector>

#include "nt/status.h"
#include "nt/system.h"

namespace nt {

class FsIdentityScope {
public:
    // A null token (the system) keeps the host's identity. A token of another user needs a
    // host that may switch (root, or a user with CAP_SETUID and CAP_SETGID); otherwise
    // status() is STATUS_ACCESS_DENIED and nothing is opened with the host's own rights.
    explicit FsIdentityScope(const AccessToken* token);
    ~FsIdentityScope();
    FsIdentityScope(const FsIdentityScope&) = delete;
    FsIdentityScope& operator=(const FsIdentityScope&) = delete;

    [[nodiscard]] NTSTATUS status() const { return status_; }

private:
    NTSTATUS status_ = STATUS_SUCCESS;
    bool switched_ = false;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

} // namespace nt
