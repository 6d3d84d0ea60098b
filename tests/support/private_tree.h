// What in a system root is not its owner's alone, for the tests of who may read it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kilnar_test {

// One line for each file or folder in `root` (the root itself too) whose mode is not 0600
// (0700 for a folder) or whose user and group are not `user` and `group`: "path mode uid:gid".
// Empty when everything is private.
[[nodiscard]] std::string NotPrivate(const std::filesystem::path& root, uid_t user, gid_t group);

} // namespace kilnar_test
