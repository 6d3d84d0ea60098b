// The driver on the emulated recorder: client commands through the pass-through request that
// record a disc and read it back, unit readiness and cache flush against the recorder's fault
// script, transport failures, and what the parameters and properties requests report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "kilnar.h"
#include "kilnar_messages.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test {
namespace {

using scsiport::TransportFailure;
using targets::EmulatedRecorder;
using targets::FaultRule;
using targets::MediumKind;
// Both can give the caller their own last outcome; these tests pass no record for it.
using RecoveryFn = BOOLEAN(PDEVICE_OBJECT, PSCSI_RESULT);
using ScsiRequestFn = BOOLEAN(PDEVICE_OBJECT, UCHAR, const UCHAR*, ULONG, PVOID, BOOLEAN, ULONG,
                              PSCSI_RESULT);

constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint32_t kBlock = 2048;

// Builds a ten-byte CDB with the address big-endian in bytes 2 to 5 and the block count in bytes 7
// and 8. The address goes through int32_t so that the negative addresses of a CD keep their two's
// complement form: -150 becomes FF FF FF 6A.
std::vector<uint8_t> Cdb10(uint8_t opcode, int64_t lba, uint16_t blocks) {
    const auto a = uint32_t(int32_t(lba));
    return {opcode,     0, uint8_t(a >> 24),     uint8_t(a >> 16), uint8_t(a >> 8),
            uint8_t(a), 0, uint8_t(blocks >> 8), uint8_t(blocks),  0};
}

// Blocks whose bytes tell where they belong.
std::vector<uint8_t> Pattern(int64_t lba, uint16_t blocks) {
    // Neighbouring blocks differ by 13 in every byte, so a block stored one address off does not
    // compare equal. The arithmetic wraps modulo 256, also below zero: block -150 starts with byte
    // 98, since -1950 + 2048 = 98.
    std::vector<uint8_t> bytes(size_t(blocks) * kBlock);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t((lba + int64_t(i / kBlock)) * 13 + int64_t(i % kBlock) * 7);
    return bytes;
}

// The request holds the raw address of the vector's bytes, so `data` must stay alive and must not
// be resized until the request has been sent. Without data, both the length and the address are
// zero.
SCSI_OPERATION_REQUEST Operation(const std::vector<uint8_t>& cdb, bool dataOut,
                                 std::vector<uint8_t>* data) {
    SCSI_OPERATION_REQUEST request;
    // Bytes other than zero in the fields that are not set here let a test tell what the driver
    // wrote from what was merely left over. The CDB is cleared again, so the bytes past a short
    // command are zero.
    std::memset(&request, 0xEE, sizeof(request));
    std::memset(request.cdb, 0, sizeof(request.cdb));
    std::memcpy(request.cdb, cdb.data(), cdb.size());
    request.cdbLength = uint8_t(cdb.size());
    request.dataOut = dataOut ? 1 : 0;
    request.timeOut = 30;
    request.dataLength = data ? uint32_t(data->size()) : 0;
    // The record carries the address as two 32-bit halves, so its layout does not depend on the
    // pointer size; the high half is zero in a 32-bit build.
    const auto address = uint64_t(reinterpret_cast<uintptr_t>(data ? data->data() : nullptr));
    request.dataBuffer = uint32_t(address);
    request.dataBufferHigh = uint32_t(address >> 32);
    request.senseLength = 18;
    return request;
}

struct Sense {
    uint8_t key, asc, ascq;
    friend bool operator==(const Sense&, const Sense&) = default;
};
// Reads fixed-format sense data. The mask drops the flag bits that share byte 2 with the sense
// key. The buffer must hold at least 14 bytes; the 18 that Operation asks for cover that.
Sense SenseOf(const UCHAR* bytes) {
    return {uint8_t(bytes[2] & 0x0F), bytes[12], bytes[13]};
}
std::ostream& operator<<(std::ostream& out, const Sense& s) {
    // The casts to int matter: a uint8_t would be printed as a character.
    return out << std::hex << int(s.key) << "/" << int(s.asc) << "/" << int(s.ascq);
}
constexpr Sense kInvalidAddressForWrite{0x05, 0x21, 0x02};

// What a blank disc of one kind must show: the profile number in the configuration reply, and the
// address where its first WRITE has to start.
struct MediumCase {
    const char* name;
    MediumKind medium;
    uint16_t profile;
    // On a CD the two-second pre-gap (2 x 75 blocks) lies before block 0 and is recorded first,
    // hence -150.
    int64_t firstWritable;
};

// Media written in sequence from a single next writable address. DVD-RW appears here unformatted,
// with profile 0x0014; kOverwrites has the same medium after a format.
const MediumCase kMedia[] = {
    {"CdR", MediumKind::CdR, 0x0009, -150},
    {"CdRw", MediumKind::CdRw, 0x000A, -150},
    {"DvdMinusR", MediumKind::DvdMinusR, 0x0011, 0},
    {"DvdMinusRw", MediumKind::DvdMinusRw, 0x0014, 0},
    {"DvdPlusR", MediumKind::DvdPlusR, 0x001B, 0},
    {"DvdPlusRDl", MediumKind::DvdPlusRDl, 0x002B, 0},
    {"DvdMinusRDl", MediumKind::DvdMinusRDl, 0x0015, 0},
    {"BdR", MediumKind::BdR, 0x0041, 0},
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest takes only letters, digits and underscores in a test name, which is why the
    // tables spell out "Minus" and "Plus".
    return info.param.name;
}

// A failing case is named, not dumped as bytes.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
// GoogleTest finds this through the namespace of the case types. The constraint limits it to types
// with a `name`, so that others, such as Sense, keep their own way of printing.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// SetUp only loads the driver; there is no device until a test calls start() with the medium it
// wants. start() uses ASSERT, which leaves only start() itself, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
class DriverOnRecorderTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The handle is null when start() failed early or was never called. It is closed before
        // the base fixture takes down what it refers to.
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
    }

    // A recorder with a blank disc of `medium` on a bus with `limits`, started by the driver
    // through plug and play and opened as a client opens it.
    void start(MediumKind medium, scsiport::AdapterLimits limits = {}, uint64_t speed = 0) {
        bus_.reset(); // one bus per port number at a time
        bus_ = std::make_unique<scsiport::ScsiBus>(0, limits);
        targets::RecorderConfig config;
        config.vendor = "ACME";
        config.product = "BURNER 9000";
        config.revision = "4.2a";
        config.medium = medium;
        config.speedBytesPerSecond = speed;
        // The drive's own delays run on this clock, so a long format or burn is shortened by the
        // tests' time scale.
        config.clock = std::make_shared<targets::SteadyRecorderClock>(kTestTimeScale);
        recorder_ = std::make_shared<EmulatedRecorder>(config);
        pdo_ = bus_->plug(recorder_, nextAddress());
        ASSERT_NE(pdo_, nullptr);
        (void)pnp_->enumerate(*bus_);
        // The node is looked up only after the bus has been enumerated, because enumeration is
        // what makes plug and play aware of the new device.
        node_ = pnp_->findByPdo(pdo_);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(pnp_->addAndStart(*node_, image_->driverObject()), STATUS_SUCCESS);
        fdo_ = fdoOf(node_);
        writer_ = CdRecorderWriterExtension(fdo_);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
        // Counted last, so that whatever was logged while the device started is not taken for an
        // event of the test.
        eventsBefore_ = sys().eventLog().records().size();
    }

    // Sends the record as a user-mode client; it comes back in place.
    nt::DeviceHandle::Result exec(SCSI_OPERATION_REQUEST& request) {
        // The scope makes the call count as user mode in the test's own address space, and ends
        // when exec returns.
        nt::ClientScope scope(UserMode, space_.get());
        // Two outcomes come back: the returned status says whether the driver handled the request,
        // and `srbStatus` in the record says how the command ended. A WRITE the drive refuses
        // still gives STATUS_SUCCESS here.
        return handle_->control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, &request, sizeof(request),
                                &request, sizeof(request));
    }
    // `data` must be whole blocks of 2048 bytes. Only the request's own status is checked; the
    // command's outcome is left to the caller, since several tests expect the WRITE to fail.
    SCSI_OPERATION_REQUEST write(int64_t lba, std::vector<uint8_t>& data) {
        auto request = Operation(Cdb10(0x2A, lba, uint16_t(data.size() / kBlock)), true, &data);
        EXPECT_EQ(exec(request).status, STATUS_SUCCESS);
        return request;
    }
    std::vector<uint8_t> read(int64_t lba, uint16_t blocks) {
        // The 0xCC fill makes bytes that the drive did not deliver stand out in the caller's
        // comparison.
        std::vector<uint8_t> data(size_t(blocks) * kBlock, 0xCC);
        auto request = Operation(Cdb10(0x28, lba, blocks), false, &data);
        EXPECT_EQ(exec(request).status, STATUS_SUCCESS);
        EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);
        return data;
    }
    // Returns everything logged since start(), not since the last call, so a second call repeats
    // the earlier events.
    std::vector<nt::EventRecord> newEvents() {
        auto records = sys().eventLog().records();
        return {records.begin() + static_cast<long>(eventsBefore_), records.end()};
    }

    // Shared with the bus, so a test can look at the disc and add faults while the driver is using
    // the device.
    std::shared_ptr<EmulatedRecorder> recorder_;
    PDEVICE_OBJECT pdo_ = nullptr;
    pnp::DeviceNode* node_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    // The driver's own extension of the device object; RecoveryTest reads the result area in it
    // directly.
    PWRITER_EXTENSION writer_ = nullptr;
    std::unique_ptr<nt::DeviceHandle> handle_;
    std::unique_ptr<nt::ClientAddressSpace> space_ = nt::MakeSelfAddressSpace();
    size_t eventsBefore_ = 0;
};

class MediumTest : public DriverOnRecorderTest, public ::testing::WithParamInterface<MediumCase> {
protected:
    void SetUp() override {
        DriverOnRecorderTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(GetParam().medium));
    }
};

// The recorder's power-on attention is the driver's, taken when it starts the device; one
// that comes later (a reset of the unit) is the client's to see.
TEST_P(MediumTest, TheFirstClientCommandFindsTheDriveReady) {
    auto request = Operation({0x00, 0, 0, 0, 0, 0}, false, nullptr);
    ASSERT_EQ(exec(request).status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);

    // The reset raises a new unit attention. The ioctl itself still succeeds, and the client finds
    // 06/29 in the sense data of its own command.
    recorder_->reset();
    request = Operation({0x00, 0, 0, 0, 0, 0}, false, nullptr);
    ASSERT_EQ(exec(request).status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(request.senseData[2] & 0x0F, 0x06);
    EXPECT_EQ(request.senseData[12], 0x29);
}

TEST_P(MediumTest, InquiryAndConfigurationShowTheRecorder) {
    std::vector<uint8_t> inquiry(36, 0xCC);
    auto request = Operation({0x12, 0, 0, 0, 36, 0}, false, &inquiry);
    ASSERT_EQ(exec(request).status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(inquiry[0], 5) << "CD/DVD device";
    // INQUIRY pads its text fields with blanks: 8 bytes of vendor, 16 of product and 4 of
    // revision, which fill bytes 8 to 35.
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.end()), "ACME    BURNER 9000     4.2a");

    // The reply is shorter than the buffer: a short read, the rest left zero.
    std::vector<uint8_t> config(512, 0xCC);
    // Bytes 7 and 8 give the allocation length, 0x0200, the same 512 bytes as the buffer.
    request = Operation({0x46, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0}, false, &config);
    ASSERT_EQ(exec(request).status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(request.scsiStatus, SCSISTAT_GOOD);
    // The length field does not count its own four bytes, so the reply ends at `length + 4`. The
    // byte there was 0xCC before the call and must now be zero.
    const uint32_t length =
        uint32_t(config[0]) << 24 | config[1] << 16 | config[2] << 8 | config[3];
    ASSERT_LT(length + 4, config.size());
    EXPECT_EQ(config[length + 4], 0);
    EXPECT_EQ(config[6] << 8 | config[7], GetParam().profile) << "current profile";
    // Feature 0, the profile list: the current profile is the one flagged current.
    ASSERT_EQ(config[8] << 8 | config[9], 0x0000);
    std::vector<int> current;
    // The feature's descriptors start at byte 12, after the 8-byte header and the feature's own 4
    // bytes, and config[11] is their total length. Each takes four bytes: a big-endian profile
    // number, then a byte whose lowest bit marks it as current.
    for (size_t at = 12; at < 12u + config[11]; at += 4)
        if (config[at + 2] & 1)
            current.push_back(config[at] << 8 | config[at + 1]);
    EXPECT_EQ(current, std::vector<int>{GetParam().profile});
}

TEST_P(MediumTest, WritesAtTheNextWritableAddressReadBack) {
    int64_t lba = GetParam().firstWritable;
    std::vector<uint8_t> recorded;
    // Uneven lengths make each WRITE depend on where the previous one ended. The 38 blocks run
    // from -150 to -113 on a CD, which leaves -112 as the next writable address.
    for (uint16_t blocks : {16, 1, 5, 16}) {
        auto data = Pattern(lba, blocks);
        const auto request = write(lba, data);
        ASSERT_EQ(request.srbStatus, SRB_STATUS_SUCCESS) << "at " << lba;
        recorded.insert(recorded.end(), data.begin(), data.end());
        lba += blocks;
    }
    EXPECT_EQ(recorder_->state().nextWritable, lba);
    // Read back at most 16 blocks a command, as much as the adapter carries in one.
    std::vector<uint8_t> back;
    for (int64_t at = GetParam().firstWritable; at < lba; at += 16) {
        // The 38 blocks come back as 16, 16 and 6. The second READ spans three WRITEs, so the
        // borders between commands are checked too.
        const auto chunk = read(at, uint16_t(std::min<int64_t>(16, lba - at)));
        back.insert(back.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(back, recorded);
}

INSTANTIATE_TEST_SUITE_P(Media, MediumTest, ::testing::ValuesIn(kMedia), CaseName<MediumCase>);

// A medium overwritten in place, formatted through the pass-through: blocks go anywhere in the
// formatted area, again, in whole ECC blocks on a restricted-overwrite DVD-RW.
struct OverwriteCase {
    const char* name;
    MediumKind medium;
    // Goes into the upper six bits of byte 4 of the format descriptor, hence the shift by two
    // below: 0x15 becomes 0x54.
    uint8_t formatType;
    uint32_t blocks;
    uint16_t profile; // once formatted
    uint16_t unit;    // the blocks a write must start on and cover
};

const OverwriteCase kOverwrites[] = {
    {"DvdPlusRw", MediumKind::DvdPlusRw, 0x26, 0xFFFFFFFF, 0x001A, 1},
    {"DvdMinusRw", MediumKind::DvdMinusRw, 0x15, 2'297'888, 0x0013, 16},
    {"BdRe", MediumKind::BdRe, 0x31, 12'219'392, 0x0043, 1},
};

class OverwriteTest : public DriverOnRecorderTest,
                      public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(OverwriteTest, FormattedThroughThePassThroughTakesWritesAnywhere) {
    const OverwriteCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.medium));
    // With the immediate bit, as a recording application formats; the drive's format then
    // runs on its clock, at the tests' time scale.
    std::vector<uint8_t> list{0,
                              0x82,
                              0,
                              8,
                              uint8_t(c.blocks >> 24),
                              uint8_t(c.blocks >> 16),
                              uint8_t(c.blocks >> 8),
                              uint8_t(c.blocks),
                              uint8_t(c.formatType << 2),
                              0,
                              0,
                              0};
    // FORMAT UNIT sends its parameter list to the drive, so this is a data-out command. The list
    // is a 4-byte header, whose last two bytes give the descriptor length of 8, followed by the
    // descriptor with a big-endian block count: 2297888 becomes 00 23 10 20.
    auto request = Operation({0x04, 0x11, 0, 0, 0, 0}, true, &list);
    ASSERT_EQ(exec(request).status, STATUS_SUCCESS);
    ASSERT_EQ(request.srbStatus, SRB_STATUS_SUCCESS) << SenseOf(request.senseData);
    // Ready once the drive's format is done: until then TEST UNIT READY says 02/04/04.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto ready = Operation({0x00, 0, 0, 0, 0, 0}, false, nullptr);
        ASSERT_EQ(exec(ready).status, STATUS_SUCCESS);
        if (ready.srbStatus == SRB_STATUS_SUCCESS)
            break;
        // Only "format in progress" is a reason to wait; any other sense ends the test at once.
        ASSERT_EQ(SenseOf(ready.senseData), (Sense{0x02, 0x04, 0x04}));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(recorder_->state().discStatus, targets::DiscStatus::Overwritable);

    // Turns a count of write units into blocks: at(40) is 640 on DVD-RW and 40 on the other media,
    // so that each WRITE starts on a unit and covers whole ones.
    const auto at = [&](int64_t n) { return n * c.unit; };
    std::vector<uint8_t> first = Pattern(at(40), uint16_t(at(2)));
    // Written over the second unit of `first`, with the pattern of another address, so old and new
    // contents cannot be confused. `low` then goes back to a smaller address, which a sequential
    // medium would refuse.
    std::vector<uint8_t> again = Pattern(1, uint16_t(at(1)));
    std::vector<uint8_t> low = Pattern(at(3), uint16_t(at(1)));
    for (auto [lba, data] :
         {std::pair{at(40), &first}, std::pair{at(41), &again}, std::pair{at(3), &low}}) {
        const auto written = write(lba, *data);
        ASSERT_EQ(written.srbStatus, SRB_STATUS_SUCCESS) << "at " << lba;
    }
    // Only the first half of `first` is compared, because its second unit was overwritten by
    // `again`.
    EXPECT_EQ(read(at(40), uint16_t(at(1))),
              std::vector<uint8_t>(first.begin(), first.begin() + long(at(1)) * kBlock));
    EXPECT_EQ(read(at(41), uint16_t(at(1))), again);
    EXPECT_EQ(read(at(3), uint16_t(at(1))), low);
}

INSTANTIATE_TEST_SUITE_P(Media, OverwriteTest, ::testing::ValuesIn(kOverwrites),
                         CaseName<OverwriteCase>);

struct WrongAddressCase {
    const char* name;
    MediumKind medium;
    int64_t offset; // from the next writable address
};

// Each test records four blocks first. On a CD the next address is then -146, so the offsets give
// -147, already recorded, and -145, which would leave a gap. On DVD+R the next address is 4, and
// the offsets give 0 and 1004.
const WrongAddressCase kWrongAddresses[] = {
    {"CdRecordedBlock", MediumKind::CdR, -1},
    {"CdNextButOne", MediumKind::CdR, 1},
    {"DvdFirstBlock", MediumKind::DvdPlusR, -4},
    {"DvdFarAhead", MediumKind::DvdPlusR, 1000},
};

class WrongAddressTest : public DriverOnRecorderTest,
                         public ::testing::WithParamInterface<WrongAddressCase> {};

TEST_P(WrongAddressTest, IsRefusedWithSenseAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam().medium));
    const int64_t first = recorder_->state().nextWritable;
    auto recorded = Pattern(first, 4);
    ASSERT_EQ(write(first, recorded).srbStatus, SRB_STATUS_SUCCESS);
    const int64_t next = first + 4;

    const int64_t lba = next + GetParam().offset;
    auto data = Pattern(lba, 2);
    // The copy shows that a refused WRITE leaves the client's buffer as it was.
    const auto original = data;
    const auto request = write(lba, data);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(request.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(SenseOf(request.senseData), kInvalidAddressForWrite);
    EXPECT_EQ(data, original);
    EXPECT_EQ(recorder_->state().nextWritable, next);
    EXPECT_EQ(read(first, 4), recorded);
}

INSTANTIATE_TEST_SUITE_P(Addresses, WrongAddressTest, ::testing::ValuesIn(kWrongAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the driver's own routines by name instead of going through the device handle, and then
// looks at the result area they leave in the device extension.
class RecoveryTest : public DriverOnRecorderTest {
protected:
    void SetUp() override {
        DriverOnRecorderTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(MediumKind::DvdPlusR));
        pollTestUnitReady_ = symbol<RecoveryFn>("PollTestUnitReady");
        flushCache_ = symbol<RecoveryFn>("FlushCache");
        scsiRequest_ = symbol<ScsiRequestFn>("ScsiRequest");
        ASSERT_NE(pollTestUnitReady_, nullptr);
        ASSERT_NE(flushCache_, nullptr);
        ASSERT_NE(scsiRequest_, nullptr);
    }
    Sense resultAreaSense() const { return SenseOf(writer_->statusRecord.senseData); }

    RecoveryFn* pollTestUnitReady_ = nullptr;
    RecoveryFn* flushCache_ = nullptr;
    ScsiRequestFn* scsiRequest_ = nullptr;
};

class LongWriteTest : public RecoveryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LongWriteTest, ReadyOnceTheRecorderIsDone) {
    recorder_->addFault(FaultRule::longWriteInProgress(GetParam()));
    nt::TraceCapture trace;
    EXPECT_TRUE(pollTestUnitReady_(fdo_, nullptr));
    // The line is expected even when the first poll succeeds; it then says 0 retries.
    const std::string line = "Kilnar[0]: PollTestUnitReady - succeeded after " +
                             std::to_string(GetParam()) + " retries\n";
    EXPECT_EQ(trace.count(line), 1u) << trace.text();
    EXPECT_FALSE(trace.contains("aborting")) << trace.text();
}

INSTANTIATE_TEST_SUITE_P(Answers, LongWriteTest, ::testing::Values(0u, 1u, 12u));

TEST_F(RecoveryTest, EndlessLongWriteIsGivenUpAfterFiveThousandRetries) {
    // 5000 pauses of 100 ms run through the platform's time scale.
    recorder_->addFault(FaultRule::longWriteInProgress(FaultRule::kForever));
    nt::TraceCapture trace;
    EXPECT_FALSE(pollTestUnitReady_(fdo_, nullptr));
    EXPECT_EQ(
        trace.count("Kilnar[0]: PollTestUnitReady - retried 5001 times on ASC 4,8 - aborting..\n"),
        1u);
    EXPECT_FALSE(trace.contains("succeeded after"));
    // Giving up leaves the last answer in the result area, here the long write in progress.
    EXPECT_EQ(resultAreaSense(), (Sense{0x02, 0x04, 0x08}));

    // Once the recorder is done, the next poll finds it ready at once.
    recorder_->clearFaults();
    EXPECT_TRUE(pollTestUnitReady_(fdo_, nullptr));
}

struct FlushCase {
    const char* name;
    std::optional<FaultRule> flushFault;
    BOOLEAN flushed;
    const char* failureLine; // nullptr when the flush succeeds
};

// The status in the failure lines is the bare code: 0x04 is SRB_STATUS_ERROR and 0x0E is
// SRB_STATUS_BUS_RESET, with neither the queue-frozen nor the autosense flag.
const FlushCase kFlushCases[] = {
    {"FlushSucceeds", std::nullopt, TRUE, nullptr},
    {"FlushFailsWithSense",
     FaultRule::checkCondition(kSynchronizeCache, targets::sense::kMediumNotPresent), FALSE,
     "Kilnar[0]: FlushCache failed. SrbStatus = 0x00000004\n"},
    {"FlushLostInABusReset", FaultRule::transport(kSynchronizeCache, TransportFailure::BusReset),
     FALSE, "Kilnar[0]: FlushCache failed. SrbStatus = 0x0000000E\n"},
};

class FlushAfterFailedWriteTest : public RecoveryTest,
                                  public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushAfterFailedWriteTest, ResultAreaKeepsTheWritesSense) {
    const FlushCase& c = GetParam();
    // The write thread's WRITE, at an address the disc does not take.
    auto data = Pattern(7, 1);
    const auto cdb = Cdb10(0x2A, 7, 1);
    ASSERT_FALSE(scsiRequest_(fdo_, 10, cdb.data(), kBlock, data.data(), TRUE, 300, nullptr));
    // The rest of the test depends on this: without the WRITE's sense in the result area there
    // would be nothing for the flush to preserve.
    ASSERT_EQ(resultAreaSense(), kInvalidAddressForWrite);
    if (c.flushFault)
        recorder_->addFault(*c.flushFault);

    // Capturing starts after the WRITE, so the trace holds only what the flush says. A successful
    // flush says nothing about itself.
    nt::TraceCapture trace;
    EXPECT_EQ(flushCache_(fdo_, nullptr), c.flushed);
    if (c.failureLine) {
        EXPECT_EQ(trace.count(c.failureLine), 1u) << trace.text();
    } else {
        EXPECT_FALSE(trace.contains("FlushCache")) << trace.text();
    }
    // However the flush ended, the area must still describe the WRITE. Neither the
    // medium-not-present sense nor the bus reset status may replace it.
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(writer_->statusRecord.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(resultAreaSense(), kInvalidAddressForWrite);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FlushAfterFailedWriteTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TransportCase {
    const char* name;
    TransportFailure failure;
    UCHAR srbStatus;
};

const TransportCase kTransportFailures[] = {
    {"BusReset", TransportFailure::BusReset, SRB_STATUS_BUS_RESET},
    {"SelectionTimeout", TransportFailure::SelectionTimeout, SRB_STATUS_SELECTION_TIMEOUT},
    {"CommandTimeout", TransportFailure::CommandTimeout, SRB_STATUS_COMMAND_TIMEOUT},
    {"Aborted", TransportFailure::Aborted, SRB_STATUS_ABORTED},
};

class TransportFailureTest : public DriverOnRecorderTest,
                             public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportFailureTest, ShowsInTheReplyAndTheQueueRunsOn) {
    const TransportCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(MediumKind::DvdPlusR));
    recorder_->addFault(FaultRule::transport(0x2A, c.failure));
    auto data = Pattern(0, 2);

    const auto failed = write(0, data);
    EXPECT_EQ(failed.srbStatus, c.srbStatus);
    // The command never got a status byte from the drive, so the SCSI status stays GOOD and only
    // the SRB status tells of the failure.
    EXPECT_EQ(failed.scsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(recorder_->state().nextWritable, 0) << "the command did not run";
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<ULONG>(events[0].errorCode()), MSG_UNEXPECTED_SRB_STATUS);
    // The event keeps the raw status with the queue-frozen flag, while the client's reply has it
    // removed: for a bus reset, 0x4E in the log and 0x0E in the reply.
    EXPECT_EQ(events[0].dumpData(),
              (std::vector<ULONG>{0, ULONG(c.srbStatus) | SRB_STATUS_QUEUE_FROZEN}));

    // A failed SRB freezes the device's queue, and the driver has to release it, or the WRITE that
    // follows would never run.
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
    EXPECT_EQ(write(0, data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(recorder_->state().nextWritable, 2);
    EXPECT_EQ(newEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, TransportFailureTest, ::testing::ValuesIn(kTransportFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A client's command that outlasts its time-out (a flush on a drive configured to burn 10 bytes
// a second: hours of its time) ends at the time-out as any SRB failure does: the reply says
// SRB_STATUS_TIMEOUT, the event log has the raw status, the queue runs on, and the next command
// hears of the unit's reset.
TEST_F(DriverOnRecorderTest, AClientsCommandPastItsTimeOutEndsAsAnSrbFailure) {
    ASSERT_NO_FATAL_FAILURE(start(MediumKind::CdR, {}, 10));
    // These 32768 bytes need about 3277 seconds at 10 bytes a second. The WRITE succeeds at once
    // all the same; it is the flush that has to wait for the burning.
    auto data = Pattern(-150, 16);
    ASSERT_EQ(write(-150, data).srbStatus, SRB_STATUS_SUCCESS);

    auto flush = Operation({kSynchronizeCache, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, nullptr);
    flush.timeOut = 5;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(exec(flush).status, STATUS_SUCCESS);
    // Measured in real time: the 5 seconds of the time-out pass on the scaled clock, so the call
    // returns well before 2 real seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    EXPECT_EQ(flush.srbStatus, SRB_STATUS_TIMEOUT);
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<ULONG>(events[0].errorCode()), MSG_UNEXPECTED_SRB_STATUS);
    EXPECT_EQ(events[0].dumpData(),
              (std::vector<ULONG>{0, ULONG(SRB_STATUS_TIMEOUT) | SRB_STATUS_QUEUE_FROZEN}));
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));

    auto ready = Operation({0x00, 0, 0, 0, 0, 0}, false, nullptr);
    ASSERT_EQ(exec(ready).status, STATUS_SUCCESS);
    EXPECT_EQ(ready.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(SenseOf(ready.senseData), (Sense{0x06, 0x29, 0x00})) << "the unit was reset";
}

TEST_F(DriverOnRecorderTest, ParametersReportTheBusAndItsAdapterLimits) {
    scsiport::AdapterLimits limits;
    limits.maximumTransferLength = 128 * 1024;
    // 128 KB is 32 pages of 4 KB; one more is needed when the buffer does not start on a page
    // boundary.
    limits.maximumPhysicalPages = 33;
    limits.alignmentMask = FILE_WORD_ALIGNMENT;
    // Must be set before start(), which plugs the recorder in at the next address.
    nextTarget_ = 5;
    ASSERT_NO_FATAL_FAILURE(start(MediumKind::CdR, limits));

    RECORDER_PARAMETERS parameters;
    std::memset(&parameters, 0xEE, sizeof(parameters));
    nt::ClientScope scope(UserMode, space_.get());
    // The request takes no input, so the input length is 0, and the 0xEE fill shows any field the
    // driver leaves unset.
    auto result = handle_->control(IOCTL_CDRECORDER_QUERY_PARAMETERS, &parameters, 0, &parameters,
                                   sizeof(parameters));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(RECORDER_PARAMETERS));
    EXPECT_EQ(parameters.PortNumber, 0);
    EXPECT_EQ(parameters.PathId, 0);
    EXPECT_EQ(parameters.TargetId, 5);
    EXPECT_EQ(parameters.Lun, 0);
    EXPECT_EQ(parameters.AlignmentRequirement, FILE_WORD_ALIGNMENT);
    EXPECT_EQ(parameters.MaximumTransferLength, 128u * 1024);
    EXPECT_EQ(parameters.MaximumPhysicalPages, 33u);
}

TEST_F(DriverOnRecorderTest, FriendlyNamePropertyCarriesTheRecordersIdentity) {
    ASSERT_NO_FATAL_FAILURE(start(MediumKind::CdR));
    RECORDER_PROPERTIES record;
    std::memset(&record, 0xEE, sizeof(record));
    // The same record is question and answer: the property is named on the way in, and the data
    // come back in place.
    record.property = DevicePropertyFriendlyName;
    nt::ClientScope scope(UserMode, space_.get());
    auto result = handle_->control(IOCTL_CDRECORDER_QUERY_PROPERTIES, &record, sizeof(record),
                                   &record, sizeof(record));
    ASSERT_EQ(result.status, STATUS_SUCCESS);

    const std::u16string name = u"ACME BURNER 9000 SCSI CdRom Device";
    // The length is in bytes and includes the terminating null: 34 characters and the null make
    // 70. The padding blanks of the INQUIRY fields do not appear in the name.
    ASSERT_EQ(record.propertyLength, (name.size() + 1) * sizeof(char16_t));
    std::u16string shown(name.size(), u'\0');
    std::memcpy(shown.data(), record.propertyData, name.size() * sizeof(char16_t));
    EXPECT_EQ(shown, name);
    EXPECT_EQ(record.deviceObject, IoGetDeviceObjectIdentity(fdo_));
    EXPECT_EQ(record.pdo, IoGetDeviceObjectIdentity(pdo_));
}

} // namespace
} // namespace kilnar_test
