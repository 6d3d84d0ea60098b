#include "program_directory.h"

#include "win32/winbase.h"

namespace installer {

std::string ProgramDirectory() {
    char buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path cut short at the buffer's end would name some other folder.
    if (length == 0 || length >= MAX_PATH)
        return std::string();
    std::string path(buffer, length);
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace installer
