// The system event log: records written through IoWriteErrorLogEntry, the message tables of
// the drivers that write them, and the append-only store in the system root. Internal to
// platform/nt.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_file.h"
#include "nt/io.h"
#include "nt/system.h"
#include "system_impl.h"

namespace nt {

struct EventLogState : EventLog {
    std::vector<EventRecord> records() const override;
    std::vector<EventRecord> records(uint64_t from, size_t limit) const override;
    uint64_t nextSequence() const override;
    bool waitFor(uint64_t from, std::chrono::milliseconds timeout,
                 const std::function<bool()>& stop) const override;
    void wakeWaiters() const override;
    std::string messageText(const EventRecord& record) const override;
    bool openStore(const std::string& path, uint64_t rotateBytes) override;
    bool reopenStore() override;
    void setCapacity(size_t records) override;

    // Records kept in memory unless set otherwise; older ones stay in the store only.
    static constexpr size_t kDefaultCapacity = 65536;

    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // An entry between IoAllocateErrorLogEntry and IoWriteErrorLogEntry.
    struct PendingEntry {
        ULONG size;
        PVOID ioObject;     // the device or driver object that allocated it
        std::string source; // the driver's name without "\Driver\"
        std::string device; // the device object's name, or empty
    };

    mutable std::mutex lock; // guards every field below
    mutable std::condition_variable appended;
    size_t capacity = kDefaultCapacity;
    std::deque<EventRecord> log; // by sequence, at most capacity
    uint64_t sequenceOfNext = 1;
    std::map<PVOID, PendingEntry> pending;
    // Message texts by driver name and message id, copied when the image loads so that a
    // record's text can be shown after the driver is gone.
    std::map<std::string, std::map<ULONG, std::u16string>> messageTables;
    LogFile store;
};

// Keeps a copy of a driver's message table under its name (the record's source).
void RegisterMessageTable(const std::string& driverName, const MESSAGE_RESOURCE_TABLE* table);

} // namespace nt
