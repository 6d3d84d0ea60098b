// A started recorder whose jobs run through the real read and write threads: sources are files
// of a volume S in a temporary directory, the recorder is a scripted target that takes every
// WRITE unless a rule says otherwise, and a job is followed until both its threads are done.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "job_request_builder.h"
#include "kilnar.h"

namespace kilnar_test {

inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kTestUnitReadyOp = 0x00;
inline constexpr uint8_t kSyncCache = 0x35;

// Bytes whose value tells where they lie in the source.
inline std::vector<uint8_t> SourceBytes(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = uint8_t((i / 512) * 31 + i * 7 + seed);
    return bytes;
}

// One WRITE(10) as the recorder saw it.
struct SeenWrite {
    uint32_t lba;
    uint16_t blocks;
    uint8_t control;
    std::vector<uint8_t> data;
};

class RecordingFixture : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        volume_ = std::filesystem::temp_directory_path() /
                  ("kilnar-rec-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(volume_);
        std::filesystem::create_directories(volume_);
        ASSERT_TRUE(sys().setVolume('S', volume_));
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        target_ = MakeTarget("KILNAR", "TEST RECORDER");
        // The recorder takes every WRITE and cache flush that no rule of a test answers.
        target_->setHandler(
            [](const scsiport::ScsiCommand& command) -> std::optional<scsiport::ScsiOutcome> {
                if (command.cdb.empty() ||
                    (command.cdb[0] != kWrite10 && command.cdb[0] != kSyncCache))
                    return std::nullopt;
                scsiport::ScsiOutcome outcome;
                outcome.bytesMoved = uint32_t(command.data.size());
                return outcome;
            });
        node_ = plug(target_);
        fdo_ = fdoOf(node_);
        ASSERT_NE(fdo_, nullptr);
        writer_ = CdRecorderWriterExtension(fdo_);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (target_) {
            target_->open(kWrite10);
            target_->open(kTestUnitReadyOp);
        }
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(volume_, ignored);
    }

    // Writes a source file on volume S and returns its object name.
    std::string source(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(volume_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return "\\??\\S:\\" + name;
    }

    nt::DeviceHandle::Result control(ULONG code, const void* input, ULONG inputLength,
                                     void* output = nullptr, ULONG outputLength = 0) {
        return handle_->control(code, input, inputLength, output, outputLength);
    }
    NTSTATUS allocate(ULONG count) {
        ULONG buffer = count;
        return control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffer, sizeof(buffer), &buffer,
                       sizeof(buffer))
            .status;
    }
    NTSTATUS startJob(const JobFields& job, const JobKind& kind = kRecordDiscEx2) {
        std::vector<uint8_t> bytes = BuildJob(kind, job);
        return control(kind.code, bytes.data(), ULONG(bytes.size())).status;
    }
    RECORDING_STATUS status(bool abort = false) {
        uint8_t input[8] = {};
        input[4] = abort ? 1 : 0;
        RECORDING_STATUS record;
        std::memset(&record, 0, sizeof(record));
        EXPECT_EQ(control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input), &record,
                          sizeof(record))
                      .status,
                  STATUS_SUCCESS);
        return record;
    }
    ULONG jobSides() {
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        const ULONG sides = writer_->jobSides;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        return sides;
    }
    // The job's final status record, once both threads are done with it.
    RECORDING_STATUS awaitEnd() {
        EXPECT_TRUE(WaitFor([&] { return jobSides() == 0; })) << "the job never ended";
        return status();
    }
    // Starts a job on a fresh pool and follows it to its end.
    RECORDING_STATUS record(const JobFields& job, ULONG buffers = 16) {
        EXPECT_EQ(allocate(buffers), STATUS_SUCCESS);
        EXPECT_EQ(startJob(job), STATUS_SUCCESS);
        return awaitEnd();
    }

    template <typename Predicate>
    [[nodiscard]] static bool WaitFor(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::vector<SeenWrite> writes() const {
        std::vector<SeenWrite> seen;
        for (const auto& c : target_->commands()) {
            if (c.opcode() != kWrite10)
                continue;
            seen.push_back(
                SeenWrite{uint32_t(c.cdb[2] << 24 | c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5]),
                          uint16_t(c.cdb[7] << 8 | c.cdb[8]), c.cdb[9], c.dataOut});
        }
        return seen;
    }
    // Every byte written, in order.
    std::vector<uint8_t> written() const {
        std::vector<uint8_t> all;
        for (const auto& w : writes())
            all.insert(all.end(), w.data.begin(), w.data.end());
        return all;
    }

    std::filesystem::path volume_;
    std::shared_ptr<ScriptedTarget> target_;
    pnp::DeviceNode* node_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    std::unique_ptr<nt::DeviceHandle> handle_;
};

// Reads of sources as the read hook saw them.
class ReadLog {
public:
    struct Read {
        uint64_t offset;
        ULONG length;
    };
    NTSTATUS note(uint64_t offset, ULONG length) {
        std::lock_guard lock(mutex_);
        reads_.push_back({offset, length});
        return STATUS_SUCCESS;
    }
    std::vector<Read> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Read> reads_;
};

} // namespace kilnar_test
