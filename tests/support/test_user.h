// A user made with useradd for a test and removed after it, as a person on the machine is:
// a group of its own, and any further groups the test names. Making one needs root; made()
// says whether it was.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kilnar_test {

class TestUser {
public:
    // `role` tells two users of one test apart; `groups` are existing groups it joins.
    explicit TestUser(const std::string& role = "", const std::vector<std::string>& groups = {});
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    [[nodiscard]] bool made() const { return made_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] uid_t uid() const { return uid_; }
    [[nodiscard]] gid_t gid() const { return gid_; }

    // Runs `body` in a child process that is this user (its ids and groups, nothing of
    // root's); the child's exit code as ExitCode gives it.
    [[nodiscard]] int run(const std::function<int()>& body) const;
    // `argv` run as this user, as the user's own shell would run it (through setpriv, with
    // `options` of its own, such as the capabilities a service keeps).
    [[nodiscard]] std::vector<std::string>
    command(const std::vector<std::string>& argv,
            const std::vector<std::string>& options = {}) const;

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_; // its own and the ones it joined
    bool added_ = false;        // useradd made it: userdel takes it away
    bool made_ = false;         // and its ids are known
};

} // namespace kilnar_test
