// The host soaked: kilnard as a process with many emulated recorders, each recording generated
// scenarios one job after another through libkilnar, as many applications would at once, while
// the soak kills kilnard (SIGKILL) and pulls recorders out at random moments and brings them
// back. Every disc is read back from its recorder's store and judged against the model of its
// jobs (after a kill, what the restarted host holds; the blocks a job reported written must be
// there), and every burn record against what the job did and left on the disc.
//
// One seed draws the recorders, every scenario and every interruption; a fault names the seed
// of its scenario and of the run.
#pragma once

#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_locations.h"
#include "child_process.h"
#include "drive_preparation.h"
#include "generated_scenario.h"
#include "job_judge.h"
#include "kilnar/client.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test::soak {

namespace fs = std::filesystem;
using nlohmann::json;

struct Options {
    uint64_t seed = 1;
    size_t recorders = 8;
    uint64_t jobs = 0;    // stop after this many jobs started (0: after `seconds`)
    uint64_t seconds = 0; // or after this long
    // Jobs started between two interruptions, at random from this range (0: none).
    uint32_t interruptEvery = 12;
    double timeScale = 0.05;
};

struct Report {
    std::vector<std::string> faults;
    std::vector<std::string> lies; // of burn records, each with the seeds that show it
    uint64_t jobs = 0, complete = 0, failed = 0, certain = 0, interrupted = 0;
    uint64_t kills = 0, unplugs = 0, records = 0;
    std::string text() const {
        std::ostringstream out;
        out << jobs << " jobs (" << complete << " complete, " << failed << " failed as allowed, "
            << certain << " of them the one way they could, " << interrupted << " interrupted), "
            << kills << " kills of kilnard, " << unplugs << " recorders pulled out, " << records
            << " burn records checked";
        return out.str();
    }
};

// A fault rule as the admin request and the configuration write it.
inline std::string FaultText(const targets::FaultRule& rule) {
    using Action = targets::FaultRule::Action;
    std::ostringstream out;
    char op[8];
    std::snprintf(op, sizeof op, "0x%02X", rule.opcode.value_or(0));
    out << "op=" << op;
    if (rule.firstLba)
        out << ",lba=" << *rule.firstLba << "-" << rule.lastLba.value_or(*rule.firstLba);
    out << ",nth=" << rule.nth << ",times=" << rule.times;
    switch (rule.action) {
    case Action::CheckCondition:
        out << ",sense=" << SenseText(rule.sense);
        break;
    case Action::Transport:
        out << ",srb=" << FailureName(rule.failure);
        break;
    case Action::StatusLost:
        out << ",lost=" << FailureName(rule.failure);
        break;
    case Action::ShortTransfer:
        out << ",short=" << rule.bytes;
        break;
    case Action::Delay:
        out << ",delay-ms=" << rule.delay.count();
        break;
    }
    return out.str();
}

inline const char* OutcomeName(uint32_t status) {
    static const char* const kNames[] = {"RECSTAT_IDLE",           "RECSTAT_IN_PROCESS",
                                         "RECSTAT_COMPLETE",       "RECSTAT_WRITE_ERROR",
                                         "RECSTAT_OPEN_FAILED",    "RECSTAT_READ_FAILED",
                                         "RECSTAT_QUEUE_EMPTY",    "RECSTAT_7",
                                         "RECSTAT_REFILL_TIMEOUT", "RECSTAT_INVALID_ACTION",
                                         "RECSTAT_QUEUE_FAILED",   "RECSTAT_ABORTED"};
    return status < std::size(kNames) ? kNames[status] : "?";
}

inline std::string Sha256Hex(const fs::path& file, uint64_t from, uint64_t bytes) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(from));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> chunk(1 << 20);
    for (uint64_t left = bytes; left > 0 && in;) {
        in.read(chunk.data(), std::streamsize(std::min<uint64_t>(left, chunk.size())));
        const auto got = uint64_t(in.gcount());
        EVP_DigestUpdate(context.get(), chunk.data(), got);
        left -= got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; i++) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

class HostSoak {
public:
    HostSoak(Options options, fs::path dir) : options_(options), dir_(std::move(dir)) {
        std::mt19937_64 rng(options_.seed);
        for (size_t i = 0; i < options_.recorders; i++) {
            Parked p;
            p.name = "rec" + std::to_string(i);
            p.drive = DrawDrive(rng);
            p.store = "discs/" + p.name + ".disc";
            parked_.push_back(p);
        }
        plugs_ = std::vector<PlugState>(parked_.size());
        interruptedLast_.assign(parked_.size(), 0);
    }

    Report run() {
        fs::create_directories(dir_ / "sources");
        writeConfig();
        if (!startHost()) {
            report_.faults.push_back("kilnard did not start: " + ReadFile(dir_ / "kilnard.err"));
            return report_;
        }
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(options_.seconds);
        std::vector<std::thread> workers;
        for (size_t r = 0; r < parked_.size(); r++)
            workers.emplace_back([this, r] { work(r); });
        std::mt19937_64 rng(options_.seed ^ 0x1A7E1A7EULL);
        uint64_t nextInterruption = nextInterruptionAfter(rng, 0);
        while (!stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const uint64_t started = jobsStarted_;
            if ((options_.jobs != 0 && started >= options_.jobs) ||
                (options_.seconds != 0 && std::chrono::steady_clock::now() >= until)) {
                stopping_ = true;
                break;
            }
            if (options_.interruptEvery != 0 && started >= nextInterruption) {
                interrupt(rng, interruptions_++);
                nextInterruption = nextInterruptionAfter(rng, jobsStarted_);
            }
        }
        for (auto& w : workers)
            w.join();
        stopHost();
        return report_;
    }

private:
    struct Parked {
        std::string name;
        DriveSetup drive;
        std::string store;
    };
    struct PlugState {
        std::atomic<bool> running{false}; // its worker polls a job that runs
        std::atomic<bool> gone{false};    // pulled out and not yet back
        std::atomic<uint64_t> pulls{0};   // times it was pulled out
    };
    // Why a job's requests stopped being answered.
    struct Interrupted {};

    uint64_t nextInterruptionAfter(std::mt19937_64& rng, uint64_t started) {
        return started + 1 + rng() % (2 * options_.interruptEvery);
    }

    std::string recorderTable(const Parked& p) const {
        std::ostringstream t;
        t << "[[device]]\nname = \"" << p.name << "\"\nkind = \"emulated-recorder\"\nmedium = \""
          << (p.drive.medium == targets::MediumKind::CdR        ? "cd-r"
              : p.drive.medium == targets::MediumKind::DvdPlusR ? "dvd+r"
                                                                : "dvd-r")
          << "\"\nspeed = " << p.drive.speed << "\nbuffer = " << p.drive.bufferBytes
          << "\nunderrun_protection = " << (p.drive.underrunProtection ? "true" : "false")
          << "\nstore = \"" << p.store << "\"\n";
        return t.str();
    }

    void writeConfig() {
        std::ofstream config(dir_ / "kilnard.toml");
        config << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket()
               << "\"\nsocket_mode = \"0660\"\ntime_scale = " << options_.timeScale
               << "\n[[volume]]\nletter = \"S\"\npath = \"" << (dir_ / "sources").string()
               << "\"\n";
        for (const Parked& p : parked_)
            config << recorderTable(p);
        config << "[[device]]\nname = \"cache0\"\nkind = \"emulated-disk\"\n";
    }

    std::string socket() const { return (dir_ / "kilnard.sock").string(); }

    // --- kilnard's life ---------------------------------------------------------------------

    bool startHost() {
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        if (!daemon_)
            return false;
        // The cache drive's record lives as long as the driver: made after every start.
        try {
            auto admin = kilnar::Client::connect(socket());
            kilnar::Device device = admin->open(parked_[0].name);
            return device.createCacheDrive('S', 0x0001) == 0;
        } catch (const kilnar::Error&) {
            return false;
        }
    }

    void stopHost() {
        if (!daemon_)
            return;
        daemon_->signal(SIGTERM);
        const int code = daemon_->wait();
        if (code != 0)
            fault("kilnard ended with " + std::to_string(code) +
                  " on SIGTERM: " + ReadFile(dir_ / "kilnard.err"));
        daemon_.reset();
    }

    // One interruption: kilnard killed and started again, or a recorder pulled out and put
    // back, while jobs run. The first two are one of each.
    void interrupt(std::mt19937_64& rng, uint64_t index) {
        const bool kill = index == 0 || (index > 1 && rng() % 100 < 35);
        if (kill) {
            {
                std::lock_guard lock(hostMutex_);
                hostDown_ = true;
                ++hostEpoch_;
            }
            daemon_->signal(SIGKILL);
            (void)daemon_->wait();
            daemon_.reset();
            ++report_.kills;
            const bool up = startHost();
            {
                std::lock_guard lock(hostMutex_);
                hostDown_ = !up;
            }
            hostChanged_.notify_all();
            if (!up) {
                fault("kilnard did not start again after a kill: " +
                      ReadFile(dir_ / "kilnard.err"));
                stopping_ = true;
            }
            return;
        }
        // A recorder whose job runs, if one does within a while.
        const size_t first = size_t(rng() % parked_.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (size_t k = 0; !stopping_ && std::chrono::steady_clock::now() < deadline; k++) {
            const size_t r = (first + k) % parked_.size();
            if (!plugs_[r].running) {
                if (k % parked_.size() == parked_.size() - 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            plugs_[r].gone = true;
            ++plugs_[r].pulls;
            std::string message;
            try {
                auto admin = kilnar::Client::connect(socket());
                if (admin->unplug(parked_[r].name, message) != 0)
                    fault("unplug of " + parked_[r].name + " refused: " + message);
                ++report_.unplugs;
                // The pulled unit's last command may still be inside it: the disc goes back
                // into a drive after a while, as a person would.
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 800));
                if (admin->plug(recorderTable(parked_[r]), message) != 0)
                    fault("plug of " + parked_[r].name + " refused: " + message);
            } catch (const kilnar::Error& error) {
                fault(std::string("the administrator's connection failed: ") + error.what());
            }
            {
                std::lock_guard lock(hostMutex_);
                plugs_[r].gone = false;
            }
            hostChanged_.notify_all();
            return;
        }
    }

    // Waits until kilnard serves again (after `epoch`) and the recorder is back.
    void awaitHost(size_t r) {
        std::unique_lock lock(hostMutex_);
        hostChanged_.wait_for(lock, std::chrono::seconds(120),
                              [&] { return (!hostDown_ && !plugs_[r].gone) || stopping_; });
    }

    uint64_t epochNow() {
        std::lock_guard lock(hostMutex_);
        return hostEpoch_;
    }

    void fault(const std::string& text) {
        std::lock_guard lock(reportMutex_);
        report_.faults.push_back(text);
        stopping_ = true;
    }

    // --- one recorder's jobs ------------------------------------------------------------------

    // A worker's connection and its recorder's device, as of a host's life and a plug.
    struct Session {
        std::shared_ptr<kilnar::Client> client;
        kilnar::Device device;
        uint64_t epoch = 0;
        uint64_t pulls = 0;
    };

    // The recorder's disc as its store holds it now, read as the test's own hands.
    std::unique_ptr<targets::EmulatedRecorder> discNow(size_t r) {
        const fs::path copy = dir_ / ("judged-" + parked_[r].name + ".disc");
        std::error_code error;
        fs::copy_file(dir_ / "root" / parked_[r].store, copy, fs::copy_options::overwrite_existing,
                      error);
        if (error)
            return nullptr;
        targets::RecorderConfig config;
        config.medium = parked_[r].drive.medium;
        config.storePath = copy;
        try {
            return std::make_unique<targets::EmulatedRecorder>(config);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    Session connect(size_t r) {
        Session s;
        s.epoch = epochNow();
        s.pulls = plugs_[r].pulls;
        s.client = kilnar::Client::connect(socket());
        s.device = s.client->open(parked_[r].name);
        if (s.device.initCacheLock('S') != 0)
            throw kilnar::Error("the recorder could not be bound to the cache drive");
        return s;
    }

    void work(size_t r) {
        std::optional<Session> session;
        bool needsBlank = true;
        std::vector<GeneratedJob> sessions; // complete jobs whose sessions the disc holds
        for (uint64_t k = 0; !stopping_; k++) {
            const uint64_t seed = SeedOf(options_.seed, r * 1'000'000'007ULL + k);
            GeneratedScenario scenario =
                GenerateScenario(seed, true, &parked_[r].drive, ScenarioLimits{false, false});
            // Each scenario begins on a blank disc.
            needsBlank = true;
            sessions.clear();
            for (GeneratedJob& job : scenario.jobs) {
                if (stopping_)
                    break;
                // A kill or a pull since the last job leaves the old device behind.
                if (session && (session->epoch != epochNow() || session->pulls != plugs_[r].pulls))
                    session.reset();
                if (!session) {
                    awaitHost(r);
                    try {
                        session = connect(r);
                    } catch (const kilnar::Error&) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        continue; // the host went again: the next job
                    }
                }
                const std::string found = runJob(r, *session, scenario, job, needsBlank, sessions);
                if (!found.empty()) {
                    fault(found + "\n" + scenario.describe() + "\n(run seed " +
                          std::to_string(options_.seed) + ", " + parked_[r].name + ")");
                    return;
                }
                if (interruptedLast_[r]) {
                    session.reset();
                    interruptedLast_[r] = false;
                    break; // the scenario's disc is gone with the interruption
                }
            }
        }
    }

    // Runs one job; a fault, or empty. An interruption is judged on what kilnard, restarted or
    // with the recorder back, holds.
    std::string runJob(size_t r, Session& s, const GeneratedScenario& scenario, GeneratedJob& job,
                       bool& needsBlank, std::vector<GeneratedJob>& sessions) {
        const Parked& p = parked_[r];
        const Moment atStart = now(r);
        bool sawEnd = false;
        RECORDING_STATUS last{};
        std::string recordId;
        bool closedAsAsked = false;
        try {
            const auto check = [&](uint32_t status, const char* what) {
                if (status == 0)
                    return;
                if (plugs_[r].pulls != atStart.pulls || plugs_[r].gone)
                    throw Interrupted{};
                throw std::runtime_error(std::string(what) + " failed with 0x" + Hex(status));
            };
            std::string message;
            if (needsBlank) {
                check(s.client->disc(p.name, "blank", message), "blanking the disc");
                sessions.clear();
                needsBlank = false;
            }
            // The client's commands; a request the host no longer answers ends the job here.
            const ScsiCall scsi = [&](std::span<const uint8_t> cdb, std::span<uint8_t> data,
                                      bool dataOut, uint16_t timeout) {
                const kilnar::ScsiResult a = s.device.scsi(cdb, data, dataOut, timeout);
                check(a.status, "a pass-through");
                ScsiAnswer answer{a.good(), a.srbStatus, {}, a.dataLength};
                if (a.sense.size() >= 14)
                    answer.sense = {uint8_t(a.sense[2] & 0x0F), a.sense[12], a.sense[13]};
                return answer;
            };
            TakeUnitAttention(scsi);
            check(s.client->disc(p.name, "info", message), "disc info");
            const json info = json::parse(message);
            if (!info["nextWritable"].is_number())
                return "the disc is closed before the job: " + message;
            job.moveBy(info["nextWritable"].get<int64_t>() - detail::FirstWritable(p.drive.medium));
            if (std::string fault = SelectWriteParameters(scsi, scenario.drive, job);
                !fault.empty())
                return fault;
            std::vector<std::string> rules;
            for (const auto& rule : job.faults)
                rules.push_back(FaultText(rule));
            check(rules.empty() ? s.client->clearFaults(p.name, message)
                                : s.client->setFaults(p.name, rules, message),
                  "the fault script");
            if (job.sessionAtOnce)
                SendCueSheet(scsi, job);

            job.fields.fileName = job.kind.nameSize == 32
                                      ? "\\??\\S:\\j" + std::to_string(r) + ".bin"
                                      : "\\??\\S:\\r" + std::to_string(r) + "\\source image.bin";
            const fs::path source = sourcePath(job);
            fs::create_directories(source.parent_path());
            if (!job.source.writeTo(source))
                return "the source could not be written";
            // A pool or job request right after an abort may meet the write pass still
            // flushing: tried again for a while.
            uint32_t held = 0;
            check(untilNotBusy([&] { return s.device.allocateCache(job.buffers, held); }),
                  "the pool");
            const std::vector<uint8_t> request = BuildJob(job.kind, job.fields);
            check(untilNotBusy([&] { return s.device.control(job.kind.code, request, 0).status; }),
                  "the job request");
            ++jobsStarted_;
            check(s.client->burnOf(p.name, recordId), "the burn record's id");

            plugs_[r].running = true;
            for (uint32_t poll = 0;; poll++) {
                RECORDING_STATUS status{};
                const uint32_t asked =
                    s.device.recordingStatus(status, job.side.abortAtPoll == poll);
                if (asked != 0) {
                    plugs_[r].running = false;
                    check(asked, "the status request");
                }
                if (status.recordingStatus != RECSTAT_IN_PROCESS) {
                    last = status;
                    sawEnd = true;
                    break;
                }
                last = status;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            plugs_[r].running = false;
            check(s.client->clearFaults(p.name, message), "clearing the faults");
            if (last.recordingStatus == RECSTAT_COMPLETE && !job.checksumOnly() &&
                job.closing != Closing::None) {
                ScsiAnswer first;
                if (std::string fault = CloseDisc(scsi, scenario.drive, job, first); !fault.empty())
                    return fault;
                closedAsAsked = true;
            }
        } catch (const kilnar::Error&) {
            return interruptedJob(r, job, sessions, sawEnd, last, recordId, atStart, needsBlank);
        } catch (const Interrupted&) {
            return interruptedJob(r, job, sessions, sawEnd, last, recordId, atStart, needsBlank);
        } catch (const std::exception& error) {
            return error.what();
        }
        plugs_[r].running = false;
        return judgeEnded(r, job, sessions, last, recordId, closedAsAsked, atStart, needsBlank);
    }

    template <typename Request>
    static uint32_t untilNotBusy(const Request& request) {
        constexpr uint32_t kDeviceBusy = 0x80000011;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint32_t status = request();
        while (status == kDeviceBusy && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            status = request();
        }
        return status;
    }

    fs::path sourcePath(const GeneratedJob& job) const {
        std::string relative = job.fields.fileName.substr(7);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        return dir_ / "sources" / relative;
    }

    // --- the judges ---------------------------------------------------------------------------

    std::string judgeDisc(size_t r, const GeneratedJob& job, const JobEnd& end,
                          const std::vector<GeneratedJob>& sessions, int64_t reportedEnd) {
        auto disc = discNow(r);
        if (!disc)
            return "the recorder's store could not be read back";
        const BlockReader read = [&disc](int64_t lba) { return disc->recordedBlock(lba); };
        if (std::string fault = JudgeJob(job, end, read); !fault.empty())
            return fault;
        // The blocks the job said were written survive whatever came after (a checksum-only
        // job counts the blocks it summed).
        for (int64_t lba = job.firstLba(); !job.checksumOnly() && lba < reportedEnd; lba++)
            if (!read(lba))
                return "block " + std::to_string(lba) + " is gone, though the job reported " +
                       "it written";
        for (size_t i = 0; i < sessions.size(); i++) {
            const int64_t later =
                i + 1 < sessions.size() ? sessions[i + 1].firstLba() : job.firstLba();
            if (std::string fault = JudgeEarlierSession(sessions[i], read, later); !fault.empty())
                return fault;
        }
        return {};
    }

    // The burn record of the job, once the book has its end: what it claims against what the
    // job did and the disc holds. `seen`: the final status the client read, if it read one. A
    // claim that is not so goes into the report's lies; a record that cannot be read at all is
    // a fault.
    // Where the host's life and a recorder's plugs stood.
    struct Moment {
        uint64_t epoch;
        uint64_t pulls;
    };
    Moment now(size_t r) { return {epochNow(), plugs_[r].pulls}; }

    std::string judgeRecord(size_t r, const GeneratedJob& job, const std::string& id,
                            const RECORDING_STATUS* seen, Moment since) {
        if (id.empty())
            return "the job has no burn record";
        json record;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                auto client = kilnar::Client::connect(socket());
                std::string document;
                if (const uint32_t status = client->burn(id, document); status != 0) {
                    constexpr uint32_t kNotFound = 0xC0000225;
                    if (status != kNotFound || epochNow() == since.epoch)
                        return "burn record " + id + " cannot be read";
                    // The kill took a record the book had not yet written down.
                    std::lock_guard lock(reportMutex_);
                    report_.lies.push_back("burn record " + id + " of a job that started is gone " +
                                           "after kilnard was killed\n  (job seed " +
                                           std::to_string(job.seed) + ", run seed " +
                                           std::to_string(options_.seed) + ", " + parked_[r].name +
                                           ")");
                    return {};
                }
                record = json::parse(document);
            } catch (const kilnar::Error&) {
                awaitHost(r);
                continue;
            }
            if (record.value("outcome", "") != "RECSTAT_IN_PROCESS")
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return "burn record " + id + " still says the job runs, long after its end";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        {
            std::lock_guard lock(reportMutex_);
            ++report_.records;
        }
        // A kill or a pull before the book had noted the job's end leaves it unknowing: a book
        // killed says it does not know how the job ended, a recorder pulled out ends its job's
        // record as gone. Any other record names the end.
        const bool killed = epochNow() != since.epoch;
        const bool pulled = plugs_[r].pulls != since.pulls;
        const std::string outcome = record.value("outcome", "");
        const std::string lie = "burn record " + id + " (" + outcome + ") ";
        std::vector<std::string> lies;
        const auto note = [&lies](std::string text) { lies.push_back(std::move(text)); };
        const bool honestlyUnknown =
            (killed && outcome == "UNKNOWN") || (pulled && outcome == "DEVICE_GONE");
        // A complete checksum-only job wrote nothing: the book names it so.
        const std::string expected =
            seen != nullptr && job.checksumOnly() && seen->recordingStatus == RECSTAT_COMPLETE
                ? "CHECKSUMMED"
            : seen != nullptr ? OutcomeName(seen->recordingStatus)
                              : "";
        if (seen != nullptr && !honestlyUnknown && outcome != expected)
            note(lie + "does not name the end the client saw, " + expected);
        if (seen == nullptr && !honestlyUnknown && outcome.rfind("RECSTAT_", 0) != 0 &&
            outcome != "CHECKSUMMED")
            note(lie + "names no end");
        if (record["ended"].is_null() && outcome != "UNKNOWN")
            note(lie + "has no end time");
        // What it says was written is on the disc.
        auto disc = discNow(r);
        if (!disc)
            return "the recorder's store could not be read back";
        int64_t recorded = 0;
        for (int64_t lba = job.firstLba(); lba < job.endLba() && disc->recordedBlock(lba); lba++)
            recorded++;
        const uint64_t claimed = record.value("blocksWritten", uint64_t(0));
        if (!job.checksumOnly() && claimed > uint64_t(recorded))
            note(lie + "says " + std::to_string(claimed) + " blocks were written; the disc " +
                 "holds " + std::to_string(recorded) + " of the job's");
        if (outcome == "RECSTAT_COMPLETE" && !job.checksumOnly() &&
            recorded != job.endLba() - job.firstLba())
            note(lie + "says the job completed; the disc holds " + std::to_string(recorded) +
                 " of its " + std::to_string(job.endLba() - job.firstLba()) + " blocks");
        if (seen != nullptr && seen->recordingStatus == RECSTAT_WRITE_ERROR &&
            outcome == OutcomeName(seen->recordingStatus)) {
            const json& failure = record["failure"];
            if (!failure.is_object())
                note(lie + "tells no failed command");
            else if (failure.value("senseKey", -1) != (seen->senseData[2] & 0x0F) ||
                     failure.value("asc", -1) != seen->senseData[12] ||
                     failure.value("ascq", -1) != seen->senseData[13])
                note(lie + "tells another sense than the status record");
        }
        // The digest of what a one-track job read, in order from its first sector.
        if (seen != nullptr && seen->recordingStatus == RECSTAT_COMPLETE &&
            job.fields.numTracks == 1 && record["source"]["sha256"].is_string()) {
            const TrackRecord& t = job.fields.tracks[0];
            const uint64_t from =
                uint64_t(t.hdStartBlock) * 512 +
                (job.kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX ? job.fields.fileOffsetBase : 0);
            uint64_t bytes = 0;
            for (uint32_t done = 0; done < t.nBlocks; done += kPacketBlocks)
                bytes += (uint64_t(std::min(kPacketBlocks, t.nBlocks - done)) * t.blockSize + 511) /
                         512 * 512;
            bytes =
                std::min<uint64_t>(bytes, job.source.size() - std::min(job.source.size(), from));
            if (record["source"].value("bytesRead", uint64_t(0)) != bytes)
                note(lie + "says " +
                     std::to_string(record["source"].value("bytesRead", uint64_t(0))) +
                     " bytes were read; the job read " + std::to_string(bytes));
            if (record["source"]["sha256"] != Sha256Hex(sourcePath(job), from, bytes))
                note(lie + "gives a digest of something other than what the job read");
        }
        for (const std::string& text : lies) {
            std::lock_guard lock(reportMutex_);
            report_.lies.push_back(text + "\n  (job seed " + std::to_string(job.seed) +
                                   ", run seed " + std::to_string(options_.seed) + ", " +
                                   parked_[r].name + ")");
        }
        return {};
    }

    std::string judgeEnded(size_t r, GeneratedJob& job, std::vector<GeneratedJob>& sessions,
                           const RECORDING_STATUS& status, const std::string& id, bool closed,
                           Moment atStart, bool& needsBlank) {
        JobEnd end;
        end.status = status;
        // kilnard asks the unit about its disc and buffer through the driver too.
        end.othersCommands = true;
        if (job.enders.size() == 1 && job.enders[0].certain &&
            status.recordingStatus == job.enders[0].certain->status) {
            const std::string other =
                judge_detail::CheckCertain(*job.enders[0].certain, status, false);
            if (!other.empty()) {
                std::lock_guard lock(reportMutex_);
                report_.lies.push_back("the status record a client reads " + other +
                                       "\n  (job seed " + std::to_string(job.seed) + ", run seed " +
                                       std::to_string(options_.seed) + ", " + parked_[r].name +
                                       ")");
            }
        }
        // The record first: the book keeps a user's newest records, and this job's is not one
        // of them for long among the other recorders' jobs.
        if (std::string fault = judgeRecord(r, job, id, &status, atStart); !fault.empty())
            return "job seed " + std::to_string(job.seed) + ": " + fault;
        if (std::string fault = judgeDisc(r, job, end, sessions, job.firstLba()); !fault.empty())
            return "job seed " + std::to_string(job.seed) + ": " + fault;
        const bool complete = status.recordingStatus == RECSTAT_COMPLETE;
        {
            std::lock_guard lock(reportMutex_);
            ++report_.jobs;
            report_.complete += complete ? 1 : 0;
            if (!complete) {
                ++report_.failed;
                report_.certain += job.enders.size() == 1 && job.enders[0].certain ? 1 : 0;
            }
        }
        if (!complete) {
            needsBlank = true;
            return {};
        }
        if (!job.checksumOnly())
            sessions.push_back(job);
        auto disc = discNow(r);
        if (!disc)
            return "the recorder's store could not be read back";
        const targets::DiscStatus now = disc->state().discStatus;
        if (closed && now != DiscStatusAfter(parked_[r].drive, job))
            return "job seed " + std::to_string(job.seed) + ": after \"" +
                   detail::ClosingName(job.closing) + "\" the disc's state is " +
                   std::to_string(int(now));
        if (now == targets::DiscStatus::Closed)
            needsBlank = true;
        return {};
    }

    std::string interruptedJob(size_t r, GeneratedJob& job, std::vector<GeneratedJob>& sessions,
                               bool sawEnd, const RECORDING_STATUS& last, const std::string& id,
                               Moment atStart, bool& needsBlank) {
        plugs_[r].running = false;
        interruptedLast_[r] = true;
        needsBlank = true;
        awaitHost(r);
        if (stopping_ && hostDown_)
            return {};
        {
            std::lock_guard lock(reportMutex_);
            ++report_.interrupted;
        }
        // The job's request never went out, or the host went before it answered.
        if (id.empty())
            return {};
        JobEnd end;
        end.statusKnown = sawEnd;
        end.status = last;
        end.othersCommands = true;
        // The count holds the packets written, from the request's starting value.
        const int64_t reported =
            job.firstLba() + int64_t(last.blocksWritten) - int64_t(job.fields.blocksWritten);
        const int64_t reportedEnd =
            last.blocksWritten >= job.fields.blocksWritten ? reported : job.firstLba();
        if (std::string fault = judgeRecord(r, job, id, sawEnd ? &last : nullptr, atStart);
            !fault.empty())
            return "job seed " + std::to_string(job.seed) + " (interrupted): " + fault;
        if (std::string fault = judgeDisc(r, job, end, sessions, reportedEnd); !fault.empty())
            return "job seed " + std::to_string(job.seed) + " (interrupted): " + fault;
        sessions.clear();
        return {};
    }

    static std::string Hex(uint32_t value) {
        char text[12];
        std::snprintf(text, sizeof text, "%08X", value);
        return text;
    }

    Options options_;
    fs::path dir_;
    std::vector<Parked> parked_;
    std::vector<PlugState> plugs_;
    std::unique_ptr<ChildProcess> daemon_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> jobsStarted_{0};
    uint64_t interruptions_ = 0; // the controller's own
    std::mutex hostMutex_; // guards hostDown_ and hostEpoch_, and orders plugs_[].gone's changes
    std::condition_variable hostChanged_;
    bool hostDown_ = false;
    uint64_t hostEpoch_ = 0;
    std::mutex reportMutex_; // guards report_
    Report report_;
    std::vector<char> interruptedLast_; // by recorder; each entry its worker's own
};

} // namespace kilnar_test::soak
