// The bus's command observer: told of every command a unit ran, with its SRB status and the
// unit's sense data, before the sender learns the outcome; and no longer once let go.
#include <gtest/gtest.h>

#include <mutex>

#include "port_fixture.h"

namespace scsiport_test {
namespace {

using kilnar_test::Reply;
using scsiport::TransportFailure;

struct Seen {
    PDEVICE_OBJECT unit;
    std::vector<uint8_t> cdb;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    std::vector<uint8_t> sense;
    uint32_t bytesMoved;
    bool completedBefore; // the sender's completion event was already set
};

class Recorder : public scsiport::CommandObserver {
public:
    explicit Recorder(const KEVENT* done) : done_(done) {}
    void completed(const scsiport::CompletedCommand& c) override {
        std::lock_guard lock(mutex_);
        seen_.push_back({c.unit,
                         {c.cdb.begin(), c.cdb.end()},
                         c.srbStatus,
                         c.scsiStatus,
                         {c.sense.begin(), c.sense.end()},
                         c.bytesMoved,
                         done_ != nullptr && KeReadStateEvent(const_cast<KEVENT*>(done_)) != 0});
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    const KEVENT* done_;
    mutable std::mutex mutex_; // guards seen_
    std::vector<Seen> seen_;
};

struct ObservedCase {
    const char* name;
    Reply reply;
    ULONG flags; // autosense disabled or not: the observer gets the unit's sense either way
    UCHAR srbStatus;
    UCHAR scsiStatus;
    std::vector<uint8_t> senseKeyAscAscq; // empty: no sense
    uint32_t bytesMoved;
};

void PrintTo(const ObservedCase& c, std::ostream* os) {
    *os << c.name;
}

const ObservedCase kObserved[] = {
    {"Good", Reply::good(), SRB_FLAGS_DATA_OUT, SRB_STATUS_SUCCESS, 0, {}, 64},
    {"LongWriteInProgress",
     Reply::checkCondition(0x02, 0x04, 0x08),
     SRB_FLAGS_DATA_OUT,
     SRB_STATUS_ERROR,
     2,
     {0x02, 0x04, 0x08},
     0},
    {"SenseWithoutAutosense",
     Reply::checkCondition(0x06, 0x29, 0x00),
     SRB_FLAGS_DATA_OUT | SRB_FLAGS_DISABLE_AUTOSENSE,
     SRB_STATUS_ERROR,
     2,
     {0x06, 0x29, 0x00},
     0},
    {"BusReset",
     Reply::transport(TransportFailure::BusReset),
     SRB_FLAGS_DATA_OUT,
     SRB_STATUS_BUS_RESET,
     0,
     {},
     0},
    {"ShortTransfer",
     Reply::good().moving(10),
     SRB_FLAGS_DATA_OUT,
     SRB_STATUS_DATA_OVERRUN,
     0,
     {},
     10},
};

class CommandObserverTest : public PortTest, public ::testing::WithParamInterface<ObservedCase> {};

TEST_P(CommandObserverTest, SeesEachCommandWithItsOutcomeBeforeItsSenderDoes) {
    const ObservedCase& c = GetParam();
    SrbRequest r;
    auto recorder = std::make_shared<Recorder>(&r.done);
    bus_->observe(recorder);
    target_->on(kWrite10, c.reply);
    SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kWrite10, 0, 0, 0, 0x12, 0x34, 0, 0, 1, 0},
            c.flags, 64);
    ASSERT_TRUE(r.wait());

    const auto seen = recorder->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].unit, pdo_);
    EXPECT_EQ(seen[0].cdb, (std::vector<uint8_t>{kWrite10, 0, 0, 0, 0x12, 0x34, 0, 0, 1, 0}));
    EXPECT_EQ(seen[0].srbStatus, c.srbStatus) << "without the flag bits";
    EXPECT_EQ(seen[0].scsiStatus, c.scsiStatus);
    EXPECT_EQ(seen[0].bytesMoved, c.bytesMoved);
    EXPECT_FALSE(seen[0].completedBefore);
    if (c.senseKeyAscAscq.empty()) {
        EXPECT_TRUE(seen[0].sense.empty());
    } else {
        ASSERT_EQ(seen[0].sense.size(), 18u);
        EXPECT_EQ(seen[0].sense[2] & 0x0F, c.senseKeyAscAscq[0]);
        EXPECT_EQ(seen[0].sense[12], c.senseKeyAscAscq[1]);
        EXPECT_EQ(seen[0].sense[13], c.senseKeyAscAscq[2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CommandObserverTest, ::testing::ValuesIn(kObserved),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortTest, AGoneUnitsCommandsAreObservedAsSelectionTimeouts) {
    auto recorder = std::make_shared<Recorder>(nullptr);
    bus_->observe(recorder);
    bus_->unplug(pdo_);
    SrbRequest r;
    SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kTestUnitReady, 0, 0, 0, 0, 0});
    ASSERT_TRUE(r.wait());
    const auto seen = recorder->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
}

TEST_F(PortTest, AnObserverLetGoOfHearsNoMore) {
    auto recorder = std::make_shared<Recorder>(nullptr);
    bus_->observe(recorder);
    for (int i = 0; i < 2; ++i) {
        if (i == 1)
            bus_->observe(nullptr);
        SrbRequest r;
        SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kTestUnitReady, 0, 0, 0, 0, 0});
        ASSERT_TRUE(r.wait());
    }
    EXPECT_EQ(recorder->seen().size(), 1u);
    // The bus keeps an observer it was given alive (a command reads the current one without a
    // lock, so one let go may still be in a call); it stays quiet all the same.
    EXPECT_EQ(recorder.use_count(), 2);
}

} // namespace
} // namespace scsiport_test
