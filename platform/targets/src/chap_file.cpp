// CHAP credentials for an iSCSI session, from a file only its owner may read.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "targets/iscsi_target.h"

namespace targets {
namespace {

// Carriage returns go too, so a file with CRLF line ends reads the same; text of nothing but
// blanks comes back empty.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

// Use `user` and `secret` only after true: they are cleared once the file opens, and a failure
// further on can leave one of them filled. When a key appears twice, the later line wins.
bool ReadChapFile(const std::string& path, std::string& user, std::string& secret,
                  std::string& error) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        error = "cannot read the CHAP file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Any group or other permission bit refuses the file, so 0640 fails and 0600 or 0400 passes.
    if ((file.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the CHAP file " + path + " may be read by others than its owner (chmod 600 it)";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the CHAP file " + path;
        return false;
    }
    user.clear();
    secret.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // Splitting at the first `=` lets a value contain more of them: `secret = a=b` yields
        // `a=b`. A line without `=` is refused, even a bare `user`.
        const size_t equals = text.find('=');
        const std::string key = equals == std::string::npos ? text : Trim(text.substr(0, equals));
        if (equals != std::string::npos && key == "user") {
            user = Trim(text.substr(equals + 1));
        } else if (equals != std::string::npos && key == "secret") {
            secret = Trim(text.substr(equals + 1));
        } else {
            // The line is not repeated: it may hold the secret.
            error = "the CHAP file " + path + " has an unknown line " + std::to_string(number) +
                    " (expected user = NAME and secret = SECRET)";
            return false;
        }
    }
    // Catches an absent key as well as an empty value such as `user =`, which the loop accepts.
    if (user.empty() || secret.empty()) {
        error = "the CHAP file " + path + " needs both user = NAME and secret = SECRET";
        return false;
    }
    return true;
}

} // namespace targets
