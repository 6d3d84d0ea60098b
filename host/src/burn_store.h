// Where kilnard keeps its burn records: one JSON document per job in a folder of the root only
// the host's user may enter (clients read them through kilnard, which checks who asks). Each
// document is written whole to a temporary file, synced and renamed over the old one, so a
// crash leaves the old document or the new one, never half of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kilnar_host::detail {

class BurnStore {
public:
    // A document larger than this is not written (a client's names are bounded well below).
    static constexpr size_t kMaxDocumentBytes = 64 * 1024;

    // Makes the folder when it is missing and the root owner's alone (rootfiles); throws
    // HostError.
    explicit BurnStore(std::filesystem::path folder);

    // Every readable document, by id. Files that are not records are left alone.
    [[nodiscard]] std::map<uint64_t, nlohmann::json> load() const;
    // Writes a record; false (with the reason in `why`) when it could not.
    [[nodiscard]] bool write(uint64_t id, const nlohmann::json& record, std::string& why) const;
    void remove(uint64_t id) const;
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

private:
    [[nodiscard]] std::filesystem::path pathOf(uint64_t id) const;
    std::filesystem::path folder_;
};

} // namespace kilnar_host::detail
