#include "test_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "child_process.h"

namespace kilnar_test {
namespace {

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

// useradd and userdel fail while another of them holds the password files' lock, which tests
// running side by side (and on other checkouts) often do: try again for a while.
bool RunUserCommand(const std::string& command) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (std::system(command.c_str()) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TestUser::TestUser(const std::string& role, const std::vector<std::string>& groups)
    : name_("kilnart" + std::to_string(getpid()) + role) {
    std::string command = "useradd -M -U -s /usr/sbin/nologin ";
    if (!groups.empty())
        command += "-G " + Joined(groups) + " ";
    if (!RunUserCommand(command + name_ + " 2>/dev/null"))
        return;
    added_ = true;
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr)
        return;
    made_ = true;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    groups_.push_back(gid_);
    for (const auto& group : groups)
        if (const struct group* found = getgrnam(group.c_str()))
            groups_.push_back(found->gr_gid);
}

TestUser::~TestUser() {
    if (added_)
        (void)RunUserCommand("userdel " + name_ + " 2>/dev/null");
}

int TestUser::run(const std::function<int()>& body) const {
    return ExitCode(Fork([&] {
        if (setgroups(groups_.size(), groups_.data()) != 0 || setgid(gid_) != 0 ||
            setuid(uid_) != 0)
            return 120;
        return body();
    }));
}

std::vector<std::string> TestUser::command(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& options) const {
    std::string groups;
    for (const gid_t group : groups_)
        groups += (groups.empty() ? "" : ",") + std::to_string(group);
    std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), "--groups=" + groups};
    line.insert(line.end(), options.begin(), options.end());
    line.push_back("--");
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

} // namespace kilnar_test
