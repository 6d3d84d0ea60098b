/*
 * Decides line by line, from the text alone, which device a trace line belongs to, and lets it
 * through only if the token may open that device. Answers are kept in `mayOpen_` for the filter's
 * lifetime.
 */
#include "trace_visibility.h"

#include <cctype>
#include <string>

namespace kilnar_host::detail {

bool TraceVisibility::visible(std::string_view line) {
    if (administrator_)
        return true;
    constexpr std::string_view kPrefix = "Kilnar[";
    if (!line.starts_with(kPrefix))
        return false;
    const size_t close = line.find("]: ", kPrefix.size());
    // One to nine characters may stand between the brackets: "Kilnar[12]: " has `close` 9 and a
    // prefix of 7, so the number has 2.
    if (close == std::string_view::npos || close == kPrefix.size() || close - kPrefix.size() > 9)
        return false;
    const std::string_view number = line.substr(kPrefix.size(), close - kPrefix.size());
    for (const char c : number)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    if (line.find("\\??\\") != std::string_view::npos ||
        line.find("\\DosDevices\\") != std::string_view::npos)
        return false;
    auto known = mayOpen_.find(number);
    if (known == mayOpen_.end()) {
        const bool allowed =
            nt::System::current().mayOpen("\\Device\\VeVaveru" + std::string(number), token_);
        known = mayOpen_.emplace(std::string(number), allowed).first;
    }
    return known->second;
}

} // namespace kilnar_host::detail
