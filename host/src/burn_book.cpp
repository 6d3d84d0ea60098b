/*
 * Keeps a record of recording jobs: what was asked, how the queue and drive fared, how the job
 * ended and what was noted later. beforeStart gathers the facts ahead of the driver call and
 * afterStart turns them into a numbered record. The poller then follows the job until finish
 * closes it, while fileClosed adds the digest of the source. mutex_ guards the maps; persist takes
 * it itself, so it is called with that lock released. The two start calls belong together: a
 * Pending that never reaches afterStart leaves its entry in awaitingDigest_.
 */
#include "burn_book.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "unit_queries.h"

namespace kilnar_host::detail {
namespace {

using nlohmann::json;

// Often enough to see a job end within a blink, seldom enough to cost the unit nothing much.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Status reads that fail one after another before the job counts as gone with its device.
constexpr uint32_t kPollsBeforeGone = 50;
// What a client may put into a verify or an admission note.
constexpr size_t kMaxNoteBytes = 4096;
// Longest detail or text kept from a note, in bytes; a longer one is cut, not refused.
constexpr size_t kMaxDetailBytes = 512;

// UTC with milliseconds. strftime has no fraction of a second, so the milliseconds are taken from
// the same clock reading and padded to three digits: 7 ms ends the text in ".007Z".
std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

// Two lower-case digits a byte with the separator between bytes only: 0a 1b with " " gives "0a
// 1b", and a length of 0 gives "".
std::string Hex(const uint8_t* bytes, size_t length, const char* separator) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += fmt::format("{}{:02x}", i == 0 ? "" : separator, bytes[i]);
    return text;
}

// Returns nullptr for a status without a name here; OutcomeText turns that into a number. The
// names end up in stored records, and the constructor and rotateLocked compare against
// "RECSTAT_IN_PROCESS", so renaming one changes how existing records are read.
const char* OutcomeName(uint32_t status) {
    switch (status) {
    case RECSTAT_IDLE:
        return "RECSTAT_IDLE";
    case RECSTAT_IN_PROCESS:
        return "RECSTAT_IN_PROCESS";
    case RECSTAT_COMPLETE:
        return "RECSTAT_COMPLETE";
    case RECSTAT_WRITE_ERROR:
        return "RECSTAT_WRITE_ERROR";
    case RECSTAT_OPEN_FAILED:
        return "RECSTAT_OPEN_FAILED";
    case RECSTAT_READ_FAILED:
        return "RECSTAT_READ_FAILED";
    case RECSTAT_QUEUE_EMPTY:
        return "RECSTAT_QUEUE_EMPTY";
    case RECSTAT_REFILL_TIMEOUT:
        return "RECSTAT_REFILL_TIMEOUT";
    case RECSTAT_INVALID_ACTION:
        return "RECSTAT_INVALID_ACTION";
    case RECSTAT_QUEUE_FAILED:
        return "RECSTAT_QUEUE_FAILED";
    case RECSTAT_ABORTED:
        return "RECSTAT_ABORTED";
    default:
        return nullptr;
    }
}

// An unknown status keeps its number, so 42 is recorded as "RECSTAT_42" and not lost.
std::string OutcomeText(uint32_t status) {
    const char* name = OutcomeName(status);
    return name != nullptr ? name : fmt::format("RECSTAT_{}", status);
}

// strnlen stops at the field's size, so a name that fills the whole field without a terminating
// NUL is not read past its end.
std::string FixedText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// A field of one of the driver's records, copied. The records are packed (the driver's layout)
// and may lie at any address, and JSON takes what it is given by reference: a reference to a
// packed field may be misaligned.
template <typename T>
T Field(T value) {
    return value;
}

json TrackJson(const TrackRecord& track) {
    // Start blocks are read as signed: a stored 0xFFFFFF6A comes out as -150. The source offset is
    // widened before the multiplication by 512, as a start of 10,000,000 already gives
    // 5,120,000,000, more than 32 bits hold.
    return {{"dataType", Field(track.dataType)},
            {"blockSize", Field(track.blockSize)},
            {"startBlock", int32_t(track.startBlock)},
            {"sourceOffset", uint64_t(track.hdStartBlock) * 512},
            {"blocks", Field(track.nBlocks)}};
}

// The fields every job record has, whichever request carried it.
template <typename Request>
json CommonJobJson(const Request& r) {
    // jobOptions carries two values: the low four bits are the write type and the rest the flags,
    // so 0x21 gives writeType 1 and jobFlags 2.
    return {{"pregap",
             {{"startBlock", int32_t(r.pregapStartBlock)},
              {"blockSize", Field(r.pregapBlockSize)},
              {"blocks", Field(r.pregapBlocks)},
              {"headers", r.bPregapHeaders != 0},
              {"trackNumber", Field(r.pregapTrackNumber)}}},
            {"writeType", r.jobOptions & 0x0F},
            {"jobFlags", r.jobOptions >> 4},
            {"refillPercent", Field(r.refillPercent)}};
}

template <typename Request>
bool Take(std::span<const uint8_t> input, Request& request) {
    // Input longer than the record is accepted and its tail ignored; shorter input would make the
    // copy read past the end. memcpy is used because the bytes may lie at any alignment.
    if (input.size() < sizeof(Request))
        return false;
    std::memcpy(&request, input.data(), sizeof(Request));
    return true;
}

// The job record as JSON and the source as its client named it; false for input that holds
// no job record (the driver refuses it too).
bool JobOf(uint32_t code, std::span<const uint8_t> input, json& job, std::string& source) {
    // The track count comes from the client, so the loop also stops at MAX_TRACKS, the size of the
    // array, whatever the count says.
    auto tracksOf = [](const TrackRecord* tracks, uint32_t count) {
        json list = json::array();
        for (uint32_t i = 0; i < count && i < MAX_TRACKS; ++i)
            list.push_back(TrackJson(tracks[i]));
        return list;
    };
    // The three layouts differ, so each code copies into its own type. StartsJob lists the same
    // codes: one added there but not here gets no record, because beforeStart returns nullptr when
    // this returns false.
    if (code == IOCTL_CDRECORDER_RECORD_DISC) {
        RECORD_DISC_REQUEST r{};
        if (!Take(input, r))
            return false;
        job = CommonJobJson(r);
        job["request"] = "RECORD_DISC";
        job["buffered"] = r.bBuffered != 0;
        job["checksumOnly"] = r.bChecksumOnly != 0;
        job["tracks"] = tracksOf(r.tracks, r.numTracks);
        source = FixedText(r.fileName, sizeof(r.fileName));
    } else if (code == IOCTL_CDRECORDER_RECORD_DISC_EX2) {
        RECORD_DISC_EX2_REQUEST r{};
        if (!Take(input, r))
            return false;
        job = CommonJobJson(r);
        job["request"] = "RECORD_DISC_EX2";
        job["buffered"] = r.bBuffered != 0;
        job["checksumOnly"] = r.bChecksumOnly != 0;
        job["tracks"] = tracksOf(r.tracks, r.numTracks);
        source = FixedText(r.fileName, sizeof(r.fileName));
    } else if (code == IOCTL_CDRECORDER_RECORD_DISC_EX) {
        RECORD_DISC_EX_REQUEST r{};
        if (!Take(input, r))
            return false;
        job = CommonJobJson(r);
        job["request"] = "RECORD_DISC_EX";
        job["fileOffsetBase"] = Field(r.fileOffsetBase);
        job["tracks"] = tracksOf(&r.track, 1);
        source = FixedText(r.fileName, sizeof(r.fileName));
    } else {
        return false;
    }
    return true;
}

// The host file behind a file object name (\??\X:\a\b or \DosDevices\X:\a\b), or "".
std::string HostPathOf(const std::string& objectName,
                       const std::map<char, std::filesystem::path>& volumes) {
    std::string rest;
    for (const char* prefix : {"\\??\\", "\\DosDevices\\"})
        if (objectName.size() > std::strlen(prefix) &&
            strncasecmp(objectName.c_str(), prefix, std::strlen(prefix)) == 0)
            rest = objectName.substr(std::strlen(prefix));
    if (rest.size() < 2 || rest[1] != ':')
        return {};
    const auto volume = volumes.find(char(std::toupper(static_cast<unsigned char>(rest[0]))));
    if (volume == volumes.end())
        return {};
    std::filesystem::path path = volume->second;
    // Starts behind the letter and colon. Empty and "." parts are dropped, so doubled backslashes
    // do no harm, and a ".." part gives up with "" because it could lead out of the volume's
    // directory.
    size_t at = 2;
    while (at < rest.size()) {
        const size_t end = rest.find('\\', at);
        const std::string part = rest.substr(at, end == std::string::npos ? end : end - at);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            path /= part;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // The parts keep the client's spelling. On a case-sensitive file system a name in another case
    // is therefore not found, and beforeStart then records a null size.
    return path.string();
}

// The pregap counts too: a pregap of 150 blocks and tracks of 1000 and 2000 give 3150. finish uses
// this sum as the blocks written by a completed job.
uint64_t JobBlocks(const json& job) {
    uint64_t blocks = job["pregap"].value("blocks", uint64_t(0));
    for (const json& track : job["tracks"])
        blocks += track.value("blocks", uint64_t(0));
    return blocks;
}

// JSON null when the drive gives no answer, so that a record can tell "not known" from an empty
// answer.
json MediumNow(const std::string& device) {
    const auto information = QueryDiscInformation(device);
    return information ? *information : json();
}

json DriveBufferNow(const std::string& device) {
    const auto capacity = QueryBufferCapacity(device);
    if (!capacity || capacity->first == 0)
        return json();
    // capacity holds the size and then the free bytes. The min keeps the subtraction from wrapping
    // when a drive reports more free than its size: 1000 bytes with 1200 free counts as 0 filled.
    const uint32_t used = capacity->first - std::min(capacity->first, capacity->second);
    return {
        {"bytes", capacity->first}, {"filled", used}, {"percent", used * 100 / capacity->first}};
}

} // namespace

bool BurnBook::StartsJob(uint32_t code) {
    return code == IOCTL_CDRECORDER_RECORD_DISC || code == IOCTL_CDRECORDER_RECORD_DISC_EX ||
           code == IOCTL_CDRECORDER_RECORD_DISC_EX2;
}

BurnBook::BurnBook(Host& host)
    : host_(host), store_(host.config().root / "burns"), records_(store_.load()) {
    for (auto& [id, record] : records_) {
        // Numbering goes on above the highest stored id, so a new job cannot overwrite a stored
        // record: with records 3 and 7 the next id is at least 8.
        nextId_ = std::max(nextId_, id + 1);
        nt::DeviceSecurity access;
        if (const auto it = record.find("access"); it != record.end() && it->is_object()) {
            access.owner = it->value("owner", 0u);
            access.group = it->value("group", 0u);
            access.mode = it->value("mode", 0u);
        } else {
            access.mode = 0; // only root and kilnard's user may read a record without one
        }
        // access_ gets an entry for every record in records_. list calls at() on it and show
        // relies on the reverse, so whatever adds or removes a record has to change both maps.
        access_[id] = access;
        if (record.value("outcome", "") == "RECSTAT_IN_PROCESS") {
            // The driver ran inside the host: the job ended with it.
            record["outcome"] = "KILNARD_STOPPED";
            record["ended"] = nullptr;
            record["note"] = "kilnard stopped while the job ran; the disc is as the job left it";
            std::string why;
            if (!store_.write(id, record, why))
                host_.system().trace().append("kilnard: " + why + "\n");
        }
    }
    // Runs without the lock, as neither the hook nor the poller exists yet. It comes after the
    // loop so that interrupted jobs, no longer marked as in process, can be dropped like other
    // ended ones.
    rotateLocked();
    // The hook's closure holds its own copy of hookGate_ and reaches the book only through it. It
    // can therefore be called after the book is gone and then finds a null pointer.
    hookGate_->book = this;
    host_.system().setFileCloseHook([gate = hookGate_](const nt::System::FileReadSummary& summary) {
        std::lock_guard lock(gate->mutex);
        if (gate->book != nullptr)
            gate->book->fileClosed(summary);
    });
    // Set before the poller starts: from then on only countRecoveries, on the poller's thread,
    // touches traceNext_, and it does so without a lock.
    traceNext_ = host_.system().trace().nextSequence();
    poller_ = std::jthread([this](std::stop_token stop) { pollLoop(stop); });
}

BurnBook::~BurnBook() {
    // The host may have shut its system down already (a server that never served).
    if (nt::System::exists())
        nt::System::current().setFileCloseHook({});
    {
        // Taking the gate's mutex waits for a fileClosed call that is still running; a later one
        // sees null and does nothing. This has to happen while the maps are still alive.
        std::lock_guard lock(hookGate_->mutex);
        hookGate_->book = nullptr;
    }
    // Only asks for the stop. The join is in poller_'s own destructor, so the members that the
    // loop uses must be declared before poller_ to outlive it.
    poller_.request_stop();
    wake_.notify_all();
}

// Works in two steps: the device object gives the configured device with its name and access
// rights, then the view with the same target name gives the device name, the trace prefix and the
// identity. Without both there is no record, since the status queries need the device name.
std::optional<BurnBook::Pending> BurnBook::describe(PDEVICE_OBJECT object) const {
    std::optional<Pending> found;
    std::string target;
    host_.visitDevices([&](const std::vector<Host::Device>& devices) {
        for (const auto& device : devices)
            if (object != nullptr && host_.deviceObject(device) == object) {
                found.emplace();
                found->access = device.security;
                target = device.config.name;
                found->record["recorder"] = {{"target", device.config.name},
                                             {"transport", KindName(device.config.kind)}};
            }
    });
    if (!found)
        return std::nullopt;
    for (const auto& view : host_.deviceViews())
        if (view.target == target) {
            found->device = view.name;
            // The prefix ties trace lines to a device: number 3 gives "Kilnar[3]: ". Without a
            // number it stays empty, and countRecoveries then skips the job, as an empty prefix
            // would match every line.
            if (view.number)
                found->tracePrefix = fmt::format("Kilnar[{}]: ", *view.number);
            auto& recorder = found->record["recorder"];
            recorder["vendor"] = view.vendor;
            recorder["product"] = view.product;
            recorder["revision"] = view.revision;
        }
    if (found->device.empty())
        return std::nullopt;
    return found;
}

namespace {

// The driver's trace lines of a recovery, and the record's counter each adds to.
struct RecoveryLine {
    const char* text;
    const char* counter;
};
// Each text is searched for literally, so a change of the driver's wording ends the counting
// without any error. Each counter must also be among the keys countRecoveries sets to 0, because
// get<uint64_t>() throws on a null value.
const RecoveryLine kRecoveryLines[] = {
    {"WriteThreadProc - ASC = 04,08 on write command", "longWriteInProgress"},
    {"WriteThreadProc - ASC = 29,", "resets"},
    {"(Bus Reset) on write command", "busResets"},
    {"PollTestUnitReady - succeeded after", "chunkResends"},
};

} // namespace

void BurnBook::countRecoveries(const std::vector<Running>& jobs) {
    // Reads on from the last line seen, even with no job running, so that a later job does not
    // begin with a backlog.
    const auto lines = host_.system().trace().read(traceNext_);
    if (lines.empty())
        return;
    // A gap means that the log dropped lines before they were read: with traceNext_ at 500 and a
    // first line of 620, 120 lines are missing. The counts are then only lower bounds, which
    // someTraceLost records for each job handled in this round.
    const bool lost = lines.front().sequence != traceNext_;
    traceNext_ = lines.back().sequence + 1;
    std::lock_guard lock(mutex_);
    for (const Running& job : jobs) {
        const auto record = records_.find(job.id);
        if (record == records_.end() || job.tracePrefix.empty())
            continue;
        json& recoveries = record->second["recoveries"];
        if (recoveries.is_null())
            recoveries = {{"longWriteInProgress", 0},
                          {"resets", 0},
                          {"busResets", 0},
                          {"chunkResends", 0},
                          {"unitReadyPolls", 0}};
        if (lost)
            recoveries["someTraceLost"] = true;
        for (const auto& line : lines) {
            // Lines older than the job can carry the same prefix, from an earlier job on the same
            // device; traceFrom keeps them out.
            if (line.sequence < job.traceFrom || !line.text.starts_with(job.tracePrefix))
                continue;
            for (const RecoveryLine& recovery : kRecoveryLines)
                if (line.text.find(recovery.text) != std::string::npos)
                    recoveries[recovery.counter] = recoveries[recovery.counter].get<uint64_t>() + 1;
            // "... succeeded after N retries": N polls of a unit that was not ready yet.
            constexpr std::string_view kAfter = "succeeded after ";
            // One line can feed two counters: "PollTestUnitReady - succeeded after 3 retries" adds
            // 1 to chunkResends above and 3 to unitReadyPolls here. strtoull stops at the first
            // character that is no digit.
            if (const size_t at = line.text.find(kAfter); at != std::string::npos)
                recoveries["unitReadyPolls"] =
                    recoveries["unitReadyPolls"].get<uint64_t>() +
                    std::strtoull(line.text.c_str() + at + kAfter.size(), nullptr, 10);
        }
    }
}

namespace {

// What the file layer said of the job's reads of its source.
void NoteDigest(json& record, const nt::System::FileReadSummary& summary) {
    json& source = record["source"];
    source["bytesRead"] = summary.bytes;
    source["readFrom"] = summary.start;
    // A digest over reads out of order would not be that of the file, so it stays null then.
    // Otherwise 32 bytes become 64 lower-case hex digits, the form noteVerify compares with a
    // client's digest.
    source["sha256"] = summary.inOrder ? json(Hex(summary.sha256.data(), 32, "")) : json();
    if (!summary.inOrder)
        source["note"] = "the job's reads were not in order: no digest";
}

} // namespace

// Collects what must be known before the driver sees the request, above all the medium as it was.
// Returns nullptr for input without a job record or a device that describe cannot identify;
// afterStart accepts that null and does nothing.
std::unique_ptr<BurnBook::Pending>
BurnBook::beforeStart(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                      const std::shared_ptr<const nt::AccessToken>& client) {
    json job;
    std::string source;
    if (!JobOf(code, input, job, source))
        return nullptr;
    auto described = describe(device);
    if (!described)
        return nullptr;
    auto pending = std::make_unique<Pending>(std::move(*described));
    // Taken before the start, so that the job's first trace lines count and those of earlier jobs
    // do not.
    pending->traceFrom = host_.system().trace().nextSequence();
    json& record = pending->record;
    const std::string& name = pending->device;
    {
        std::lock_guard lock(mutex_);
        if (const auto held = cacheHeld_.find(name); held != cacheHeld_.end())
            job["cacheBuffers"] = held->second;
    }
    record["device"] = name;
    record["job"] = std::move(job);
    json sourceJson = {{"name", source}, {"sha256", nullptr}, {"bytesRead", nullptr}};
    const std::string hostPath = HostPathOf(source, host_.system().volumes());
    struct stat info {};
    sourceJson["size"] = !hostPath.empty() && ::stat(hostPath.c_str(), &info) == 0
                             ? json(uint64_t(info.st_size))
                             : json();
    record["source"] = std::move(sourceJson);
    const auto serial = QueryUnitSerial(name);
    record["recorder"]["serial"] = serial && !serial->empty() ? json(*serial) : json();
    record["medium"] = {{"before", MediumNow(name)}, {"after", nullptr}};
    if (client) {
        record["startedBy"] = {{"uid", client->uid}, {"gid", client->gid}, {"pid", client->pid}};
        // A fresh copy of the token gives this job an address of its own, by which fileClosed
        // recognises its reads even when one client starts several jobs. For that, the start
        // request has to open the source under jobToken, not under the client's own token.
        pending->jobToken = std::make_shared<const nt::AccessToken>(*client);
        // Listened for from before the start: the job's reader may be done with the source
        // before the start request returns.
        std::lock_guard lock(mutex_);
        // Id 0 marks a start that is still in the driver, so no real record may have that id. The
        // map also holds the token itself, which keeps its address from being reused while the
        // entry waits.
        awaitingDigest_[pending->jobToken.get()] = {0, pending->jobToken};
    } else {
        record["startedBy"] = nullptr;
    }
    // Stored with the record so that the constructor can restore the same access rights after a
    // restart, when the device may no longer be configured.
    record["access"] = {{"owner", pending->access.owner},
                        {"group", pending->access.group},
                        {"mode", pending->access.mode}};
    return pending;
}

void BurnBook::afterStart(std::unique_ptr<Pending> pending, NTSTATUS status) {
    if (!pending)
        return;
    // A refused start leaves no record and uses up no id. Its digest entries go too, whether the
    // source was never closed or had been closed already.
    if (!NT_SUCCESS(status)) {
        if (pending->jobToken) {
            std::lock_guard lock(mutex_);
            awaitingDigest_.erase(pending->jobToken.get());
            earlyDigests_.erase(pending->jobToken.get());
        }
        return;
    }
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        json& record = pending->record;
        record["id"] = std::to_string(id);
        record["started"] = Now();
        record["ended"] = nullptr;
        record["outcome"] = "RECSTAT_IN_PROCESS";
        record["blocksWritten"] = 0;
        record["minQueueFill"] = nullptr;
        record["minDriveBufferFill"] = nullptr;
        record["underruns"] = nullptr;
        record["recoveries"] = nullptr;
        record["verify"] = nullptr;
        // The record is moved out of pending here; the local reference must not be used for its
        // contents afterwards. What follows reads records_[id].
        records_[id] = std::move(record);
        access_[id] = pending->access;
        // Keyed by device, so a device has one running job at a time. The last 0 is the count of
        // failed status reads.
        running_[pending->device] =
            Running{id, pending->device, pending->tracePrefix, pending->traceFrom, 0};
        lastJob_[pending->device] = id;
        // A job of the device before this one that never got its digest will not get it now
        // (jobs whose start is still in the driver, id 0, are left alone).
        std::erase_if(awaitingDigest_, [&](const auto& entry) {
            if (entry.second.first == 0)
                return false;
            const auto it = records_.find(entry.second.first);
            return it == records_.end() || it->second.value("device", "") == pending->device;
        });
        if (pending->jobToken) {
            const auto early = earlyDigests_.find(pending->jobToken.get());
            // The source was closed before the start request returned, so fileClosed parked its
            // summary. Otherwise the waiting entry changes from id 0 to the real id, and
            // fileClosed writes into the record itself.
            if (early != earlyDigests_.end()) {
                NoteDigest(records_[id], early->second);
                earlyDigests_.erase(early);
                awaitingDigest_.erase(pending->jobToken.get());
            } else {
                awaitingDigest_[pending->jobToken.get()] = {id, pending->jobToken};
            }
        }
        rotateLocked();
    }
    // persist locks mutex_ itself, so the block above must have ended. Writing now means that a
    // host that stops during the job still finds its record at the next start.
    persist(id);
    wake_.notify_all();
}

// Remembers the last value seen for the device; the next beforeStart on it copies the value into
// its job as cacheBuffers.
void BurnBook::sawCacheBuffers(PDEVICE_OBJECT device, uint32_t held) {
    const auto described = describe(device);
    if (!described)
        return;
    std::lock_guard lock(mutex_);
    cacheHeld_[described->device] = held;
}

void BurnBook::pollLoop(std::stop_token stop) {
    std::mutex waitMutex; // only for the wait between two rounds
    while (!stop.stop_requested()) {
        pollOnce();
        // A stop request ends this wait through the token; otherwise the next round begins after
        // kPollInterval.
        std::unique_lock lock(waitMutex);
        (void)wake_.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
}

void BurnBook::pollOnce() {
    if (!nt::System::exists()) // the host has shut down; its jobs ended with it
        return;
    std::vector<Running> jobs;
    std::set<uint64_t> dirty;
    {
        // Works on copies, because the queries below go to the device and must not hold up clients
        // waiting for mutex_. A job can therefore change or vanish in the meantime, and each later
        // step looks it up again.
        std::lock_guard lock(mutex_);
        for (const auto& [device, job] : running_)
            jobs.push_back(job);
        dirty.swap(dirty_);
    }
    // Records that fileClosed changed are written here, which keeps file output out of the
    // driver's close.
    for (const uint64_t id : dirty)
        persist(id);
    // Statuses first, then the trace: the lines of a recovery come before the status that
    // ends its job, so a job's lines are all counted before it is finished.
    // Packed records at any address: their fields go into JSON through Field.
    std::vector<std::optional<RECORDING_STATUS>> statuses;
    for (const Running& job : jobs)
        statuses.push_back(QueryRecordingStatus(job.device));
    countRecoveries(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Running& job = jobs[i];
        const auto& status = statuses[i];
        if (!status) {
            // A single failed read may be temporary. Only 50 in a row end the job, about five
            // seconds at 100 ms a round, and finish then gets a null status.
            bool gone = false;
            {
                std::lock_guard lock(mutex_);
                const auto it = running_.find(job.device);
                gone = it != running_.end() && ++it->second.failedPolls >= kPollsBeforeGone;
            }
            if (gone)
                finish(job, nullptr);
            continue;
        }
        // Whatever status is not "in process" ends the job, the idle one included.
        if (status->recordingStatus != RECSTAT_IN_PROCESS) {
            finish(job, &*status);
            continue;
        }
        const json buffer = DriveBufferNow(job.device);
        std::lock_guard lock(mutex_);
        const auto record = records_.find(job.id);
        if (record == records_.end())
            continue;
        // These figures change in memory only. They reach the store with the next persist,
        // normally the one in finish, so a record cut off by a host stop may hold older values.
        json& r = record->second;
        r["blocksWritten"] = Field(status->blocksWritten);
        // The queue is empty before the reader's first packet: only a started queue counts.
        if (status->queueCapacity != 0 && status->blocksWritten != 0) {
            // Whole percent, rounded down: 30 of 128 packets gives 3000 / 128 = 23. Only a lower
            // value replaces the stored one, so the packets and capacity kept are those of the
            // fullest dip.
            const uint32_t percent = status->queueLevel * 100 / status->queueCapacity;
            if (r["minQueueFill"].is_null() || percent < r["minQueueFill"].value("percent", 0u))
                r["minQueueFill"] = {{"packets", Field(status->queueLevel)},
                                     {"capacity", Field(status->queueCapacity)},
                                     {"percent", percent}};
        }
        if (!buffer.is_null() && status->blocksWritten != 0 &&
            (r["minDriveBufferFill"].is_null() ||
             buffer.value("percent", 0u) < r["minDriveBufferFill"].value("percent", 0u)))
            r["minDriveBufferFill"] = buffer;
        // A status that could be read starts the count again, so only failures in a row reach
        // kPollsBeforeGone.
        if (auto it = running_.find(job.device); it != running_.end())
            it->second.failedPolls = 0;
    }
}

void BurnBook::finish(const Running& job, const RECORDING_STATUS* status) {
    // Device queries and the search for the recorder come before the lock, so that a slow drive
    // does not block other users of the records.
    const json after = MediumNow(job.device);
    // An emulated recorder counts the underruns of its current or last recording.
    std::optional<uint32_t> underruns;
    std::string target;
    for (const auto& view : host_.deviceViews())
        if (view.name == job.device)
            target = view.target;
    for (const auto& device : host_.devices())
        if (device.recorder && !target.empty() && device.config.name == target)
            underruns = device.recorder->state().recordingUnderruns;
    {
        std::lock_guard lock(mutex_);
        // From here on the poller no longer asks for this job. The record is looked up separately,
        // and without one there is nothing left to close.
        running_.erase(job.device);
        const auto record = records_.find(job.id);
        if (record == records_.end())
            return;
        json& r = record->second;
        r["ended"] = Now();
        r["medium"]["after"] = after;
        if (underruns)
            r["underruns"] = *underruns;
        if (status == nullptr) {
            r["outcome"] = "DEVICE_GONE";
            r["note"] = "the job's status could no longer be read: the device went away";
        } else {
            r["outcome"] = OutcomeText(status->recordingStatus);
            // The last packet ends the job without adding to the count: a completed job wrote
            // every block of its record.
            r["blocksWritten"] = status->recordingStatus == RECSTAT_COMPLETE
                                     ? JobBlocks(r["job"])
                                     : uint64_t(status->blocksWritten);
            // For a completed checksum-only job the queueCapacity field is recorded as the
            // checksum. A value of 0 leaves the key out.
            if (status->recordingStatus == RECSTAT_COMPLETE && status->queueCapacity != 0 &&
                r["job"].value("checksumOnly", false))
                r["checksum"] = Field(status->queueCapacity);
            // A zeroed CDB alone does not show that nothing failed, as TEST UNIT READY consists of
            // zeros; hence the two statuses are checked as well. SRB status 0 is pending and 1 is
            // success, so only higher values point to a failure.
            static const uint8_t kNoCdb[sizeof(status->failedCdb)] = {};
            const bool failedCommand =
                std::memcmp(status->failedCdb, kNoCdb, sizeof(kNoCdb)) != 0 ||
                status->srbStatus > 1 || status->scsiStatus != 0;
            // Only a job that did not complete gets this, and only if a command failed: one
            // stopped for another reason, such as an empty queue, has an outcome without
            // "failure". Sense bytes 2, 12 and 13 are key, ASC and ASCQ of fixed-format sense
            // data.
            if (status->recordingStatus != RECSTAT_COMPLETE && failedCommand)
                r["failure"] = {{"cdb", Hex(status->failedCdb, sizeof(status->failedCdb), " ")},
                                {"srbStatus", Field(status->srbStatus)},
                                {"scsiStatus", status->scsiStatus},
                                {"sense", Hex(status->senseData, sizeof(status->senseData), " ")},
                                {"senseKey", status->senseData[2] & 0x0F},
                                {"asc", status->senseData[12]},
                                {"ascq", status->senseData[13]}};
        }
    }
    persist(job.id);
}

// Runs inside the close hook with the gate's mutex held, so the lock order is gate first, then
// mutex_. Files opened under other tokens are not in awaitingDigest_ and are ignored.
void BurnBook::fileClosed(const nt::System::FileReadSummary& summary) {
    std::lock_guard lock(mutex_);
    const auto waiting = awaitingDigest_.find(summary.opener.get());
    if (waiting == awaitingDigest_.end())
        return;
    const uint64_t id = waiting->second.first;
    if (id == 0) { // the start request is still in the driver: its end takes the digest
        earlyDigests_[summary.opener.get()] = summary;
        awaitingDigest_.erase(waiting);
        return;
    }
    awaitingDigest_.erase(waiting);
    const auto record = records_.find(id);
    if (record == records_.end())
        return;
    NoteDigest(record->second, summary);
    dirty_.insert(id);
    wake_.notify_all();
}

void BurnBook::persist(uint64_t id) {
    // Held from the copy to the end of the write, so that two threads cannot store an older copy
    // over a newer one. mutex_ covers only the copying. The order is writeMutex_ before mutex_:
    // calling this with mutex_ held would deadlock.
    std::lock_guard write(writeMutex_);
    json record;
    {
        std::lock_guard lock(mutex_);
        const auto it = records_.find(id);
        if (it == records_.end())
            return;
        record = it->second;
    }
    std::string why;
    if (!store_.write(id, record, why))
        host_.system().trace().append("kilnard: " + why + "\n");
}

// The caller holds mutex_, except in the constructor. Records are ordered by id, so the first is
// the oldest; running jobs are passed over. With 5 running and 6 ended, 6 goes first. If every
// record is of a running job, the limit is exceeded for the time being.
void BurnBook::rotateLocked() {
    while (records_.size() > BurnStore::kMaxRecords) {
        auto oldest = records_.begin();
        while (oldest != records_.end() &&
               oldest->second.value("outcome", "") == "RECSTAT_IN_PROCESS")
            ++oldest;
        if (oldest == records_.end())
            return;
        store_.remove(oldest->first);
        access_.erase(oldest->first);
        records_.erase(oldest);
    }
}

// The shared check behind show, idOf and addNote: turns the id text into a number and decides
// whether the caller may see the record. The caller holds mutex_ and must keep it while using the
// number, or rotation could remove the record in between.
NTSTATUS BurnBook::readable(const std::string& id, const nt::AccessToken* token, uint64_t& number,
                            std::string& why) const {
    number = 0;
    for (const char c : id) {
        if (c < '0' || c > '9' || number > UINT64_MAX / 10) {
            why = "\"" + id.substr(0, 64) + "\" is no burn record id";
            return STATUS_INVALID_PARAMETER;
        }
        number = number * 10 + uint64_t(c - '0');
    }
    const auto access = access_.find(number);
    // An empty id passes the loop above with number 0, so it is tested by itself. Texts in
    // messages are cut to 64 characters because the id comes from the client.
    if (id.empty() || access == access_.end()) {
        why = "no burn record " + id.substr(0, 64);
        return STATUS_NOT_FOUND;
    }
    if (!Server::IsAdministrator(token) && !access->second.allows(token)) {
        why = "burn record " + id + " is of a device you may not open";
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BurnBook::list(const nt::AccessToken* token, std::string& text) {
    json list = json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
        // Records of devices the caller may not open are left out without an error, unlike in
        // show, which answers with access denied.
        if (!Server::IsAdministrator(token) && !access_.at(id).allows(token))
            continue;
        const json& verify = record.contains("verify") ? record["verify"] : json();
        list.push_back(
            {{"id", std::to_string(id)},
             {"device", record.value("device", "")},
             {"target",
              record.contains("recorder") ? record["recorder"].value("target", "") : std::string()},
             {"source",
              record.contains("source") ? record["source"].value("name", "") : std::string()},
             {"outcome", record.value("outcome", "")},
             {"started", record.value("started", "")},
             {"ended", record["ended"].is_string() ? record["ended"] : json("")},
             {"verify", verify.is_object() ? verify.value("result", "") : ""}});
    }
    // Source names are raw bytes from the client and may not be valid UTF-8. dump would throw on
    // them by default; the replace handler puts a substitute character in their place.
    text = list.dump(-1, ' ', false, json::error_handler_t::replace);
    return STATUS_SUCCESS;
}

NTSTATUS BurnBook::show(const std::string& id, const nt::AccessToken* token, std::string& text,
                        std::string& why) {
    std::lock_guard lock(mutex_);
    uint64_t number = 0;
    if (const NTSTATUS status = readable(id, token, number, why); !NT_SUCCESS(status))
        return status;
    text = records_.at(number).dump(2, ' ', false, json::error_handler_t::replace);
    return STATUS_SUCCESS;
}

// Finds the newest job of a device: first among those started since the host booted, then in the
// stored records from the highest id down.
NTSTATUS BurnBook::idOf(const std::string& device, const nt::AccessToken* token, std::string& id,
                        std::string& why) {
    const std::string object = host_.resolve(device);
    std::lock_guard lock(mutex_);
    const auto last = lastJob_.find(object);
    id.clear();
    if (last == lastJob_.end()) {
        // After a restart: the newest stored record of the device.
        for (auto it = records_.rbegin(); it != records_.rend(); ++it)
            if (it->second.value("device", "") == object) {
                id = std::to_string(it->first);
                break;
            }
    } else {
        id = std::to_string(last->second);
    }
    // A device without a job is no error: the caller gets success and an empty id.
    if (id.empty())
        return STATUS_SUCCESS;
    uint64_t number = 0;
    const NTSTATUS status = readable(id, token, number, why);
    // A refused caller does not learn the id either.
    if (!NT_SUCCESS(status))
        id.clear();
    return status;
}

namespace {

// A client's note as JSON: an object of at most kMaxNoteBytes; null, with `why`, when not.
json ParseNote(const std::string& note, const char* what, std::string& why) {
    if (note.size() > kMaxNoteBytes) {
        why = fmt::format("{} note may hold at most {} bytes", what, kMaxNoteBytes);
        return nullptr;
    }
    // With false as the last argument, malformed text gives a discarded value instead of an
    // exception. Returning null for a failure is unambiguous, since null is not an object and so
    // never a valid note.
    json parsed = json::parse(note, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        why = fmt::format("{} note is a JSON object", what);
        return nullptr;
    }
    return parsed;
}

} // namespace

// Runs change on the live record under mutex_, so a check and the update after it count as one
// step against other notes. change must not call anything that locks mutex_, and must test before
// it modifies, because nothing is undone when it returns an error.
NTSTATUS BurnBook::addNote(const std::string& id, const nt::AccessToken* token, std::string& why,
                           const std::function<NTSTATUS(json& record)>& change) {
    uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        if (const NTSTATUS status = readable(id, token, number, why); !NT_SUCCESS(status))
            return status;
        if (const NTSTATUS status = change(records_.at(number)); !NT_SUCCESS(status))
            return status;
    }
    persist(number);
    return STATUS_SUCCESS;
}

NTSTATUS BurnBook::noteVerify(const std::string& id, const nt::AccessToken* token,
                              const std::string& note, std::string& why) {
    const json parsed = ParseNote(note, "a verify", why);
    if (parsed.is_null())
        return STATUS_INVALID_PARAMETER;
    const std::string result = parsed.value("result", "");
    if (result != "identical" && result != "different" && result != "failed" &&
        result != "matches") {
        why = "a verify's result is identical, matches, different or failed";
        return STATUS_INVALID_PARAMETER;
    }
    const std::string sha256 = parsed.value("sha256", "");
    if (sha256.size() > 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = "a verify's sha256 is 64 lower-case hex digits";
        return STATUS_INVALID_PARAMETER;
    }
    return addNote(id, token, why, [&](json& record) {
        const json& source = record["source"];
        // The source's digest is null until its file closes, and stays so after reads out of
        // order; no verify can then count as the same as the source.
        const bool sameAsSource =
            !sha256.empty() && source["sha256"].is_string() && source["sha256"] == sha256;
        // The host says "identical" only when the digests agree, whatever the client claims.
        std::string word = result;
        // The word depends on the digests alone: a claimed "matches" with equal digests becomes
        // "identical", and a claimed "identical" without a source digest becomes "matches".
        // "different" and "failed" stay as the client said. A later verify replaces an earlier
        // one.
        if (result == "identical" || result == "matches")
            word = sameAsSource ? "identical" : "matches";
        record["verify"] = {
            {"result", word},
            {"sha256", sha256.empty() ? json() : json(sha256)},
            {"bytes", parsed.value("bytes", uint64_t(0))},
            {"detail", parsed.value("detail", "").substr(0, kMaxDetailBytes)},
            {"time", Now()},
            {"by", token != nullptr ? json{{"uid", token->uid}, {"pid", token->pid}} : json()}};
        return STATUS_SUCCESS;
    });
}

NTSTATUS BurnBook::noteAdmission(const std::string& id, const nt::AccessToken* token,
                                 const std::string& note, std::string& why) {
    const json parsed = ParseNote(note, "an admission", why);
    if (parsed.is_null())
        return STATUS_INVALID_PARAMETER;
    // A missing key or a value that is no boolean gives nullopt, which keeps "not said" apart from
    // false; both flags are required.
    const auto flag = [&](const char* key) {
        return parsed.contains(key) && parsed[key].is_boolean() ? parsed[key].get<bool>()
                                                                : std::optional<bool>();
    };
    const auto fits = flag("fits");
    const auto forced = flag("forced");
    if (!fits || !forced) {
        why = "an admission note has fits and forced";
        return STATUS_INVALID_PARAMETER;
    }
    // The other three combinations are accepted: it fits, it does not fit but was forced, or it
    // neither fits nor was forced.
    if (*fits && *forced) {
        why = "an admission that fits is not forced";
        return STATUS_INVALID_PARAMETER;
    }
    // Rates are optional: a missing, negative, fractional or non-numeric value is recorded as null
    // and does not refuse the note.
    const auto rateOrNull = [&](const char* key) {
        return parsed.contains(key) && parsed[key].is_number_unsigned() ? parsed[key] : json();
    };
    const auto text = parsed.value("text", json());
    return addNote(id, token, why, [&](json& record) {
        const json& starter = record["startedBy"];
        // A startedBy without a uid falls back to ~0ull, more than a 32-bit uid can be; a default
        // of 0 would be root's. A job started without a client has a null startedBy, so only an
        // administrator can note its admission.
        const bool isStarter =
            token != nullptr && starter.is_object() && starter.value("uid", ~0ull) == token->uid;
        if (!isStarter && !Server::IsAdministrator(token)) {
            why = "only the user who started job " + id + " notes its admission";
            return STATUS_ACCESS_DENIED;
        }
        // Noted once only. The test and the assignment below run under addNote's lock, so of two
        // notes arriving together the second is refused.
        if (record.contains("admission") && !record["admission"].is_null()) {
            why = "burn record " + id + " has its admission noted already";
            return STATUS_INVALID_DEVICE_STATE;
        }
        record["admission"] = {
            {"fits", *fits},
            {"forced", *forced},
            {"demandBytesPerSecond", rateOrNull("demandBytesPerSecond")},
            {"sourceBytesPerSecond", rateOrNull("sourceBytesPerSecond")},
            {"text",
             text.is_string() ? json(text.get<std::string>().substr(0, kMaxDetailBytes)) : json()},
            {"time", Now()}};
        return STATUS_SUCCESS;
    });
}

} // namespace kilnar_host::detail
