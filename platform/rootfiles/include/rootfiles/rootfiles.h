// The files and folders of a system root belong to the root's owner alone: mode 0600 and
// 0700, the owner's user and group, whoever makes them and whatever the umask. kilnard may run
// as its own user or as root, and InstKilnar is run by root on a root that kilnard's user
// owns, so a file or folder takes the user and group of the folder it is made in; a process
// that may not give files away keeps them as its own, and so as the root owner's when it runs
// as that owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace rootfiles {

inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kFolderMode = 0700;

// The root itself: made when missing (the process's own), else kept with its user; it gets
// that user's own group and mode 0700. A folder others share (sticky or world-writable, or
// the file system's root) is refused with permission_denied and left as it is.
[[nodiscard]] std::error_code MakeRoot(const std::filesystem::path& root);

// A folder in a root, with the missing folders between it and the nearest existing one; each
// made, and the folder itself when it existed, takes its parent's user and group, mode 0700.
[[nodiscard]] std::error_code MakeFolder(const std::filesystem::path& folder);

// Opens `file` with `flags` (O_CREAT and O_CLOEXEC added) as the folder's files are: made 0600
// with the folder's user and group, and one that existed made so too. A symbolic link at the
// name is not followed. Returns the descriptor, or -1 with errno set.
[[nodiscard]] int OpenFile(const std::filesystem::path& file, int flags);

// Gives an open file or folder the mode of its kind and the user and group of `folder`, where
// it lies (or is about to be moved to).
[[nodiscard]] std::error_code MakePrivate(int fd, const std::filesystem::path& folder);

// Makes a folder of a root and everything in it private as above: what a root made before
// held (files 0640 and folders 0750 of the socket's group) becomes the owner's alone. Symbolic
// links and special files are left as they are; what the process may not change is passed
// over. Only for the folders a program keeps its own files in, never for a root as a whole,
// which may hold what is not its own (a misconfigured root may be any folder at all).
[[nodiscard]] std::error_code MakeTreePrivate(const std::filesystem::path& folder);

} // namespace rootfiles
