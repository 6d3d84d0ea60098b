// File object names: \??\X:\dir\file and \DosDevices\X:\dir\file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nt/status.h"

namespace nt {

struct FileName {
    char letter = 0;                     // upper case
    std::vector<std::string> components; // at least one; none empty, "." or ".."
    std::string relativePath() const;    // the components joined with '/'
};

// STATUS_OBJECT_NAME_INVALID for a name of another form, an empty, "." or ".." component, a
// '/' or a NUL; STATUS_OBJECT_PATH_NOT_FOUND for a drive letter that is not A-Z.
NTSTATUS ParseFileObjectName(std::string_view name, FileName& parsed);

bool EqualIgnoringCase(std::string_view a, std::string_view b); // ASCII letters only

} // namespace nt
