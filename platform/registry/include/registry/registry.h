// The registry: a tree of keys with typed values, kept in one SQLite database in the system
// root so that the host and user-mode programs (the installer) share it, each in its own
// process. Key and value names compare without regard to ASCII case and keep the case they
// were created with. Every change is one transaction: atomic, durable when it returns, and
// safe against other processes changing the registry at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace registry {

// Value types, numbered as the registry numbers them.
enum class ValueType : uint32_t {
    NoType = 0,
    String = 1,       // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ
    Binary = 3,       // REG_BINARY
    Dword = 4,        // REG_DWORD, little-endian
    MultiString = 7,  // REG_MULTI_SZ
    Qword = 11,       // REG_QWORD, little-endian
};

enum class Error {
    Ok,
    NotFound,    // no such key or value
    KeyDeleted,  // the key was deleted after it was opened
    InvalidName, // empty path component, a name too long
    ReadOnly,    // the database file cannot be written by this process
    Busy,        // another process held the database longer than the busy timeout
    Corrupt,     // the file is not a registry database
    Io,          // the database could not be read or written
};
[[nodiscard]] const char* ErrorName(Error error);

// A key as the database knows it. Ids are never reused, so a stale id is a deleted key.
using KeyId = int64_t;

enum class Hive { LocalMachine, Users };
[[nodiscard]] const char* HiveName(Hive hive); // "HKEY_LOCAL_MACHINE"

struct Value {
    std::string name; // empty: the key's default value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// A key with everything beneath it, read in one transaction.
struct KeyTree {
    std::string path;             // full path, hive first, as stored: HKEY_LOCAL_MACHINE\SYSTEM\...
    std::vector<Value> values;    // sorted by name, without regard to case
    std::vector<KeyTree> subkeys; // sorted by name, without regard to case
};

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

class Registry {
public:
    // How long a change waits for another process's transaction before giving up with Busy.
    static constexpr int kBusyTimeoutMs = 10000;

    // Opens the registry database, creating the file and its hives when missing.
    [[nodiscard]] static Error open(const std::filesystem::path& file,
                                    std::unique_ptr<Registry>& registry);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    [[nodiscard]] KeyId hive(Hive hive) const;
    // A full path: "HKEY_LOCAL_MACHINE\SYSTEM\...", "HKLM\SYSTEM\..." or the kernel's
    // "\Registry\Machine\SYSTEM\..." (HKEY_USERS, HKU and \Registry\User likewise).
    [[nodiscard]] Error openPath(std::string_view fullPath, KeyId& key);

    // `path` is beneath `parent`, components separated by '\'; an empty path is the parent.
    [[nodiscard]] Error openKey(KeyId parent, std::string_view path, KeyId& key);
    // Creates every missing key on the path in one transaction.
    [[nodiscard]] Error createKey(KeyId parent, std::string_view path, KeyId& key, bool& created);
    // Stores the bytes exactly as given, whatever the type says.
    [[nodiscard]] Error setValue(KeyId key, std::string_view name, uint32_t type,
                                 std::span<const uint8_t> data);
    [[nodiscard]] Error queryValue(KeyId key, std::string_view name, Value& value);
    [[nodiscard]] Error deleteValue(KeyId key, std::string_view name);
    // Deletes the key, its values and every key beneath it. Hives cannot be deleted.
    [[nodiscard]] Error deleteTree(KeyId key);
    [[nodiscard]] Error subkeyNames(KeyId key, std::vector<std::string>& names);
    [[nodiscard]] Error values(KeyId key, std::vector<Value>& values);
    [[nodiscard]] Error fullPath(KeyId key, std::string& path);
    [[nodiscard]] Error snapshot(KeyId key, KeyTree& tree);

    // Only open() makes one; the token keeps the constructor out of other hands.
    class OpenToken {
        friend class Registry;
        OpenToken() = default;
    };
    Registry(OpenToken, sqlite3* db);

private:
    class Transaction;
    Error lookUp(KeyId parent, std::string_view name, KeyId& child);
    Error keyExists(KeyId key);
    Error pathOf(KeyId key, std::string& path);
    Error readValues(KeyId key, std::vector<Value>& values);
    Error readTree(KeyId key, KeyTree& tree);

    // Guards db_ and the statements run on it: a transaction spans several statements, which
    // must not interleave with another thread's.
    std::mutex mutex_;
    sqlite3* db_;             // owned; closed by the destructor
    KeyId hives_[2] = {0, 0}; // set by open() before the registry is handed out
};

// Little helpers for the value layouts.
[[nodiscard]] std::vector<uint8_t> DwordData(uint32_t value);
[[nodiscard]] std::vector<uint8_t> StringData(std::string_view text); // with its zero
[[nodiscard]] std::vector<uint8_t> MultiStringData(const std::vector<std::string>& strings);
// The text of a REG_SZ or REG_EXPAND_SZ value, up to its first zero.
[[nodiscard]] std::string StringOf(const Value& value);
[[nodiscard]] std::vector<std::string> MultiStringOf(const Value& value);
// The number of a REG_DWORD value; false when the value is not four bytes of REG_DWORD.
[[nodiscard]] bool DwordOf(const Value& value, uint32_t& number);

} // namespace registry
