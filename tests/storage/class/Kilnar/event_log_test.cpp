// Event-log entries written by the driver.
#include <gtest/gtest.h>

#include <numeric>

#include "driver_fixture.h"
#include "kilnar.h"
#include "kilnar_messages.h"

namespace kilnar_test {
namespace {

// Calls the driver's own logging routine directly and checks the records it leaves in the
// simulated system's event log. Setup loads the driver, plugs two recorders and notes the log's
// length, so each test sees just the records added after that point.
class EventLogTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        // The second recorder is the one under test, so its nonzero number is recognisable in the
        // dump data and the trace prefix.
        plugRecorder();
        fdo_ = fdoOf(plugRecorder()); // device number 1
        logEvent_ = symbol<void(PDEVICE_OBJECT, ULONG, ULONG, PULONG)>("CdRecorderLogEvent");
        // Must come after loading and plugging, or records logged by those steps would count as
        // new.
        before_ = sys().eventLog().records().size();
    }
    std::vector<nt::EventRecord> newEvents() {
        auto records = sys().eventLog().records();
        return {records.begin() + static_cast<long>(before_), records.end()};
    }

    PDEVICE_OBJECT fdo_ = nullptr;
    void (*logEvent_)(PDEVICE_OBJECT, ULONG, ULONG, PULONG) = nullptr;
    size_t before_ = 0;
};

TEST_F(EventLogTest, TwentyFiveWordsFillTheLargestEntry) {
    std::vector<ULONG> words(25);
    // Distinct values 100 to 124 expose a lost or reordered word.
    std::iota(words.begin(), words.end(), 100);
    logEvent_(fdo_, MSG_UNEXPECTED_SRB_STATUS, 25, words.data());

    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    // 52 bytes with the device number alone, plus 25 * 4, is 152.
    EXPECT_EQ(events[0].data.size(), 152u);
    std::vector<ULONG> expected{1};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(events[0].dumpData(), expected);
    EXPECT_EQ(static_cast<ULONG>(events[0].errorCode()), MSG_UNEXPECTED_SRB_STATUS);
    EXPECT_EQ(events[0].source, "Kilnar");
    EXPECT_EQ(sys().eventLog().messageText(events[0]), "Unexpected SRB Status value");
}

TEST_F(EventLogTest, TwentySixWordsAreDroppedButTheMessageIsLogged) {
    nt::TraceCapture trace;
    std::vector<ULONG> words(26, 7);
    logEvent_(fdo_, MSG_UNEXPECTED_REMOVAL, 26, words.data());

    EXPECT_TRUE(trace.contains(
        "Kilnar[1]: CdRecorderLogEvent - log entry size too big (156). Maz size = 152\n"));
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    // 52 + 26 * 4 = 156 exceeds 152, so the caller's words go and the device number stays.
    EXPECT_EQ(events[0].data.size(), 52u);
    EXPECT_EQ(events[0].dumpData(), std::vector<ULONG>{1});
}

TEST_F(EventLogTest, NoEntryMeansNothingHappens) {
    // The fault strikes once: the first call logs nothing, the second succeeds.
    sys().addFault({nt::kErrorLogTag, 0, 1});
    logEvent_(fdo_, MSG_DEVICE_INITIALIZED, 0, nullptr);
    EXPECT_TRUE(newEvents().empty());
    logEvent_(fdo_, MSG_DEVICE_INITIALIZED, 0, nullptr);
    EXPECT_EQ(newEvents().size(), 1u);
}

} // namespace
} // namespace kilnar_test
