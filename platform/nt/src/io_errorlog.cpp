// The system event log: error-log entries written by drivers, shown with the texts of the
// writing driver's message table, and kept append-only in a store file.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "event_log_state.h"
#include "io_state.h"
#include "low_resources.h"

using namespace nt;

namespace nt {

// The state travels in a StatePtr, whose deleter is the specialisation below, so the object made
// here is released from its unique_ptr and owned by that pointer alone.
StatePtr<EventLogState> MakeEventLogState() {
    return StatePtr<EventLogState>(std::make_unique<EventLogState>().release());
}

template <>
void StateDeleter<EventLogState>::operator()(EventLogState* state) const {
    // Wrapping the raw pointer destroys the state when the function ends. A null pointer is
    // harmless, because unique_ptr then deletes nothing.
    std::unique_ptr<EventLogState> owned(state);
}

EventLog& EventLogInterface(EventLogState& state) {
    return state;
}

// --- Records ---------------------------------------------------------------------------------

namespace {

// Reads a value out of packet bytes by memcpy, since the offset need not be aligned for T. A field
// that does not fit entirely inside the data reads as zero, so short packets need no separate
// check in the callers.
template <typename T>
T ReadField(const std::vector<uint8_t>& data, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= data.size())
        std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

constexpr size_t kDumpDataOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

} // namespace

NTSTATUS EventRecord::errorCode() const {
    return ReadField<NTSTATUS>(data, offsetof(IO_ERROR_LOG_PACKET, ErrorCode));
}

// DumpDataSize counts bytes and comes from the driver, so it is limited by what the packet really
// holds. A DumpDataSize of 10 gives 2 words, the odd 2 bytes being dropped; with only 4 bytes
// after the header it gives 1.
std::vector<ULONG> EventRecord::dumpData() const {
    size_t words = ReadField<USHORT>(data, offsetof(IO_ERROR_LOG_PACKET, DumpDataSize)) / 4;
    size_t available = data.size() > kDumpDataOffset ? (data.size() - kDumpDataOffset) / 4 : 0;
    std::vector<ULONG> result;
    for (size_t i = 0; i < std::min(words, available); ++i)
        result.push_back(ReadField<ULONG>(data, kDumpDataOffset + i * 4));
    return result;
}

// --- Allocating and writing entries ----------------------------------------------------------

} // namespace nt

// Hands out a zeroed pool block and remembers in `pending` who asked for it. IoWriteErrorLogEntry
// finds the entry again by the block's address. Every failure returns null and leaves nothing
// pending.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    // The size must at least reach the start of DumpData, so that the fixed fields before it lie
    // inside the block.
    if (EntrySize == 0 || EntrySize < kDumpDataOffset || EntrySize > ERROR_LOG_MAXIMUM_SIZE ||
        !IoObject)
        return nullptr;
    // The entry's pool block below is the platform's own: the caller's plan counts this call.
    if (ShouldFailCall(FailableCall::ErrorLogEntry, 0, __builtin_return_address(0)))
        return nullptr;
    EventLogState::PendingEntry entry{EntrySize, IoObject, {}, {}};
    {
        // The names are copied now, under the I/O lock, so the record does not depend on the
        // device or driver object when it is written. The scope ends before the log's lock is
        // taken, so the two locks are not nested here.
        IoState& io = Io();
        std::lock_guard guard(io.lock);
        CSHORT type;
        // Device and driver objects both begin with their type, so it can be read before it is
        // known which of the two this is.
        std::memcpy(&type, IoObject, sizeof(type));
        PDRIVER_OBJECT driver = nullptr;
        if (type == IO_TYPE_DEVICE) {
            auto device = static_cast<PDEVICE_OBJECT>(IoObject);
            auto* state = FindDeviceLocked(io, device);
            if (!state)
                return nullptr;
            entry.device = state->name;
            driver = device->DriverObject;
        } else if (type == IO_TYPE_DRIVER) {
            driver = static_cast<PDRIVER_OBJECT>(IoObject);
        } else {
            return nullptr;
        }
        if (driver) {
            entry.source = ToUtf8(driver->DriverName);
            // "\Driver\disk" becomes "disk". This short form is stored as the record's source and
            // is the key that messageText looks up among the message tables.
            const std::string prefix = "\\Driver\\";
            if (entry.source.starts_with(prefix))
                entry.source.erase(0, prefix.size());
        }
    }
    // The pool applies the fault plan for the tag "IoEl".
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, EntrySize, kErrorLogTag);
    if (!block)
        return nullptr;
    // Fields the driver leaves unset then read as zero: no strings and no dump data.
    std::memset(block, 0, EntrySize);
    EventLogState& log = EventLogData();
    std::lock_guard guard(log.lock);
    log.pending.emplace(block, std::move(entry));
    return block;
}

namespace nt {

namespace {

// Keeps the store's separators out of names: a tab becomes %09 and a line feed %0A. The percent
// sign itself becomes %25, which is what lets Unescape restore the text exactly.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char code[4];
            std::snprintf(code, sizeof(code), "%%%02X", UCHAR(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign; a shorter tail is copied as it
        // stands. Two characters that do not begin a hex number make stoi throw, which
        // ParseStoreLine turns into a rejected line.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One line per record: sequence, time (ns since 1970), source, device, packet bytes in hex.
std::string StoreLine(const EventRecord& record) {
    std::ostringstream line;
    line << record.sequence << '\t'
         << std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch())
                .count()
         << '\t' << Escape(record.source) << '\t' << Escape(record.device) << '\t';
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t byte : record.data)
        line << kHex[byte >> 4] << kHex[byte & 15];
    line << '\n';
    return line.str();
}

// Reads back what StoreLine wrote. On false the record may be partly filled, so the caller must
// drop it.
bool ParseStoreLine(const std::string& line, EventRecord& record) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Empty fields are kept: a record without a device has two tabs in a row and still splits into
    // five fields.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    if (fields.size() != 5 || fields[4].size() % 2 != 0)
        return false;
    try {
        record.sequence = std::stoull(fields[0]);
        record.time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(std::stoll(fields[1]))));
        record.source = Unescape(fields[2]);
        record.device = Unescape(fields[3]);
        record.data.clear();
        for (size_t i = 0; i < fields[4].size(); i += 2)
            record.data.push_back(uint8_t(std::stoi(fields[4].substr(i, 2), nullptr, 16)));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The caller holds log.lock, which keeps the lines in the file in the order of their sequence
// numbers.
void AppendToStoreLocked(EventLogState& log, const EventRecord& record) {
    log.store.write(StoreLine(record));
}

} // namespace

} // namespace nt

// Turns a pending entry into a record, stores it, wakes the waiters and frees the block. The
// driver must not touch the entry afterwards.
void IoWriteErrorLogEntry(PVOID ElEntry) {
    EventLogState& log = EventLogData();
    {
        std::lock_guard guard(log.lock);
        auto it = log.pending.find(ElEntry);
        if (it != log.pending.end()) {
            EventRecord record;
            // The number is taken under the same lock as the append below, so records enter the
            // log in ascending order, which the search in records() relies on.
            record.sequence = log.sequenceOfNext++;
            record.time = std::chrono::system_clock::now();
            record.source = it->second.source;
            record.device = it->second.device;
            auto bytes = static_cast<const uint8_t*>(ElEntry);
            record.data.assign(bytes, bytes + it->second.size);
            // The entry leaves `pending` before its block is freed. Otherwise the pool could hand
            // the same address to a new entry while the old key was still there, and emplace would
            // not replace it.
            log.pending.erase(it);
            AppendToStoreLocked(log, record);
            // Makes room first, so the log holds at most `capacity` records after the push. The
            // record is already in the store by then; only the copy in memory is dropped.
            while (log.log.size() >= log.capacity)
                log.log.pop_front();
            log.log.push_back(std::move(record));
        } else {
            // Marks the failure for the code after the lock, so that Violation is reported without
            // holding it.
            ElEntry = nullptr;
        }
    }
    if (!ElEntry) {
        Violation("error log entry written twice or never allocated");
        return;
    }
    log.appended.notify_all();
    ExFreePool(ElEntry);
}

namespace nt {

// --- The event log interface -------------------------------------------------------------------

std::vector<EventRecord> EventLogState::records() const {
    std::lock_guard guard(lock);
    return {log.begin(), log.end()};
}

std::vector<EventRecord> EventLogState::records(uint64_t from, size_t limit) const {
    std::lock_guard guard(lock);
    // A binary search, valid because the log is ordered by sequence. With records 5 to 9, from 7
    // and limit 2 give 7 and 8; if `from` has already been dropped, the result starts at the
    // oldest record kept.
    const auto first = std::partition_point(
        log.begin(), log.end(), [&](const EventRecord& record) { return record.sequence < from; });
    // The limit is capped before the cast, since a huge size_t would otherwise turn into a
    // negative distance.
    const auto last = first + std::min<ptrdiff_t>(log.end() - first,
                                                  ptrdiff_t(std::min<size_t>(limit, PTRDIFF_MAX)));
    return {first, last};
}

uint64_t EventLogState::nextSequence() const {
    std::lock_guard guard(lock);
    return sequenceOfNext;
}

bool EventLogState::waitFor(uint64_t from, std::chrono::milliseconds timeout,
                            const std::function<bool()>& stop) const {
    std::unique_lock guard(lock);
    // `stop` is called with the log's lock held, so it must not call methods of the log that take
    // it. The result depends only on the sequence: a stop or a timeout gives false unless record
    // `from` has been written.
    appended.wait_for(guard, timeout, [&] { return sequenceOfNext > from || (stop && stop()); });
    return sequenceOfNext > from;
}

void EventLogState::wakeWaiters() const {
    // Taken and let go, so that a waiter between its look at `stop` and its sleep has slept.
    { std::lock_guard guard(lock); }
    appended.notify_all();
}

namespace {

std::string Utf8Of(const std::u16string& text) {
    std::u16string copy = text;
    // UNICODE_STRING counts bytes in a USHORT. The cap of 0xFFFE is even, so a longer text is cut
    // after 32767 whole UTF-16 units.
    UNICODE_STRING view{USHORT(std::min<size_t>(copy.size() * 2, 0xFFFE)),
                        USHORT(std::min<size_t>(copy.size() * 2, 0xFFFE)), copy.data()};
    return ToUtf8(view);
}

// The insertion strings of a packet (NumberOfStrings UTF-16 strings at StringOffset).
std::vector<std::string> InsertionStrings(const std::vector<uint8_t>& data) {
    std::vector<std::string> strings;
    size_t count = ReadField<USHORT>(data, offsetof(IO_ERROR_LOG_PACKET, NumberOfStrings));
    size_t offset = ReadField<USHORT>(data, offsetof(IO_ERROR_LOG_PACKET, StringOffset));
    // Both count and offset come from the driver, so the end of the data bounds them too. A last
    // string without a terminator is kept as far as it goes.
    for (size_t i = 0; i < count && offset + 2 <= data.size(); ++i) {
        std::u16string text;
        for (; offset + 2 <= data.size(); offset += 2) {
            char16_t c = ReadField<char16_t>(data, offset);
            if (c == 0)
                break;
            text.push_back(c);
        }
        offset += 2;
        strings.push_back(Utf8Of(text));
    }
    return strings;
}

} // namespace

// %1 stands for the device, or the source if there is no device, and %2 onwards for the packet's
// strings. "%1: %2 failed" with device "\Device\X" and the string "Read" gives "\Device\X: Read
// failed".
std::string FormatEventMessage(std::u16string_view text, const EventRecord& record) {
    std::string utf8 = Utf8Of(std::u16string(text));
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r'))
        utf8.pop_back();
    std::vector<std::string> inserts = InsertionStrings(record.data);
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '%' && i + 1 < utf8.size() && std::isdigit(UCHAR(utf8[i + 1]))) {
            size_t end = i + 1;
            // All digits that follow are taken, so %12 means the eleventh string and not %1
            // followed by a 2. A number without a string, %0 included, stays in the text as
            // written.
            while (end < utf8.size() && std::isdigit(UCHAR(utf8[end])))
                ++end;
            size_t index = std::stoul(utf8.substr(i + 1, end - i - 1));
            if (index == 1)
                out += record.device.empty() ? record.source : record.device;
            else if (index >= 2 && index - 2 < inserts.size())
                out += inserts[index - 2];
            else
                out += utf8.substr(i, end - i);
            i = end - 1;
        } else {
            out += utf8[i];
        }
    }
    return out;
}

// The record's message from its writing driver's own table ("" when it has none).
std::string EventLogState::messageText(const EventRecord& record) const {
    std::u16string text;
    {
        std::lock_guard guard(lock);
        auto table = messageTables.find(record.source);
        if (table == messageTables.end())
            return "";
        auto message = table->second.find(ULONG(record.errorCode()));
        if (message == table->second.end())
            return "";
        // Copied so that the formatting runs without the lock, when the table may already be
        // replaced.
        text = message->second;
    }
    return FormatEventMessage(text, record);
}

namespace {

// The records a store file holds, in its order; lines that do not parse are skipped.
void LoadStoreFile(const std::string& path, std::vector<EventRecord>& loaded) {
    std::FILE* existing = std::fopen(path.c_str(), "r");
    if (existing == nullptr)
        return;
    std::unique_ptr<std::FILE, EventLogState::FileCloser> closer(existing);
    std::string line;
    // A record counts only once its newline is read, so an unfinished last line is ignored.
    for (int c; (c = std::fgetc(existing)) != EOF;) {
        if (c != '\n') {
            line.push_back(char(c));
            continue;
        }
        EventRecord record;
        if (ParseStoreLine(line, record))
            loaded.push_back(std::move(record));
        line.clear();
    }
}

} // namespace

bool EventLogState::openStore(const std::string& path, uint64_t rotateBytes) {
    std::vector<EventRecord> loaded;
    // The rotated file holds the older records, so it is read first to keep the list in ascending
    // order.
    LoadStoreFile(RotatedLogName(path), loaded);
    LoadStoreFile(path, loaded);

    std::lock_guard guard(lock);
    if (!store.open(path, rotateBytes))
        return false;
    // Numbering goes on after the highest stored number. With 41 the last one stored, two records
    // already in memory become 42 and 43, and the next one written gets 44.
    uint64_t next = 1;
    for (const auto& record : loaded)
        next = std::max(next, record.sequence + 1);
    // Records written before the store was opened follow the stored ones, and are stored too.
    for (auto& record : log) {
        record.sequence = next++;
        AppendToStoreLocked(*this, record);
    }
    // Copies, because the log is itself refilled from this list just below. Only the newest
    // `capacity` records stay in memory.
    loaded.insert(loaded.end(), log.begin(), log.end());
    const size_t kept = std::min(loaded.size(), capacity);
    log.assign(std::make_move_iterator(loaded.end() - ptrdiff_t(kept)),
               std::make_move_iterator(loaded.end()));
    sequenceOfNext = next;
    return true;
}

void EventLogState::setCapacity(size_t records) {
    std::lock_guard guard(lock);
    // At least one, because IoWriteErrorLogEntry drops records while size >= capacity; with zero
    // it would pop from an empty log.
    capacity = std::max<size_t>(records, 1);
    while (log.size() > capacity)
        log.pop_front();
}

bool EventLogState::reopenStore() {
    std::lock_guard guard(lock);
    return !store.path().empty() && store.reopen();
}

void RegisterMessageTable(const std::string& driverName, const MESSAGE_RESOURCE_TABLE* table) {
    // Built before the lock is taken. A repeated id keeps its last text, a null table gives an
    // empty one, and the result replaces whatever the driver had registered before.
    std::map<ULONG, std::u16string> texts;
    for (ULONG i = 0; table && i < table->Count; ++i) {
        const MESSAGE_RESOURCE_ENTRY& entry = table->Entries[i];
        texts[entry.Id] = entry.Text ? std::u16string(entry.Text) : std::u16string();
    }
    EventLogState& log = EventLogData();
    std::lock_guard guard(log.lock);
    log.messageTables[driverName] = std::move(texts);
}

} // namespace nt
