// Whole recording jobs through a kilnard process: the fixture writes a configuration, starts
// the host, makes sources on a drive letter, builds job records, waits for a job's end and
// reads back what the recorder holds. Every test ends with the host stopping cleanly: exit
// code 0 means its verifier found nothing and nothing leaked.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"

namespace kilnar_test {

namespace e2e {

namespace fs = std::filesystem;

inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint32_t kUserBlock = 2048;
// A blank CD is written from the start of track 1's pre-gap, 150 blocks before LBA 0.
inline constexpr uint32_t kCdPregapBlocks = 150;
inline constexpr uint32_t kCdFirstLba = uint32_t(-150);

// Bytes that differ from block to block and from byte to byte, and from one `seed` to another.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; i++)
        out[i] = uint8_t((i / 2048) * 29 + (i % 2048) * 3 + seed * 101 + (i >> 16));
    return out;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
    return {bytes.begin() + long(offset), bytes.begin() + long(offset + size)};
}

// A DVD recording as the drive leaves it after the job's flush: its last 16-block ECC block
// filled up with zero blocks.
inline std::vector<uint8_t> EccPadded(std::vector<uint8_t> bytes) {
    constexpr size_t kEccBlock = 16 * 2048;
    bytes.resize((bytes.size() + kEccBlock - 1) / kEccBlock * kEccBlock, 0);
    return bytes;
}

// Lower-case hex, as the burn records write digests.
inline std::string Sha256(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        static const char kHex[] = "0123456789abcdef";
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Where a source is placed on the host and how a job names it.
struct Source {
    fs::path path;
    std::string objectName; // \??\S:\name
};

// The fields of a job; each record kind takes what it carries.
struct Job {
    std::string objectName;
    uint8_t buffered = 1;
    uint8_t checksumOnly = 0;
    uint32_t fileOffsetBase = 0; // RECORD_DISC_EX only
    uint32_t pregapStartBlock = 0;
    uint32_t pregapBlockSize = 0;
    uint32_t pregapBlocks = 0;
    uint8_t pregapHeaders = 0;
    uint8_t pregapTrackNumber = 0;
    uint32_t jobOptions = 0;
    uint32_t refillPercent = 0;
    std::vector<TrackRecord> tracks;
};

template <typename Record>
void FillCommon(Record& r, const Job& job) {
    r.pregapStartBlock = job.pregapStartBlock;
    r.pregapBlockSize = job.pregapBlockSize;
    r.pregapBlocks = job.pregapBlocks;
    r.numTracks = uint32_t(job.tracks.size());
    r.jobOptions = job.jobOptions;
    r.refillPercent = job.refillPercent;
    r.bPregapHeaders = job.pregapHeaders;
    r.pregapTrackNumber = job.pregapTrackNumber;
}

template <typename Record>
void FillTable(Record& r, const Job& job) {
    r.bBuffered = job.buffered;
    r.bChecksumOnly = job.checksumOnly;
    for (size_t i = 0; i < job.tracks.size() && i < MAX_TRACKS; i++)
        r.tracks[i] = job.tracks[i];
}

inline RECORD_DISC_EX2_REQUEST Ex2Record(const Job& job) {
    RECORD_DISC_EX2_REQUEST r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.fileName, job.objectName.c_str(), sizeof(r.fileName) - 1);
    FillCommon(r, job);
    FillTable(r, job);
    return r;
}

inline RECORD_DISC_REQUEST DiscRecord(const Job& job) {
    RECORD_DISC_REQUEST r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.fileName, job.objectName.c_str(), sizeof(r.fileName) - 1);
    FillCommon(r, job);
    FillTable(r, job);
    return r;
}

inline RECORD_DISC_EX_REQUEST ExRecord(const Job& job) {
    RECORD_DISC_EX_REQUEST r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.fileName, job.objectName.c_str(), sizeof(r.fileName) - 1);
    FillCommon(r, job);
    r.fileOffsetBase = job.fileOffsetBase;
    r.track = job.tracks.at(0);
    return r;
}

// A [[device]] table of an emulated recorder; `extra` holds further keys, one a line.
inline std::string Recorder(const std::string& name, const std::string& medium,
                            const std::string& extra = "") {
    return "[[device]]\nname = \"" + name + "\"\nkind = \"emulated-recorder\"\nmedium = \"" +
           medium + "\"\n" + extra;
}

// Polls the status record until the job is no longer in process. The deadline only keeps a
// hung job from hanging the suite; it is far beyond any job here.
inline RECORDING_STATUS AwaitEnd(kilnar::Device& recorder) {
    RECORDING_STATUS status{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (recorder.recordingStatus(status) != 0)
            break;
    } while (status.recordingStatus == RECSTAT_IN_PROCESS &&
             std::chrono::steady_clock::now() < deadline);
    return status;
}

// Polls the status record until `reached` holds; the last record seen.
inline RECORDING_STATUS AwaitStatus(kilnar::Device& recorder,
                                    const std::function<bool(const RECORDING_STATUS&)>& reached) {
    RECORDING_STATUS status{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (recorder.recordingStatus(status) != 0)
            break;
    } while (!reached(status) && std::chrono::steady_clock::now() < deadline);
    return status;
}

} // namespace e2e

class RecordingE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (e2e::fs::temp_directory_path() / "kilnar-rec-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Sources are read with a client's identity, which may be another user's.
        e2e::fs::permissions(dir_, e2e::fs::perms(0755));
        socket_ = (dir_ / "kilnard.sock").string();
        e2e::fs::create_directories(dir_ / "sources");
        e2e::fs::permissions(dir_ / "sources", e2e::fs::perms(0755));
    }

    void TearDown() override {
        stopHost();
        std::error_code ignored;
        e2e::fs::remove_all(dir_, ignored);
    }

    // Starts kilnard with drive S: on the sources directory and the [[device]] tables given.
    // A second of the driver's and the recorders' time lasts `timeScale` seconds; `hostKeys`
    // are more keys of the [host] table, one a line. A host that does not start ends the test
    // (by an exception, so no caller goes on without it).
    void startHost(const std::string& devices, double timeScale = 0.01,
                   const std::string& socketMode = "0660", const std::string& hostKeys = "") {
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\nsocket_mode = \"" << socketMode << "\"\ntime_scale = " << timeScale << "\n"
            << hostKeys << "[[volume]]\nletter = \"S\"\npath = \"" << (dir_ / "sources").string()
            << "\"\n"
            << devices;
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        if (daemon_ == nullptr)
            throw std::runtime_error("kilnard did not start: " + ReadFile(dir_ / "kilnard.err"));
        client_ = kilnar::Client::connect(socket_);
    }

    // Forks a client process. The test's own connection goes first and comes back after: its
    // reply thread must not exist at the fork, since a child forked from a process with threads
    // may not start threads of its own under the thread sanitizer.
    pid_t forkClient(const std::function<int()>& body) {
        EXPECT_EQ(client_.use_count(), 1) << "a Device still holds the test's connection";
        client_.reset();
        const pid_t pid = Fork(body);
        client_ = kilnar::Client::connect(socket_);
        return pid;
    }

    // Stops the host: whatever the jobs did, it ends with exit code 0.
    void stopHost() {
        if (!daemon_)
            return;
        client_.reset();
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
        daemon_.reset();
    }

    // The CLI as root types it, against this host.
    Outcome cli(std::vector<std::string> args) const {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(args, dir_);
    }

    e2e::Source source(const std::string& name, const std::vector<uint8_t>& bytes,
                       e2e::fs::perms mode = e2e::fs::perms(0644)) const {
        const e2e::fs::path path = dir_ / "sources" / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        e2e::fs::permissions(path, mode);
        return {path, "\\??\\S:\\" + name};
    }

    // Opens `target`, gives it `buffers` cache buffers and starts `job` as an EX2 record.
    kilnar::Device startEx2(const std::string& target, const e2e::Job& job, uint32_t buffers = 16) {
        kilnar::Device recorder = client_->open(target);
        uint32_t held = 0;
        EXPECT_EQ(recorder.allocateCache(buffers, held), 0u);
        EXPECT_EQ(held, buffers);
        EXPECT_EQ(recorder.recordDiscEx2(e2e::Ex2Record(job)), 0u);
        return recorder;
    }

    // The disc's user data from LBA 0 as an ISO image.
    std::vector<uint8_t> exportIso(const std::string& target) {
        const e2e::fs::path file = dir_ / (target + ".iso");
        std::string message;
        EXPECT_EQ(client_->exportDisc(target, false, file.string(), "", message), 0u) << message;
        return ReadBytes(file);
    }

    // Every recorded block as a raw 2352-byte sector, the pre-gap included.
    std::vector<uint8_t> exportBin(const std::string& target) {
        const e2e::fs::path bin = dir_ / (target + ".bin");
        std::string message;
        EXPECT_EQ(
            client_->exportDisc(target, true, bin.string(), (dir_ / "disc.cue").string(), message),
            0u)
            << message;
        return ReadBytes(bin);
    }

    // User data read back through the driver's pass-through, 16 blocks per READ(10).
    static std::vector<uint8_t> ReadBack(kilnar::Device& recorder, uint32_t lba, uint32_t blocks) {
        std::vector<uint8_t> out;
        for (uint32_t done = 0; done < blocks;) {
            const uint32_t count = std::min<uint32_t>(16, blocks - done);
            const uint32_t at = lba + done;
            const uint8_t cdb[10] = {0x28,
                                     0,
                                     uint8_t(at >> 24),
                                     uint8_t(at >> 16),
                                     uint8_t(at >> 8),
                                     uint8_t(at),
                                     0,
                                     0,
                                     uint8_t(count),
                                     0};
            std::vector<uint8_t> data(size_t(count) * e2e::kUserBlock);
            const kilnar::ScsiResult result = recorder.scsi(cdb, data, false);
            EXPECT_TRUE(result.good()) << "READ(10) of LBA " << int32_t(at);
            if (!result.good())
                return out;
            e2e::Append(out, data);
            done += count;
        }
        return out;
    }

    // The trace from its start, one string.
    std::string trace() {
        uint64_t next = 0;
        std::string text;
        for (const std::string& line : client_->trace(0, next))
            text += line + (line.ends_with('\n') ? "" : "\n");
        return text;
    }

    // Waits for a trace line holding `text`, which a thread may write just after the status
    // record changed; false when it never comes.
    bool awaitTrace(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (trace().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // "Kilnar[N]: " of the device for `target`.
    std::string tracePrefix(const std::string& target) {
        for (const kilnar::DeviceInfo& info : client_->devices())
            if (info.target == target && info.number)
                return "Kilnar[" + std::to_string(*info.number) + "]: ";
        ADD_FAILURE() << "no device for " << target;
        return "Kilnar[?]: ";
    }

    static std::vector<uint8_t> ReadBytes(const e2e::fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    e2e::fs::path dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
    std::shared_ptr<kilnar::Client> client_;
};

} // namespace kilnar_test
