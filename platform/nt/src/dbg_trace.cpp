// The debug trace: DbgPrint's texts in a bounded ring that readers follow by sequence number,
// optionally copied to a log file and to standard error.
#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "log_file.h"
#include "nt/dbg.h"
#include "system_impl.h"
#include "trace_state.h"

namespace nt {

struct TraceState final : DebugTrace {
    // Read once: whether every text is also echoed to standard error.
    const bool echoToStderr = std::getenv("KILNAR_TRACE_STDERR") != nullptr;

    mutable std::mutex mutex; // guards everything below
    mutable std::condition_variable appended;
    std::deque<Line> lines;
    size_t capacity = 65536; // lines kept in the ring
    uint64_t next = 0;       // sequence number of the next line
    LogFile log;

    void append(std::string_view text) override {
        if (echoToStderr) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        {
            std::lock_guard lock(mutex);
            if (lines.size() >= capacity)
                lines.pop_front();
            lines.push_back(Line{next++, std::string(text)});
            log.write(text);
        }
        appended.notify_all();
    }

    std::vector<Line> read(uint64_t from, size_t max) const override {
        std::lock_guard lock(mutex);
        std::vector<Line> result;
        if (lines.empty())
            return result;
        uint64_t first = lines.front().sequence;
        size_t index = from <= first ? 0 : size_t(from - first);
        if (index < lines.size())
            result.reserve(std::min(max, lines.size() - index));
        for (; index < lines.size() && result.size() < max; ++index)
            result.push_back(lines[index]);
        return result;
    }

    void setCapacity(size_t wanted) override {
        std::lock_guard lock(mutex);
        capacity = std::max<size_t>(wanted, 1);
        while (lines.size() > capacity)
            lines.pop_front();
    }

    uint64_t nextSequence() const override {
        std::lock_guard lock(mutex);
        return next;
    }

    bool waitFor(uint64_t from, std::chrono::milliseconds timeout,
                 const std::function<bool()>& stop) const override {
        std::unique_lock lock(mutex);
        appended.wait_for(lock, timeout, [&] { return next > from || (stop && stop()); });
        return next > from;
    }

    void wakeWaiters() const override {
        // Taken and let go, so that a waiter between its look at `stop` and its sleep has slept.
        { std::lock_guard lock(mutex); }
        appended.notify_all();
    }

    bool openLogFile(const std::string& path, uint64_t rotateBytes) override {
        std::lock_guard lock(mutex);
        return log.open(path, rotateBytes);
    }

    bool reopenLogFile() override {
        std::lock_guard lock(mutex);
        return !log.path().empty() && log.reopen();
    }
};

template <>
void StateDeleter<TraceState>::operator()(TraceState* state) const {
    std::default_delete<TraceState>()(state);
}

StatePtr<TraceState> MakeTraceState() {
    return StatePtr<TraceState>(std::make_unique<TraceState>().release());
}

DebugTrace& TraceInterface(TraceState& state) {
    return state;
}

TraceCapture::TraceCapture() : from_(System::current().trace().nextSequence()) {}

std::string TraceCapture::text() const {
    std::string all;
    for (const auto& line : System::current().trace().read(from_))
        all += line.text;
    return all;
}

std::vector<std::string> TraceCapture::lines() const {
    // The captured text split at line ends (which are dropped); a last unfinished line counts.
    std::vector<std::string> result;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(all.substr(start));
            break;
        }
        result.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

bool TraceCapture::contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
}

size_t TraceCapture::count(std::string_view needle) const {
    if (needle.empty())
        return 0;
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos;
         at = all.find(needle, at + needle.size()))
        ++n;
    return n;
}

} // namespace nt

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, Format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), Format, again);
        text.resize(size_t(length));
    }
    va_end(again);
    if (nt::System::exists())
        nt::TraceInterface(nt::Trace()).append(text);
    else
        std::fputs(text.c_str(), stderr); // no system to keep it: do not lose it
    return STATUS_SUCCESS;
}
