// Two processes change the registry at the same moment: every change of each lands, the key
// chain both create exists once, and nothing fails for the other's lock.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "build_locations.h"
#include "registry_fixture.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to hand the children this
// process's environment.
extern char** environ;

namespace kilnar_test {
namespace {

constexpr int kChangesEach = 100;

TEST_F(RegistryFixture, TwoProcessesWritingAtOnceLoseNoChange) {
    registry_.reset(); // the children alone have the file open while they write
    // The pipe is a starting gate through which no byte is sent: its read end becomes each child's
    // standard input, and the child's read returns 0 once no write end is open anywhere.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (const char* tag : {"A", "B"}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
        // Without this a child would inherit a write end of its own, never see end of file and
        // wait for ever.
        posix_spawn_file_actions_addclose(&actions, gate[1]);
        const std::string count = std::to_string(kChangesEach);
        std::vector<std::string> args = {kilnar_build::kRegistryWriter, file_.string(), tag, count};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
        // returns.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]); // both start now
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
    }

    ASSERT_EQ(registry::Registry::open(file_, registry_), registry::Error::Ok);
    registry::KeyId shared = 0, common = 0;
    ASSERT_EQ(reg().openPath("HKLM\\Shared", shared), registry::Error::Ok);
    ASSERT_EQ(reg().openPath("HKLM\\Shared\\Common", common), registry::Error::Ok);
    std::vector<std::string> names;
    ASSERT_EQ(reg().subkeyNames(shared, names), registry::Error::Ok);
    EXPECT_EQ(names, std::vector<std::string>{"Common"});
    ASSERT_EQ(reg().subkeyNames(common, names), registry::Error::Ok);
    // Each child creates the whole chain on every change, so a single Common holding both tags
    // shows that neither child replaced the other's keys.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));

    std::vector<registry::Value> values;
    ASSERT_EQ(reg().values(shared, values), registry::Error::Ok);
    std::set<std::string> seen;
    for (const auto& value : values) {
        // Both children overwrite this one value, so either may have written it last.
        if (value.name == "Last") {
            const std::string last = registry::StringOf(value);
            EXPECT_TRUE(last == "A" || last == "B") << last;
            continue;
        }
        uint32_t number = 0;
        ASSERT_TRUE(registry::DwordOf(value, number)) << value.name;
        // The tag and dash are two characters: "A-17" leaves "17", which must match the stored 17.
        EXPECT_EQ(value.name.substr(2), std::to_string(number)) << value.name;
        seen.insert(value.name);
    }
    // Two writers with 100 changes each must leave 200 distinct names; a lost change makes the set
    // smaller.
    EXPECT_EQ(seen.size(), 2u * kChangesEach);
}

} // namespace
} // namespace kilnar_test
