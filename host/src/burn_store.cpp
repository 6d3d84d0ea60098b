/*
 * Stores each burn record as a JSON file named after its id and reads them back into a map.
 * write() goes through a temporary file, a sync, a rename and a sync of the folder, in that order.
 * load() takes only names that IdOfFile() can turn back into an id, which also keeps leftover
 * temporary files out. The store holds no state but the folder's path and takes no lock of its
 * own.
 */
#include "burn_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kilnar_host/host.h"
#include "rootfiles/rootfiles.h"

namespace kilnar_host::detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "burn-";
constexpr const char* kSuffix = ".json";

// The id in a record's file name, or 0 for another file.
uint64_t IdOfFile(const std::string& name) {
    const size_t prefix = std::strlen(kPrefix);
    const size_t suffix = std::strlen(kSuffix);
    // Needs at least one character between prefix and suffix, so "burn-.json" gives 0.
    // "burn-00000007.json.tmp" fails on the suffix.
    if (name.size() <= prefix + suffix || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0)
        return 0;
    uint64_t id = 0;
    for (size_t i = prefix; i < name.size() - suffix; ++i) {
        if (name[i] < '0' || name[i] > '9' || id > UINT64_MAX / 10)
            return 0;
        id = id * 10 + uint64_t(name[i] - '0');
    }
    return id;
}

// A write may take only part of the text, so the loop goes on from where it stopped. An
// interrupted call is repeated; a call that writes nothing counts as failed, which keeps the loop
// from spinning.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

BurnStore::BurnStore(fs::path folder) : folder_(std::move(folder)) {
    if (const auto error = rootfiles::MakeFolder(folder_))
        throw HostError("cannot make " + folder_.string() + " private: " + error.message());
}

fs::path BurnStore::pathOf(uint64_t id) const {
    // Eight digits are the least, not the most: 7 becomes burn-00000007.json, and longer ids
    // simply make longer names.
    return folder_ / fmt::format("{}{:08}{}", kPrefix, id, kSuffix);
}

std::map<uint64_t, nlohmann::json> BurnStore::load() const {
    std::map<uint64_t, nlohmann::json> records;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        const uint64_t id = IdOfFile(entry.path().filename().string());
        // file_size returns the largest value on an error, so a file whose size cannot be read is
        // skipped as too large.
        if (id == 0 || !entry.is_regular_file(error) || entry.file_size(error) > kMaxDocumentBytes)
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // Parses without exceptions: a damaged document comes back discarded and is left out, and
        // the others still load.
        auto record = nlohmann::json::parse(text.str(), nullptr, false);
        if (!record.is_discarded() && record.is_object())
            records.emplace(id, std::move(record));
    }
    return records;
}

bool BurnStore::write(uint64_t id, const nlohmann::json& record, std::string& why) const {
    const std::string text =
        record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The same limit as in load(), so a document that passes here is not skipped for its size
    // later.
    if (text.size() > kMaxDocumentBytes) {
        why = fmt::format("burn record {} would take {} bytes, more than {}", id, text.size(),
                          kMaxDocumentBytes);
        return false;
    }
    const fs::path path = pathOf(id);
    const fs::path temporary = path.string() + ".tmp";
    const int fd = rootfiles::OpenFile(temporary, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        why = "cannot write " + temporary.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    // Saved before close(), which may change errno; a failed rename reports its own errno instead.
    const int error = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path.string() + ": " + std::strerror(written ? errno : error);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    // The new name is part of the folder's data, so the folder needs its own sync for the rename
    // to outlast a crash. The new document already stands under its name if this fails.
    if (!SyncFolder(folder_)) {
        why = "cannot sync " + folder_.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void BurnStore::remove(uint64_t id) const {
    std::error_code ignored;
    fs::remove(pathOf(id), ignored);
}

} // namespace kilnar_host::detail
