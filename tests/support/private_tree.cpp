/*
 * Walks a folder tree and lists each entry whose mode or owner differs from the private one, going
 * on past those it cannot inspect.
 */
#include "private_tree.h"

#include <sys/stat.h>

#include <cstdio>

namespace kilnar_test {

std::string NotPrivate(const std::filesystem::path& root, uid_t user, gid_t group) {
    std::string found;
    auto check = [&](const std::filesystem::path& path) {
        struct stat info {};
        // lstat judges a symbolic link itself, not its target.
        if (::lstat(path.c_str(), &info) != 0) {
            found += path.string() + " cannot be looked at\n";
            return;
        }
        const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
        // The mask keeps the setuid, setgid and sticky bits, so a folder with mode 01700 is
        // listed.
        if ((info.st_mode & 07777) == wanted && info.st_uid == user && info.st_gid == group)
            return;
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", unsigned(info.st_mode & 07777));
        found += path.string() + " " + mode + " " + std::to_string(info.st_uid) + ":" +
                 std::to_string(info.st_gid) + "\n";
    };
    check(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        check(entry.path());
    return found;
}

} // namespace kilnar_test
