// The drive's rate and the time left, from what a job sent and what waits in the drive's
// buffer, against a model of a drive; and the progress line that shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "drive_rate.h"
#include "record_progress.h"

namespace kilnar_test {
namespace {

using kilnar_cli::DriveRate;
using Seconds = std::chrono::duration<double>;

// A drive that writes `speed` bytes per second onto the disc from a buffer of `buffer` bytes,
// fed by a host that sends as fast as `feed` while there is room.
struct ModelDrive {
    double speed, buffer, feed;
    double sent = 0, burned = 0;
    void run(int hundredths, double total) {
        constexpr double kStep = 0.01;
        for (int step = 0; step < hundredths; ++step) {
            const double room = buffer - (sent - burned);
            sent += std::min({feed * kStep, room, total - sent});
            burned = std::min(sent, burned + speed * kStep);
        }
    }
};

// While the buffer fills the host sends ten times faster than the disc is written; the rate
// over what was sent is far above the drive's, the rate over what reached the disc is the
// drive's, and so is the time left.
TEST(DriveRateTest, TheRateIsTheDrivesWhileItsBufferFills) {
    const double total = 20e6;
    ModelDrive drive{2.77e6, 4e6, 27.7e6};
    DriveRate rate;
    for (int tenth = 1; tenth <= 40; ++tenth) {
        drive.run(10, total);
        rate.add(Seconds(tenth / 10.0), drive.sent, drive.sent - drive.burned);
    }
    const double naive = drive.sent / 4.0;
    EXPECT_GT(naive, 3.5e6) << "the model's buffer fills as a real one does";
    ASSERT_TRUE(rate.bytesPerSecond());
    EXPECT_NEAR(*rate.bytesPerSecond(), 2.77e6, 0.05e6);
    EXPECT_NEAR(rate.onDisc(), drive.burned, 1);
    ASSERT_TRUE(rate.secondsLeft(total, std::nullopt));
    EXPECT_NEAR(*rate.secondsLeft(total, std::nullopt), (total - drive.burned) / 2.77e6, 0.1);
}

TEST(DriveRateTest, BeforeASecondIsMeasuredTheDrivesSpeedGivesTheTimeLeft) {
    DriveRate rate;
    EXPECT_FALSE(rate.secondsLeft(1e6, std::nullopt));
    rate.add(Seconds(0.2), 3e6, 2.5e6);
    EXPECT_FALSE(rate.bytesPerSecond());
    ASSERT_TRUE(rate.secondsLeft(10e6, 1e6));
    EXPECT_DOUBLE_EQ(*rate.secondsLeft(10e6, 1e6), 9.5);
    // A buffer read less often than the status counts as it was last read; what is on the disc
    // never goes back.
    rate.add(Seconds(0.4), 3.2e6, std::nullopt);
    EXPECT_DOUBLE_EQ(rate.onDisc(), 0.7e6);
    rate.add(Seconds(0.6), 3.3e6, 3.3e6);
    EXPECT_DOUBLE_EQ(rate.onDisc(), 0.7e6);
    EXPECT_DOUBLE_EQ(*rate.secondsLeft(0.5e6, std::nullopt), 0.0);
}

TEST(RecordProgressTest, TheLineShowsTheShareTheDrivesRateAndTheTimeLeft) {
    const struct {
        kilnar_cli::ProgressFigures figures;
        const char* line;
    } cases[] = {
        {{4096, 16384, 2.8e6, 6.4, 87, 12, 60, Seconds(2.0)},
         "[######..................] 4096/16384 blocks  2.8 MB/s  buffer 87%  queue 12/60  00:02 "
         "ETA 00:06"},
        {{0, 100, std::nullopt, std::nullopt, std::nullopt, 0, 60, Seconds(0.0)},
         "[........................] 0/100 blocks  -.- MB/s  buffer ?  queue 0/60  00:00 ETA "
         "--:--"},
        {{100, 100, 0.0, 0.0, 0, 2, 60, Seconds(61.0)},
         "[########################] 100/100 blocks  0.0 MB/s  buffer 0%  queue 2/60  01:01 ETA "
         "00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kilnar_cli::ProgressLine(c.figures), c.line);
}

} // namespace
} // namespace kilnar_test
