// The debug trace: DbgPrint's texts in order, captured by tests, followed by readers, bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "nt/dbg.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

class DbgTraceTest : public SystemFixture {};

TEST_F(DbgTraceTest, CaptureSeesOnlyWhatWasPrintedSinceItsStart) {
    DbgPrint("before\n");
    nt::TraceCapture capture;
    DbgPrint("Kilnar: status %08X\n", 0xC0000185u);
    // Text without a newline stays open: the next print continues it, so three prints make two
    // lines.
    DbgPrint("partial ");
    DbgPrint("line %d\n", 2);
    EXPECT_EQ(capture.text(), "Kilnar: status C0000185\npartial line 2\n");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Kilnar: status C0000185", "partial line 2"}));
    EXPECT_TRUE(capture.contains("C0000185"));
    EXPECT_FALSE(capture.contains("before"));
    EXPECT_EQ(capture.count("line"), 1u);
    EXPECT_EQ(capture.count("\n"), 2u);
    // One in "Kilnar", one in "status" and two in "partial": matches are counted across the whole
    // text, not per line.
    EXPECT_EQ(capture.count("a"), 4u);
}

TEST_F(DbgTraceTest, ReadersFollowBySequenceNumber) {
    auto& trace = sys().trace();
    uint64_t start = trace.nextSequence();
    // A zero timeout makes this a poll. It is false because start is the number the next line will
    // get, and nothing has been printed yet.
    EXPECT_FALSE(trace.waitFor(start, std::chrono::milliseconds(0)));
    DbgPrint("one\n");
    DbgPrint("two\n");
    EXPECT_TRUE(trace.waitFor(start, std::chrono::milliseconds(0)));
    auto lines = trace.read(start);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sequence, start);
    EXPECT_EQ(lines[1].text, "two\n");
    // The second argument caps how many lines are returned.
    EXPECT_EQ(trace.read(start, 1).size(), 1u);
    EXPECT_EQ(trace.read(start + 1).front().text, "two\n");
}

TEST_F(DbgTraceTest, WaitForWakesWhenALineArrives) {
    auto& trace = sys().trace();
    // Taken before the thread starts, so the wait succeeds whether "late" is printed before or
    // during it; the 60 seconds only bound a failure.
    uint64_t next = trace.nextSequence();
    std::thread writer([] { DbgPrint("late\n"); });
    EXPECT_TRUE(trace.waitFor(next, std::chrono::seconds(60)));
    writer.join();
}

// The ring keeps the newest lines; a reader that fell behind sees the gap in the numbers.
TEST_F(DbgTraceTest, RingIsBounded) {
    auto& trace = sys().trace();
    uint64_t start = trace.nextSequence();
    constexpr int kLines = 70000;
    for (int i = 0; i < kLines; ++i)
        DbgPrint("%d\n", i);
    auto lines = trace.read(start);
    ASSERT_LT(lines.size(), size_t(kLines));
    EXPECT_GT(lines.front().sequence, start);
    EXPECT_EQ(lines.back().text, std::to_string(kLines - 1) + "\n");
    // Dropped lines still use up their numbers: the last of the 70000 is start + 69999 although
    // fewer were kept.
    EXPECT_EQ(lines.back().sequence, start + kLines - 1);
}

// A smaller ring drops its oldest lines at once and keeps the numbering; none is kept at zero.
TEST_F(DbgTraceTest, ASmallerRingKeepsTheNewestLines) {
    auto& trace = sys().trace();
    const uint64_t start = trace.nextSequence();
    for (int i = 0; i < 5; ++i)
        DbgPrint("%d\n", i);
    // The five lines hold start to start + 4, so keeping three drops "0" and "1" and leaves start
    // + 2 in front.
    trace.setCapacity(3);
    auto lines = trace.read(start);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().sequence, start + 2);
    EXPECT_EQ(lines.front().text, "2\n");

    DbgPrint("5\n");
    lines = trace.read(start);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().text, "3\n");
    EXPECT_EQ(lines.back().sequence, start + 5);

    // Even at capacity zero the newest line can still be read, and the numbering carries on: six
    // prints so far make the next number start + 6.
    trace.setCapacity(0);
    lines = trace.read(start);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().text, "5\n");
    EXPECT_EQ(trace.nextSequence(), start + 6);
}

TEST_F(DbgTraceTest, LogFileGetsEveryText) {
    // A writable array, because mkstemp replaces the X characters in place; the descriptor is
    // closed since only the name is needed.
    char path[] = "/tmp/kilnar-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(sys().trace().openLogFile(path));
    DbgPrint("to the file %s\n", "too");
    // The log is read while the trace still has it open, so each text must have reached the file
    // by the time DbgPrint returns.
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "to the file too\n");
    std::remove(path);
}

} // namespace
