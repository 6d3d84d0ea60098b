// The registry store on SQLite. The database runs in write-ahead-log mode with full syncs, so
// a committed change survives a crash and readers never block the writer; every change
// begins its transaction with BEGIN IMMEDIATE, so two processes that change the registry at
// once queue on the database lock (up to the busy timeout) instead of failing half-way.
#include "registry/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "names.h"
#include "rootfiles/rootfiles.h"
#include "sqlite_statement.h"

namespace registry {

using detail::EqualNoCase;
using detail::Statement;

namespace {

// Only the low byte counts: SQLite puts the primary code there and the extended detail above it,
// so 517 (5 with a detail of 2) is still SQLITE_BUSY. SQLITE_ROW and SQLITE_DONE both give Ok, so
// a caller for whom "no row" is a failure must test for SQLITE_DONE before it calls this.
Error FromSqlite(int code) {
    switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return Error::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error::Busy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return Error::ReadOnly;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Error::Corrupt;
    default:
        return Error::Io;
    }
}

// Runs on every writable open, so each statement must do nothing when its work is already done.
// Hives are the rows with parent 0, an id AUTOINCREMENT does not hand out, and pathOf stops its
// climb there. NOCASE on the name columns gives lookups, uniqueness and ordering their
// indifference to ASCII case. No foreign key ties vals to keys, so setValue checks the key itself
// and deleteTree removes the values itself.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS vals(
    key INTEGER NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(key, name));
INSERT OR IGNORE INTO keys(parent, name) VALUES(0, 'HKEY_LOCAL_MACHINE'), (0, 'HKEY_USERS');
)";

// Splits "A\B\C" into its components; false on an empty component or an over-long name.
bool SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    // No components and success: openKey and createKey then end up at the parent itself.
    if (path.empty())
        return true;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        const auto part = path.substr(start, end == std::string_view::npos ? end : end - start);
        // Catches a leading, trailing or doubled separator. "A\" gives "A", then start equals the
        // size, the rest is empty and the whole path is refused.
        if (part.empty() || part.size() > kMaxKeyNameLength)
            return false;
        // The parts are views into the caller's path, which must outlive them.
        parts.push_back(part);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

const char* ErrorName(Error error) {
    switch (error) {
    case Error::Ok:
        return "ok";
    case Error::NotFound:
        return "not found";
    case Error::KeyDeleted:
        return "key deleted";
    case Error::InvalidName:
        return "invalid name";
    case Error::ReadOnly:
        return "read-only";
    case Error::Busy:
        return "busy";
    case Error::Corrupt:
        return "corrupt";
    case Error::Io:
        return "i/o error";
    }
    return "unknown";
}

// These names must match the rows kSchema inserts, because open() finds the hive ids by them and
// reports Corrupt when one is absent.
const char* HiveName(Hive hive) {
    return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS";
}

// One transaction on the connection; rolled back unless committed. The caller holds mutex_.
class Registry::Transaction {
public:
    // A Read transaction makes its statements see one state of the database, so a key found by
    // keyExists cannot vanish before the next statement. A Write transaction holds the write lock
    // from its start, so what it looks up still holds when it inserts.
    enum class Kind { Read, Write };
    Transaction(sqlite3* db, Kind kind) : db_(db) {
        status_ = sqlite3_exec(db, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr,
                               nullptr, nullptr);
        open_ = status_ == SQLITE_OK;
    }
    // A failed BEGIN leaves nothing to roll back. The methods take the mutex before they build the
    // transaction, so this runs while the mutex is still held, and every early return undoes its
    // changes here.
    ~Transaction() {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // To be checked before any statement runs: without an open transaction SQLite would commit
    // each statement by itself.
    [[nodiscard]] Error beginError() const { return FromSqlite(status_); }
    [[nodiscard]] Error commit() {
        const int status = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        // A COMMIT that fails, with Busy for example, can leave the transaction open, so open_
        // stays set and the destructor rolls it back.
        if (status == SQLITE_OK)
            open_ = false;
        return FromSqlite(status);
    }

private:
    sqlite3* db_;
    int status_;
    bool open_;
};

Error Registry::open(const std::filesystem::path& file, std::unique_ptr<Registry>& registry) {
    // The caller's pointer is filled only by the last step, so it is null after any error.
    registry.reset();
    std::error_code ignored;
    // A failure here is left to show up as the error of opening the database file.
    std::filesystem::create_directories(file.parent_path(), ignored);
    // The database, and the journal files SQLite gives its mode and owner, are the root
    // owner's alone. Should that fail (a file this process may not change), opening says what
    // is wrong.
    if (const int fd = rootfiles::OpenFile(file, O_RDWR); fd >= 0)
        ::close(fd);
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ is what keeps threads
    // apart on it.
    const int status =
        sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before the status is looked at, because SQLite usually returns a handle even when
    // opening fails, and that handle has to be closed too.
    auto opened = std::make_unique<Registry>(OpenToken{}, db); // closes db on every path below
    // A failed open must not come back as Ok with a null registry, so a code that FromSqlite would
    // map to Ok becomes Io.
    if (status != SQLITE_OK)
        return FromSqlite(status) == Error::Ok ? Error::Io : FromSqlite(status);
    // Set before the first statement that needs a lock, so that the schema transaction below
    // already waits its turn.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Switching to WAL takes the database lock without consulting the busy handler when
    // another process is switching at the same moment, so it is retried.
    int walStatus = SQLITE_BUSY;
    // 200 pauses of 50 ms make 10 s, the same as kBusyTimeoutMs, plus whatever time the attempts
    // take themselves. If the last attempt is still busy, the check after the loop returns Busy.
    for (int attempt = 0; attempt < 200 && (walStatus & 0xFF) == SQLITE_BUSY; ++attempt) {
        walStatus = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if ((walStatus & 0xFF) == SQLITE_BUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A read-only file keeps its journal mode; it can still be read.
    if (walStatus != SQLITE_OK && (walStatus & 0xFF) != SQLITE_READONLY)
        return FromSqlite(walStatus);
    // This setting belongs to the connection and is not stored in the file, so every open has to
    // make it again.
    if (const int sync = sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sync != SQLITE_OK)
        return FromSqlite(sync);
    {
        // The block ends the transaction before the hives are read. Tables and hive rows appear
        // together or not at all, so another process never sees a half-made schema.
        Transaction schema(db, Transaction::Kind::Write);
        if (schema.beginError() == Error::Ok) {
            if (const int created = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
                created != SQLITE_OK)
                return FromSqlite(created);
            if (const Error error = schema.commit(); error != Error::Ok)
                return error;
        } else if (schema.beginError() != Error::ReadOnly) {
            // A begin refused as ReadOnly does not end the open; the hive lookup below then
            // decides whether the file can be used.
            return schema.beginError();
        }
    }
    for (Hive hive : {Hive::LocalMachine, Hive::Users}) {
        Statement find(db, "SELECT id FROM keys WHERE parent = 0 AND name = ?");
        find.bind(1, std::string_view(HiveName(hive)));
        const int step = find.step();
        if (step != SQLITE_ROW)
            return step == SQLITE_DONE ? Error::Corrupt : FromSqlite(step);
        // The enumerator is the index: LocalMachine 0, Users 1. Another hive needs a larger hives_
        // and a row in kSchema.
        opened->hives_[static_cast<int>(hive)] = find.integer(0);
    }
    registry = std::move(opened);
    return Error::Ok;
}

Registry::Registry(OpenToken, sqlite3* db) : db_(db) {}

Registry::~Registry() {
    // The v2 call accepts a null handle, which is what db_ holds when SQLite could not allocate
    // one.
    sqlite3_close_v2(db_);
}

KeyId Registry::hive(Hive hive) const {
    // Takes no lock, since hives_ does not change once open() has returned; openPath relies on
    // this when it calls openKey.
    return hives_[static_cast<int>(hive)];
}

// Runs inside the caller's lock and transaction. The parent is taken by value and child is written
// only on a match, so openKey can pass the same variable for both.
Error Registry::lookUp(KeyId parent, std::string_view name, KeyId& child) {
    Statement find(db_, "SELECT id FROM keys WHERE parent = ? AND name = ?");
    find.bind(1, parent);
    find.bind(2, name);
    const int step = find.step();
    if (step == SQLITE_ROW) {
        child = find.integer(0);
        return Error::Ok;
    }
    return step == SQLITE_DONE ? Error::NotFound : FromSqlite(step);
}

// Lets callers tell a stale id (KeyDeleted) from a missing name beneath a live key (NotFound).
Error Registry::keyExists(KeyId key) {
    Statement find(db_, "SELECT 1 FROM keys WHERE id = ?");
    find.bind(1, key);
    const int step = find.step();
    if (step == SQLITE_ROW)
        return Error::Ok;
    return step == SQLITE_DONE ? Error::KeyDeleted : FromSqlite(step);
}

// Takes no lock itself: openKey locks mutex_, which is not recursive.
Error Registry::openPath(std::string_view path, KeyId& key) {
    struct Prefix {
        std::string_view text;
        Hive hive;
    };
    static constexpr Prefix kPrefixes[] = {
        {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
        {"HKLM", Hive::LocalMachine},
        {"\\Registry\\Machine", Hive::LocalMachine},
        {"HKEY_USERS", Hive::Users},
        {"HKU", Hive::Users},
        {"\\Registry\\User", Hive::Users},
    };
    for (const auto& prefix : kPrefixes) {
        if (path.size() < prefix.text.size() ||
            !EqualNoCase(path.substr(0, prefix.text.size()), prefix.text))
            continue;
        std::string_view rest = path.substr(prefix.text.size());
        if (rest.empty())
            return openKey(hive(prefix.hive), "", key);
        // The prefix has to end at a component boundary. "HKLMX\A" begins with "HKLM" but leaves
        // "X\A", so it is passed over and ends as NotFound. "HKLM\SYSTEM" leaves "\SYSTEM" and
        // opens "SYSTEM" beneath the hive; "HKLM\" leaves an empty path, which is the hive itself.
        if (rest.front() != '\\')
            continue;
        return openKey(hive(prefix.hive), rest.substr(1), key);
    }
    return Error::NotFound;
}

Error Registry::openKey(KeyId parent, std::string_view path, KeyId& key) {
    std::vector<std::string_view> parts;
    if (!SplitPath(path, parts))
        return Error::InvalidName;
    // The lock comes before the transaction so that the transaction, destroyed first, rolls back
    // while the connection is still held.
    std::lock_guard lock(mutex_);
    Transaction read(db_, Transaction::Kind::Read);
    if (read.beginError() != Error::Ok)
        return read.beginError();
    // Checked apart from the walk, which would report a deleted parent as NotFound and, for an
    // empty path, would not look at it at all.
    if (const Error error = keyExists(parent); error != Error::Ok)
        return error;
    KeyId current = parent;
    for (const auto part : parts)
        if (const Error error = lookUp(current, part, current); error != Error::Ok)
            return error;
    key = current;
    return Error::Ok;
}

Error Registry::createKey(KeyId parent, std::string_view path, KeyId& key, bool& created) {
    std::vector<std::string_view> parts;
    if (!SplitPath(path, parts))
        return Error::InvalidName;
    std::lock_guard lock(mutex_);
    Transaction write(db_, Transaction::Kind::Write);
    if (write.beginError() != Error::Ok)
        return write.beginError();
    if (const Error error = keyExists(parent); error != Error::Ok)
        return error;
    KeyId current = parent;
    bool madeLast = false;
    for (const auto part : parts) {
        KeyId child = 0;
        const Error found = lookUp(current, part, child);
        // Overwritten for each component, so after the loop it speaks for the last one. With "A"
        // present, "A\B" gives false, then true; an empty path leaves it false.
        madeLast = found == Error::NotFound;
        if (madeLast) {
            Statement insert(db_, "INSERT INTO keys(parent, name) VALUES(?, ?)");
            insert.bind(1, current);
            insert.bind(2, part);
            if (const int step = insert.step(); step != SQLITE_DONE)
                return FromSqlite(step);
            // The last row id is kept per connection, so mutex_ is what stops another thread's
            // insert from replacing it before it is read.
            child = sqlite3_last_insert_rowid(db_);
        } else if (found != Error::Ok) {
            return found;
        }
        current = child;
    }
    // key and created are set only after the commit. If it fails, the keys inserted above are
    // rolled back and the caller holds no id for them.
    if (const Error error = write.commit(); error != Error::Ok)
        return error;
    key = current;
    created = madeLast;
    return Error::Ok;
}

Error Registry::setValue(KeyId key, std::string_view name, uint32_t type,
                         std::span<const uint8_t> data) {
    if (name.size() > kMaxValueNameLength)
        return Error::InvalidName;
    std::lock_guard lock(mutex_);
    Transaction write(db_, Transaction::Kind::Write);
    if (write.beginError() != Error::Ok)
        return write.beginError();
    // Without this check a stale id would gain values that belong to no key.
    if (const Error error = keyExists(key); error != Error::Ok)
        return error;
    // An existing value keeps the capitalisation of its name.
    Statement upsert(db_, "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?) "
                          "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, "
                          "data = excluded.data");
    upsert.bind(1, key);
    upsert.bind(2, name);
    // Widened to 64 bits so that types above 0x7FFFFFFF are stored as positive numbers; the
    // readers cast them back to 32 bits.
    upsert.bind(3, static_cast<int64_t>(type));
    upsert.bind(4, data);
    if (const int step = upsert.step(); step != SQLITE_DONE)
        return FromSqlite(step);
    return write.commit();
}

Error Registry::queryValue(KeyId key, std::string_view name, Value& value) {
    std::lock_guard lock(mutex_);
    Transaction read(db_, Transaction::Kind::Read);
    if (read.beginError() != Error::Ok)
        return read.beginError();
    if (const Error error = keyExists(key); error != Error::Ok)
        return error;
    Statement find(db_, "SELECT name, type, data FROM vals WHERE key = ? AND name = ?");
    find.bind(1, key);
    find.bind(2, name);
    const int step = find.step();
    if (step != SQLITE_ROW)
        return step == SQLITE_DONE ? Error::NotFound : FromSqlite(step);
    // The name comes back as stored, which may differ in case from the one asked for. On any error
    // value is left as it was.
    value.name = find.text(0);
    value.type = static_cast<uint32_t>(find.integer(1));
    value.data = find.blob(2);
    return Error::Ok;
}

Error Registry::deleteValue(KeyId key, std::string_view name) {
    std::lock_guard lock(mutex_);
    Transaction write(db_, Transaction::Kind::Write);
    if (write.beginError() != Error::Ok)
        return write.beginError();
    if (const Error error = keyExists(key); error != Error::Ok)
        return error;
    Statement remove(db_, "DELETE FROM vals WHERE key = ? AND name = ?");
    remove.bind(1, key);
    remove.bind(2, name);
    if (const int step = remove.step(); step != SQLITE_DONE)
        return FromSqlite(step);
    // The DELETE succeeds even when it matches nothing, so the row count tells a missing value
    // from a removed one. Returning here rolls back a transaction that changed nothing.
    if (sqlite3_changes(db_) == 0)
        return Error::NotFound;
    return write.commit();
}

Error Registry::deleteTree(KeyId key) {
    if (key == hives_[0] || key == hives_[1])
        return Error::InvalidName;
    std::lock_guard lock(mutex_);
    Transaction write(db_, Transaction::Kind::Write);
    if (write.beginError() != Error::Ok)
        return write.beginError();
    if (const Error error = keyExists(key); error != Error::Ok)
        return error;
    // Each statement gathers the key and all its descendants by following parent links: key 5 with
    // child 8 and grandchild 9 gives 5, 8 and 9. The values must go first, because the walk needs
    // the key rows. With the keys gone it would yield only 5, and the values of 8 and 9 would stay
    // behind.
    static const char* const kDeletes[] = {
        "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL "
        "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
        "DELETE FROM vals WHERE key IN tree",
        "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL "
        "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
        "DELETE FROM keys WHERE id IN tree",
    };
    for (const char* sql : kDeletes) {
        Statement remove(db_, sql);
        remove.bind(1, key);
        if (const int step = remove.step(); step != SQLITE_DONE)
            return FromSqlite(step);
    }
    return write.commit();
}

Error Registry::subkeyNames(KeyId key, std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    Transaction read(db_, Transaction::Kind::Read);
    if (read.beginError() != Error::Ok)
        return read.beginError();
    if (const Error error = keyExists(key); error != Error::Ok)
        return error;
    Statement list(db_, "SELECT name FROM keys WHERE parent = ? ORDER BY name");
    list.bind(1, key);
    // Cleared only once the key is known to exist. A failure while listing leaves the names read
    // so far.
    names.clear();
    int step;
    while ((step = list.step()) == SQLITE_ROW)
        names.push_back(list.text(0));
    return step == SQLITE_DONE ? Error::Ok : FromSqlite(step);
}

Error Registry::values(KeyId key, std::vector<Value>& result) {
    std::lock_guard lock(mutex_);
    Transaction read(db_, Transaction::Kind::Read);
    if (read.beginError() != Error::Ok)
        return read.beginError();
    if (const Error error = keyExists(key); error != Error::Ok)
        return error;
    // readValues appends, so old contents have to go first.
    result.clear();
    return readValues(key, result);
}

// Appends to values and does not check the key: the caller holds the lock and transaction and has
// made sure that the key exists.
Error Registry::readValues(KeyId key, std::vector<Value>& values) {
    Statement list(db_, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY name");
    list.bind(1, key);
    int step;
    while ((step = list.step()) == SQLITE_ROW)
        values.push_back(Value{list.text(0), static_cast<uint32_t>(list.integer(1)), list.blob(2)});
    return step == SQLITE_DONE ? Error::Ok : FromSqlite(step);
}

// Climbs from the key to its hive, whose parent is 0, gathering names leaf first, then joins them
// in reverse: "Select", "SYSTEM", "HKEY_LOCAL_MACHINE" become HKEY_LOCAL_MACHINE\SYSTEM\Select. An
// id without a row gives KeyDeleted, so fullPath and readTree need no keyExists call.
Error Registry::pathOf(KeyId key, std::string& path) {
    std::vector<std::string> names;
    for (KeyId current = key; current != 0;) {
        Statement find(db_, "SELECT parent, name FROM keys WHERE id = ?");
        find.bind(1, current);
        const int step = find.step();
        if (step != SQLITE_ROW)
            return step == SQLITE_DONE ? Error::KeyDeleted : FromSqlite(step);
        names.push_back(find.text(1));
        current = find.integer(0);
    }
    path.clear();
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        path += (path.empty() ? "" : "\\") + *name;
    return Error::Ok;
}

Error Registry::fullPath(KeyId key, std::string& path) {
    std::lock_guard lock(mutex_);
    Transaction read(db_, Transaction::Kind::Read);
    if (read.beginError() != Error::Ok)
        return read.beginError();
    return pathOf(key, path);
}

// Recurses once per level within the transaction snapshot() opened, so a child listed here is
// still there when it is read.
Error Registry::readTree(KeyId key, KeyTree& tree) {
    if (const Error error = pathOf(key, tree.path); error != Error::Ok)
        return error;
    if (const Error error = readValues(key, tree.values); error != Error::Ok)
        return error;
    // The ids are collected first and the block ends the statement before the recursion, so a deep
    // tree does not keep one query open per level.
    std::vector<KeyId> children;
    {
        Statement list(db_, "SELECT id FROM keys WHERE parent = ? ORDER BY name");
        list.bind(1, key);
        int step;
        while ((step = list.step()) == SQLITE_ROW)
            children.push_back(list.integer(0));
        if (step != SQLITE_DONE)
            return FromSqlite(step);
    }
    for (const KeyId child : children) {
        tree.subkeys.emplace_back();
        // The reference to the new subkey stays valid, because the recursive call grows only that
        // subkey's own vectors.
        if (const Error error = readTree(child, tree.subkeys.back()); error != Error::Ok)
            return error;
    }
    return Error::Ok;
}

Error Registry::snapshot(KeyId key, KeyTree& tree) {
    std::lock_guard lock(mutex_);
    Transaction read(db_, Transaction::Kind::Read);
    if (read.beginError() != Error::Ok)
        return read.beginError();
    // readTree appends to the values and subkeys, so it must start from an empty tree. After an
    // error the tree may be partly filled.
    tree = KeyTree{};
    return readTree(key, tree);
}

// --- Value layouts ----------------------------------------------------------------------------

std::vector<uint8_t> DwordData(uint32_t value) {
    // Lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> StringData(std::string_view text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

// Each string gets its own zero and one more closes the list: "ab", "c" become 61 62 00 63 00 00,
// and an empty list is a single zero. An empty string in the list reads back as its end in
// MultiStringOf.
std::vector<uint8_t> MultiStringData(const std::vector<std::string>& strings) {
    std::vector<uint8_t> data;
    for (const auto& text : strings) {
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(0);
    }
    data.push_back(0);
    return data;
}

std::string StringOf(const Value& value) {
    // Without a zero, find returns the end and the whole data is the text. The type is not
    // checked.
    const auto end = std::find(value.data.begin(), value.data.end(), uint8_t{0});
    return std::string(value.data.begin(), end);
}

std::vector<std::string> MultiStringOf(const Value& value) {
    std::vector<std::string> strings;
    auto start = value.data.begin();
    while (start != value.data.end()) {
        const auto end = std::find(start, value.data.end(), uint8_t{0});
        if (end == start) // the closing empty string
            break;
        strings.emplace_back(start, end);
        // Steps past the zero, unless the data ended without one: 61 00 62 gives "a" and "b", and
        // start at the end stops the loop.
        start = end == value.data.end() ? end : end + 1;
    }
    return strings;
}

bool DwordOf(const Value& value, uint32_t& number) {
    // The size is tested before the bytes are indexed, and number stays untouched on false.
    // FormatValueLine then writes such a value in hex form.
    if (value.type != static_cast<uint32_t>(ValueType::Dword) || value.data.size() != 4)
        return false;
    // The bytes are promoted to int before they are shifted, so the top one is made unsigned
    // first; otherwise 0x80 and above would be shifted into the sign bit. 3c 00 00 00 gives 60.
    number = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
             static_cast<uint32_t>(value.data[3]) << 24;
    return true;
}

} // namespace registry
