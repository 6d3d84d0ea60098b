// The pass-through request, sent as a user-mode client sends it.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Exercises the driver's pass-through control code from the client's side, with a scripted target
// in place of a recorder. A test usually scripts the target's answer, builds a record with
// Operation or ReadOperation and hands it to exec, which issues the control call as user mode and
// copies the record back over the caller's. The outcome is then read from the call's status and
// information, the record's reply fields, the client's buffer, the trace and the commands the
// target received. Buffers and records are preset to known byte patterns, so a test can tell what
// the driver wrote from what it left alone.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr ULONG kRecordLength = sizeof(SCSI_OPERATION_REQUEST);
// Fill value for record bytes the test does not set. A reply field that still holds 0xEE was not
// written by the driver, and a 32-bit field left alone reads 0xEEEEEEEE.
constexpr uint8_t kUntouched = 0xEE;

// Builds a record whose request fields are set and whose remaining bytes, the reply fields among
// them, hold kUntouched. cdbLength is only stored, never used to write into cdb, so a test can
// pass a length such as 17 that the array could not hold.
SCSI_OPERATION_REQUEST Operation(uint8_t opcode, uint8_t cdbLength, bool dataOut, void* buffer,
                                 uint32_t length, uint8_t senseLength) {
    SCSI_OPERATION_REQUEST request;
    std::memset(&request, kUntouched, sizeof(request));
    // The CDB must not keep the fill pattern, because the target receives it. Apart from the
    // opcode it is zero unless the test sets more.
    std::memset(request.cdb, 0, sizeof(request.cdb));
    request.cdb[0] = opcode;
    request.cdbLength = cdbLength;
    request.dataOut = dataOut ? 1 : 0;
    request.timeOut = 30;
    request.dataLength = length;
    const auto address = reinterpret_cast<uintptr_t>(buffer);
    request.dataBuffer = uint32_t(address);
    // The record carries the address as two 32-bit halves: 0xFFFF800000001000 becomes 0x00001000
    // low and 0xFFFF8000 high. Widening to 64 bits before the shift keeps it defined where
    // pointers have 32 bits, and the high half is then zero.
    request.dataBufferHigh = uint32_t(uint64_t(address) >> 32);
    request.senseLength = senseLength;
    return request;
}

// The block address and count in the CDB stay zero; these tests size the transfer through the
// record's dataLength alone.
SCSI_OPERATION_REQUEST ReadOperation(void* buffer, uint32_t length, uint8_t senseLength) {
    return Operation(kRead10, 10, false, buffer, length, senseLength);
}

// Fixture with a started recorder and an open handle to it. Derived fixtures add only a parameter
// type, so they share this set-up, exec and sent.
class PassThroughTest : public DriverFixture {
protected:
    // The order matters: the driver must be loaded before the target is plugged in, and the device
    // must exist before its name can be opened.
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        target_ = MakeTarget("KILNAR", "TEST RECORDER");
        fdo_ = fdoOf(plug(target_));
        ASSERT_NE(fdo_, nullptr);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
        // Taken last, so that commands sent while the device started are not counted as the test's
        // own.
        historyStart_ = target_->commands().size();
    }
    void TearDown() override {
        // The handle is still null if an assertion ended SetUp early. It is closed before the base
        // class takes the environment down.
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
    }

    // Sends the record as a user-mode client: its data buffer is reached only through the
    // client's address space. The record comes back in place.
    nt::DeviceHandle::Result exec(SCSI_OPERATION_REQUEST& request,
                                  ULONG inputLength = kRecordLength,
                                  ULONG outputLength = kRecordLength) {
        // Room for requests a little longer than the record.
        uint8_t buffer[kRecordLength + 8];
        // A 61-byte request reads one byte past the record, which must be a defined zero and not
        // stack residue.
        std::memset(buffer, 0, sizeof(buffer));
        std::memcpy(buffer, &request, sizeof(request));
        // The scope object must stay alive across the control call, since it makes the call run as
        // user mode within the client's address space.
        nt::ClientScope scope(UserMode, space_.get());
        // Input and output share one buffer, so the reply overwrites the request.
        auto result = handle_->control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, buffer, inputLength,
                                       buffer, outputLength);
        // The copy back does not depend on the status. After a refusal the test can therefore
        // still look at srbStatus and find the fill pattern there.
        std::memcpy(&request, buffer, sizeof(request));
        return result;
    }

    // Both iterators must come from the same vector, hence the local; two separate calls to
    // commands() need not give iterators that belong together.
    std::vector<RecordedCommand> sent() const {
        auto all = target_->commands();
        return {all.begin() + static_cast<long>(historyStart_), all.end()};
    }

    std::shared_ptr<ScriptedTarget> target_;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<nt::DeviceHandle> handle_;
    std::unique_ptr<nt::ClientAddressSpace> space_ = nt::MakeSelfAddressSpace();
    size_t historyStart_ = 0;
};

// One request with an unacceptable length, together with the information value and the trace line
// the driver must answer with.
struct RefusalCase {
    const char* name;
    ULONG inputLength;
    ULONG outputLength;
    uint8_t cdbLength;
    uint8_t senseLength;
    // A wrong input length hands back 60, the size needed; the other refusals hand back 0.
    ULONG_PTR information;
    const char* line;
};

// The accepted values are 60 bytes in, 60 bytes out, a CDB of at most 16 and at most 18 sense
// bytes; the rows go one beyond or one short. InputOf61 has both buffer lengths wrong, yet its
// line names the input length, so that check has to come first.
const RefusalCase kRefusals[] = {
    {"InputOf59", 59, 60, 10, 18, 60,
     "Kilnar[0]: CdRecorderExecScsiOperation - invalid UserRequestLength of 59, s/b 60\n"},
    {"InputOf61", 61, 61, 10, 18, 60,
     "Kilnar[0]: CdRecorderExecScsiOperation - invalid UserRequestLength of 61, s/b 60\n"},
    {"OutputOf59", 60, 59, 10, 18, 0,
     "Kilnar[0]: CdRecorderExecScsiOperation - invalid OutputBufferLength of 59, s/b 60\n"},
    {"CdbOf17", 60, 60, 17, 18, 0,
     "Kilnar[0]: CdRecorderExecScsiOperation - invalid cdbLength of 17, max 16\n"},
    {"SenseOf19", 60, 60, 10, 19, 0,
     "Kilnar[0]: CdRecorderExecScsiOperation - invalid senseLength of 19, max 18\n"},
};

class PassThroughRefusalTest : public PassThroughTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

// A refusal must come before any side effect: no command reaches the target, the client's data
// keeps its 0x11 bytes and the record's srbStatus keeps its fill value.
TEST_P(PassThroughRefusalTest, NothingIsSent) {
    const RefusalCase& c = GetParam();
    std::vector<uint8_t> data(512, 0x11);
    auto request = Operation(kRead10, c.cdbLength, false, data.data(), 512, c.senseLength);
    nt::TraceCapture trace;
    auto result = exec(request, c.inputLength, c.outputLength);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, c.information);
    EXPECT_EQ(trace.count(c.line), 1u) << trace.text();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(data, std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(request.srbStatus, kUntouched);
}

// GoogleTest needs a unique name of letters, digits or underscores for each case. The case's own
// name is used, so the first one runs as Lengths/PassThroughRefusalTest.NothingIsSent/InputOf59.
INSTANTIATE_TEST_SUITE_P(Lengths, PassThroughRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses address 8, which would fault if it were touched, with a length of zero. Success with the
// full record length as information shows that the length decides whether there is a data phase.
TEST_F(PassThroughTest, CommandWithoutDataIgnoresTheBufferAddress) {
    // No data phase: the address, however bad, is never looked at.
    auto request = Operation(kTestUnitReady, 6, false, reinterpret_cast<void*>(8), 0, 18);
    auto result = exec(request);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, kRecordLength);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(request.scsiStatus, SCSISTAT_GOOD);
    auto history = sent();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].direction, scsiport::DataDirection::None);
    // The target must see cdbLength bytes, not the record's whole CDB array.
    EXPECT_EQ(history[0].cdb.size(), 6u);
}

struct ReadCase {
    const char* name;
    bool fails;          // CHECK CONDITION, ILLEGAL REQUEST / 24 00
    uint8_t senseLength; // sense bytes asked for
};

const ReadCase kReads[] = {
    {"SucceedsWithAllSense", false, 18}, {"SucceedsWithSomeSense", false, 5},
    {"SucceedsWithoutSense", false, 0},  {"FailsWithAllSense", true, 18},
    {"FailsWithSomeSense", true, 14},    {"FailsWithoutSense", true, 0},
};

class PassThroughReadTest : public PassThroughTest,
                            public ::testing::WithParamInterface<ReadCase> {};

// A command that fails at the device is still a successful control call: the status is
// STATUS_SUCCESS and the failure is told only by srbStatus, scsiStatus and the sense bytes in the
// record.
TEST_P(PassThroughReadTest, DataAndSenseFollowTheOutcome) {
    const ReadCase& c = GetParam();
    std::vector<uint8_t> deviceData(2048);
    // Successive bytes differ by 7, so they run through all 256 values before repeating: index 36
    // gives 253 and index 37 gives 4. Data that arrived shifted by a few bytes would not compare
    // equal.
    for (size_t i = 0; i < deviceData.size(); i++)
        deviceData[i] = uint8_t(i * 7 + 1);
    const auto sense = scsiport::MakeSense(SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
    target_->on(kRead10, c.fails ? Reply::checkCondition(SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0x00)
                                 : Reply::good().returning(deviceData));

    std::vector<uint8_t> client(2048, 0xCC);
    auto request = ReadOperation(client.data(), 2048, c.senseLength);
    auto result = exec(request);

    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, kRecordLength);
    EXPECT_EQ(request.srbStatus, c.fails ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
    EXPECT_EQ(request.scsiStatus, c.fails ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD);
    // After a failed read nothing may be copied out, so the client's buffer keeps its 0xCC bytes.
    EXPECT_EQ(client, c.fails ? std::vector<uint8_t>(2048, 0xCC) : deviceData);
    for (size_t i = 0; i < sizeof(request.senseData); i++) {
        // Sense is written only up to the length asked for. With FailsWithSomeSense, bytes 0 to 13
        // match the device's sense and those from 14 on stay 0xEE; with SucceedsWithSomeSense,
        // bytes 0 to 4 become zero and the rest stay 0xEE.
        const uint8_t expected = i >= c.senseLength ? kUntouched : c.fails ? sense[i] : 0;
        EXPECT_EQ(request.senseData[i], expected) << "sense byte " << i;
    }
    // Bytes outside the reply fields come back as they were sent.
    EXPECT_EQ(request.reserved0, 0xEEEEEEEEu);
    EXPECT_EQ(request.padding[0], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PassThroughReadTest, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

// The target fills 1024 of the 2048 bytes and reports success. The client's second half must
// change from 0xCC to zero, which means the full length asked for is copied back and the part the
// device did not fill holds zeros, not old pool contents.
TEST_F(PassThroughTest, ShortReadLeavesTheUnsentBytesZero) {
    target_->setHandler([](const scsiport::ScsiCommand& command) {
        std::fill_n(command.data.begin(), 1024, uint8_t(0x42));
        return std::optional(scsiport::Good(1024));
    });
    std::vector<uint8_t> client(2048, 0xCC);
    auto request = ReadOperation(client.data(), 2048, 18);
    auto result = exec(request);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(client.begin(), client.begin() + 1024),
              std::vector<uint8_t>(1024, 0x42));
    EXPECT_EQ(std::vector<uint8_t>(client.begin() + 1024, client.end()),
              std::vector<uint8_t>(1024, 0x00));
}

// The record's dataLength comes back as what the port says moved, whatever the command's
// outcome; the rest of the record is as before.
struct MovedCase {
    // Becomes part of the test's name, so it may hold no spaces or punctuation.
    const char* name;
    uint8_t opcode;
    bool dataOut;
    uint32_t asked;
    // Without moving(), a good reply moves the whole length asked for and a failing one moves
    // nothing, as WholeRead and ReadFailingBeforeAnyData show.
    Reply reply;
    uint32_t reported;
    UCHAR srbStatus;
};

// A short transfer is judged by its direction. The INQUIRY that moves 36 of 96 bytes succeeds,
// while the write that moves 2048 of 4096 ends as SRB_STATUS_DATA_OVERRUN. Both report the smaller
// number. A failed read can also report a part: 2048 of 4096 before the medium error.
const MovedCase kMoved[] = {
    {"WholeRead", kRead10, false, 2048, Reply::good(), 2048, SRB_STATUS_SUCCESS},
    {"InquiryShorterThanAsked", 0x12, false, 96, Reply::good().moving(36), 36, SRB_STATUS_SUCCESS},
    {"ReadFailingAfterPartOfItsData", kRead10, false, 4096,
     Reply::checkCondition(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00).moving(2048), 2048,
     SRB_STATUS_ERROR},
    {"ReadFailingBeforeAnyData", kRead10, false, 4096,
     Reply::checkCondition(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00), 0, SRB_STATUS_ERROR},
    {"ReadLostOnTheBus", kRead10, false, 4096,
     Reply::transport(scsiport::TransportFailure::SelectionTimeout), 0,
     SRB_STATUS_SELECTION_TIMEOUT},
    {"WriteTakenInPart", kWrite10, true, 4096, Reply::good().moving(2048), 2048,
     SRB_STATUS_DATA_OVERRUN},
    {"NoDataPhase", kTestUnitReady, false, 0, Reply::good(), 0, SRB_STATUS_SUCCESS},
};

class PassThroughMovedTest : public PassThroughTest,
                             public ::testing::WithParamInterface<MovedCase> {};

TEST_P(PassThroughMovedTest, TheRecordReportsTheBytesThatMoved) {
    const MovedCase& c = GetParam();
    // The reply has to last for three attempts. With fewer, a repeated write could get another
    // answer and no longer end in an overrun.
    target_->on(c.opcode, c.reply, 3); // a short write is sent again before it fails
    std::vector<uint8_t> client(c.asked, 0xCC);
    // Opcodes below 0x20 belong to the six-byte command group, so 0x00 and 0x12 get 6 here, while
    // 0x28 and 0x2A get 10.
    auto request = Operation(c.opcode, c.opcode < 0x20 ? 6 : 10, c.dataOut,
                             client.empty() ? nullptr : client.data(), c.asked, 18);
    ASSERT_EQ(exec(request).status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, c.srbStatus);
    EXPECT_EQ(request.dataLength, c.reported);
    EXPECT_EQ(request.reserved0, 0xEEEEEEEEu);
}

INSTANTIATE_TEST_SUITE_P(Transfers, PassThroughMovedTest, ::testing::ValuesIn(kMoved),
                         [](const auto& info) { return std::string(info.param.name); });

// The two replies are used in the order they were added: the first read leaves sense with the
// device, the second times out on the bus and brings none. The second record must then carry the
// first command's sense, so a client cannot take sense bytes alone as proof that they belong to
// its command.
TEST_F(PassThroughTest, FailureWithoutSenseHandsBackTheDevicesEarlierSense) {
    target_->on(kRead10, Reply::checkCondition(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x05));
    target_->on(kRead10, Reply::transport(scsiport::TransportFailure::SelectionTimeout));
    std::vector<uint8_t> client(512, 0xCC);
    auto first = ReadOperation(client.data(), 512, 18);
    ASSERT_EQ(exec(first).status, STATUS_SUCCESS);
    ASSERT_EQ(first.srbStatus, SRB_STATUS_ERROR);

    auto second = ReadOperation(client.data(), 512, 18);
    EXPECT_EQ(exec(second).status, STATUS_SUCCESS);
    EXPECT_EQ(second.srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(second.scsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(std::memcmp(second.senseData, first.senseData, sizeof(first.senseData)), 0);
    // Byte 12 of fixed-format sense is the additional sense code. Without this check the
    // comparison above would also pass if both records had come back with untouched sense bytes.
    EXPECT_EQ(second.senseData[12], 0x11);
    EXPECT_EQ(client, std::vector<uint8_t>(512, 0xCC));
}

// Reporting the whole length as moved keeps the write from being repeated, so exactly one command
// is expected. The target must have received the client's bytes, and the client's buffer must be
// the same afterwards.
TEST_F(PassThroughTest, WriteSendsTheClientsBytesAndCopiesNothingBack) {
    target_->setHandler([](const scsiport::ScsiCommand& command) {
        return std::optional(scsiport::Good(uint32_t(command.data.size())));
    });
    std::vector<uint8_t> client(4096);
    for (size_t i = 0; i < client.size(); i++)
        client[i] = uint8_t(i ^ 0x5A);
    const auto original = client;
    auto request = Operation(kWrite10, 10, true, client.data(), 4096, 18);
    auto result = exec(request);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(request.srbStatus, SRB_STATUS_SUCCESS);
    auto history = sent();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].direction, scsiport::DataDirection::Out);
    EXPECT_EQ(history[0].dataOut, original);
    EXPECT_EQ(client, original);
}

TEST_F(PassThroughTest, CdbOfSixteenBytesAndTimeOutReachTheTarget) {
    target_->setHandler(
        [](const scsiport::ScsiCommand&) { return std::optional(scsiport::Good()); });
    auto request = Operation(0xA1, 16, false, nullptr, 0, 0);
    // Starts at 1 to keep the opcode. Giving each later byte its own value shows a CDB that was
    // cut short or reordered.
    for (uint8_t i = 1; i < 16; i++)
        request.cdb[i] = i;
    request.timeOut = 0xFFFF;
    EXPECT_EQ(exec(request).status, STATUS_SUCCESS);
    auto history = sent();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].cdb, std::vector<uint8_t>(request.cdb, request.cdb + 16));
}

// A client address that cannot be used, with the number of commands the target may see before the
// request ends.
struct BadBufferCase {
    const char* name;
    bool dataOut;
    uint64_t address;
    size_t commandsSent; // a read into unmapped memory fails only after its command
};

// Address 8 lies in the user range, so it faults only when it is accessed: before the command for
// a write, whose data is fetched first, and after it for a read. The kernel address is refused by
// range in both directions, so neither command is sent.
const BadBufferCase kBadBuffers[] = {
    {"WriteFromUnmappedMemory", true, 0x8, 0},
    {"ReadIntoUnmappedMemory", false, 0x8, 1},
    {"WriteFromKernelSpace", true, 0xFFFF800000001000ull, 0},
    {"ReadIntoKernelSpace", false, 0xFFFF800000001000ull, 0},
};

class PassThroughBadBufferTest : public PassThroughTest,
                                 public ::testing::WithParamInterface<BadBufferCase> {};

// The fault must end the request, not escape from the driver. Its code comes back as the status,
// and the same value, 0xC0000005, appears in the trace line.
TEST_P(PassThroughBadBufferTest, EndsWithTheExceptionCode) {
    const BadBufferCase& c = GetParam();
    target_->setHandler([](const scsiport::ScsiCommand& command) {
        return std::optional(scsiport::Good(uint32_t(command.data.size())));
    });
    auto request = Operation(c.dataOut ? kWrite10 : kRead10, 10, c.dataOut,
                             reinterpret_cast<void*>(uintptr_t(c.address)), 2048, 18);
    nt::TraceCapture trace;
    auto result = exec(request);
    EXPECT_EQ(result.status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(trace.count("Kilnar[0]: CdRecorderExecScsiOperation - Exception! "
                          "GetExceptionCode() = 0xC0000005\n"),
              1u)
        << trace.text();
    EXPECT_EQ(sent().size(), c.commandsSent);
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_SCSI_TAG), 0u) << "the data copy is freed";
}

INSTANTIATE_TEST_SUITE_P(Addresses, PassThroughBadBufferTest, ::testing::ValuesIn(kBadBuffers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassThroughTest, DataCopyThatCannotBeHadSendsNothing) {
    std::vector<uint8_t> client(2048, 0xCC);
    auto request = ReadOperation(client.data(), 2048, 18);
    // The fault names a pool tag, how many allocations succeed first and how many then fail. Here
    // the first one fails, which is the copy of the client's data.
    sys().addFault({KILNAR_SCSI_TAG, 0, 1});
    nt::TraceCapture trace;
    auto result = exec(request);
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(trace.count("Kilnar[0]: CdRecorderExecScsiOperation - Buffer allocation of 2048 "
                          "bytes failed\n"),
              1u);
    EXPECT_TRUE(sent().empty());
}

// A command the driver cannot send for want of its SRB or its IRP fails for want of resources:
// it is not a success carrying an earlier command's sense.
struct UnsentCase {
    const char* name;
    ULONG tag;
    uint32_t after; // allocations of the tag that succeed first
};

// The data copy and the SRB share a tag, so NoSrb lets one allocation pass and fails the second.
// The IRP has its own tag, and there the first one fails.
const UnsentCase kUnsent[] = {
    {"NoSrb", KILNAR_SCSI_TAG, 1}, // after the data copy
    {"NoIrp", nt::kIrpTag, 0},
};

class PassThroughUnsentTest : public PassThroughTest,
                              public ::testing::WithParamInterface<UnsentCase> {};

// The first read leaves sense with the device on purpose. If the second request were reported as a
// finished command, it would carry that old sense and look like a medium error the device never
// returned for it.
TEST_P(PassThroughUnsentTest, FailsForWantOfResourcesWithoutAnEarlierSense) {
    const UnsentCase& c = GetParam();
    target_->on(kRead10, Reply::checkCondition(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x05));
    std::vector<uint8_t> client(512, 0xCC);
    auto first = ReadOperation(client.data(), 512, 18);
    ASSERT_EQ(exec(first).status, STATUS_SUCCESS);
    ASSERT_EQ(first.srbStatus, SRB_STATUS_ERROR);
    const size_t sentBefore = sent().size();

    auto second = ReadOperation(client.data(), 512, 18);
    // Added only after the first read is done; earlier, the count would run on that request's
    // allocations and fail the wrong one.
    sys().addFault({c.tag, c.after, 1});
    EXPECT_EQ(exec(second).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sent().size(), sentBefore);
    EXPECT_EQ(client, std::vector<uint8_t>(512, 0xCC));
    // The data copy was already allocated when the later allocation failed, so this catches a
    // failure path that forgets to free it.
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_SCSI_TAG), 0u);
}

INSTANTIATE_TEST_SUITE_P(Allocations, PassThroughUnsentTest, ::testing::ValuesIn(kUnsent),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths the adapter cannot carry in one command are refused before anything is allocated
// or sent; the adapter's own maximum still goes through.
struct TransferLengthCase {
    const char* name;
    // A negative value does not mean a length below the maximum; it selects 0xFFFFFFFF, the
    // largest length the field can hold.
    int64_t overMaximum; // dataLength relative to the adapter's maximum
    bool refused;
};

const TransferLengthCase kTransferLengths[] = {
    {"AtTheMaximum", 0, false}, {"OneByteOver", 1, true}, {"FourGiB", -1, true}, // 0xFFFFFFFF
};

class PassThroughTransferLengthTest : public PassThroughTest,
                                      public ::testing::WithParamInterface<TransferLengthCase> {};

TEST_P(PassThroughTransferLengthTest, AboveTheAdaptersMaximumIsRefusedUnallocated) {
    const TransferLengthCase& c = GetParam();
    // Read from the adapter, not written as a constant, so the boundary follows whatever limit the
    // test bus has.
    const uint32_t maximum = bus_->limits().maximumTransferLength;
    // The sum is formed in 64 bits and then narrowed. If the maximum were 65536, OneByteOver would
    // ask for 65537.
    const uint32_t length = c.overMaximum < 0 ? 0xFFFFFFFFu : uint32_t(maximum + c.overMaximum);
    target_->setHandler([](const scsiport::ScsiCommand& command) {
        return std::optional(scsiport::Good(uint32_t(command.data.size())));
    });
    // The buffer is real only up to the maximum: a refused request must not look at it.
    std::vector<uint8_t> client(maximum, 0x11);
    auto request = ReadOperation(client.data(), length, 18);
    nt::TraceCapture trace;
    auto result = exec(request);
    const std::string line = "Kilnar[0]: CdRecorderExecScsiOperation - invalid dataLength of " +
                             std::to_string(length) + ", max " + std::to_string(maximum) + "\n";
    // The refused cases leave information at 0 and the client's bytes alone. The accepted case
    // must reach the target as one command of the full length, not split into several.
    if (c.refused) {
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(trace.count(line), 1u) << trace.text();
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(client, std::vector<uint8_t>(maximum, 0x11));
    } else {
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(trace.count(line), 0u) << trace.text();
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].length, maximum);
    }
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_SCSI_TAG), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PassThroughTransferLengthTest,
                         ::testing::ValuesIn(kTransferLengths),
                         [](const auto& info) { return std::string(info.param.name); });

// The write is aimed at kernel space while allocations with the driver's tag are set to fail, so
// the status tells which of the two steps ran first.
TEST_F(PassThroughTest, BufferOutsideTheClientIsRefusedBeforeAnyPoolIsTaken) {
    // Were the copy allocated first, the allocation that fails here would end the request
    // with STATUS_INSUFFICIENT_RESOURCES instead of the probe's fault.
    sys().addFault({KILNAR_SCSI_TAG, 0, UINT32_MAX});
    auto request = Operation(kWrite10, 10, true,
                             reinterpret_cast<void*>(uintptr_t(0xFFFF800000001000ull)), 2048, 18);
    nt::TraceCapture trace;
    auto result = exec(request);
    // Cleared before the checks and the teardown, so that later allocations with this tag work
    // again.
    sys().clearFaults();
    EXPECT_EQ(result.status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(trace.count("Kilnar[0]: CdRecorderExecScsiOperation - Buffer allocation of 2048 "
                          "bytes failed\n"),
              0u)
        << trace.text();
    EXPECT_TRUE(sent().empty());
}

} // namespace
} // namespace kilnar_test
