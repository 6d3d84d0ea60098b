// What the host needs from an INF: which hardware IDs its models lines name and which service
// each model's install section adds (the function driver the device binds to).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnar_host {

struct InfModel {
    std::string hardwareId;     // or a compatible ID the models line lists after it
    std::string installSection; // as the models line names it
    std::string service;        // the AddService of <install>.Services; "" when it adds none
};

// The models of INF text: every line of each models section the [Manufacturer] section names,
// in order, with %token% strings taken from [Strings]. Section and key names compare without
// regard to ASCII case; ';' starts a comment outside quotes.
[[nodiscard]] std::vector<InfModel> ParseInfModels(std::string_view text);

// The same for a file; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::vector<InfModel>> ReadInfModels(const std::filesystem::path& file);

// Hardware IDs compare without regard to ASCII case.
[[nodiscard]] bool SameId(std::string_view a, std::string_view b);

} // namespace kilnar_host
