// Service names and hardware IDs compare without regard to ASCII case; maps keep them lowered.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace kilnar_host {

[[nodiscard]] inline std::string LowerName(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

} // namespace kilnar_host
