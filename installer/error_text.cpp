/*
 * Formats error codes and reasons as pieces of log lines, giving an empty string where there is
 * nothing to say.
 */
#include "error_text.h"

#include "win32/winbase.h"

namespace installer {

std::string ErrorText(DWORD error) {
    char text[512] = {};
    // Inserts are ignored because no arguments are passed to fill them.
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr) == 0)
        return std::string();
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

std::string ReasonSuffix(const std::string& reason) {
    return reason.empty() ? std::string() : " (" + reason + ")";
}

} // namespace installer
