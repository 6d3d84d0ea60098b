#include "fs_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nt {
namespace {

bool SetThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid report the previous value, never an error; asking again with an
// impossible value reads the current one back.
bool SetThreadFsUid(uid_t uid) {
    syscall(SYS_setfsuid, uid);
    return uid_t(syscall(SYS_setfsuid, uid_t(-1))) == uid;
}

bool SetThreadFsGid(gid_t gid) {
    syscall(SYS_setfsgid, gid);
    return gid_t(syscall(SYS_setfsgid, gid_t(-1))) == gid;
}

} // namespace

FsIdentityScope::FsIdentityScope(const AccessToken* token) {
    if (token == nullptr)
        return;
    const uid_t hostUid = geteuid();
    if (token->uid == hostUid && token->gid == getegid())
        return; // the host's own user: nothing to switch
    // Root may switch, and so may a host of its own user that holds CAP_SETUID and
    // CAP_SETGID (a service started with just those); without them the calls below leave the
    // identity as it is, which the read-back sees, and the open is refused.
    savedUid_ = hostUid;
    savedGid_ = getegid();
    const int count = getgroups(0, nullptr);
    savedGroups_.resize(count > 0 ? size_t(count) : 0);
    if (count > 0 && getgroups(count, savedGroups_.data()) != count) {
        status_ = STATUS_ACCESS_DENIED;
        return;
    }
    switched_ = true;
    const std::vector<gid_t> groups(token->groups.begin(), token->groups.end());
    // Groups and group first: dropping the user id first would also drop the right to switch.
    if (!SetThreadGroups(groups) || !SetThreadFsGid(token->gid) || !SetThreadFsUid(token->uid))
        status_ = STATUS_ACCESS_DENIED;
}

FsIdentityScope::~FsIdentityScope() {
    if (!switched_)
        return;
    SetThreadFsUid(savedUid_);
    SetThreadFsGid(savedGid_);
    SetThreadGroups(savedGroups_);
}

} // namespace nt
