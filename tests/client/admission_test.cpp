// The admission verdict: the recorders' speeds added up against the source's rate, the most
// recorders that fit and the speed that fits them all.
#include <gtest/gtest.h>

#include <vector>

#include "admission.h"

namespace kilnar_test {
namespace {

using kilnar_cli::Admit;
using kilnar_cli::RecorderDemand;
using kilnar_cli::SourceSupply;

// Feeds Admit a source rate and a list of recorder demands, then checks both forms of its answer.
// The first test compares the verdict's numbers over a table of cases, and the second compares the
// whole sentence built from them.
TEST(AdmissionTest, TheSumOfTheSpeedsAgainstTheSourcesRate) {
    struct Case {
        const char* name;
        double source; // bytes per second
        std::vector<uint32_t> kilobytes;
        bool fits;
        size_t most;
        uint32_t each;
    };
    // The source is in bytes per second, the demands in units of 1000: 5540 + 2770 = 8310 needs
    // 8310e3. One byte less shared by two is 4154999.5 bytes, cut down to 4154.
    const Case cases[] = {
        {"room to spare", 10e6, {5540, 2770}, true, 2, 5000},
        {"exactly enough", 8310e3, {5540, 2770}, true, 2, 4155},
        {"one byte short", 8310e3 - 1, {5540, 2770}, false, 1, 4154},
        // The slowest recorders fit first.
        {"the slow ones fit", 6000e3, {5540, 1385, 1385, 1385}, false, 3, 1500},
        {"not even one", 1000e3, {5540, 5540}, false, 0, 500},
        {"a drive that gives no speed asks for nothing", 1e3, {0}, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecorderDemand> demands;
        for (size_t i = 0; i < c.kilobytes.size(); ++i)
            demands.push_back({"rec" + std::to_string(i), c.kilobytes[i], "drive"});
        const auto verdict = Admit(SourceSupply{c.source, "a test"}, demands);
        EXPECT_EQ(verdict.fits, c.fits);
        EXPECT_EQ(verdict.mostRecorders, c.most);
        EXPECT_EQ(verdict.kilobytesEachFitting, c.each);
        // Both sides are booleans: the words "at most" must be absent when everything fits and
        // present when it does not.
        EXPECT_EQ(verdict.text.find("at most") == std::string::npos, c.fits) << verdict.text;
    }
}

TEST(AdmissionTest, TheTextGivesEveryFigure) {
    const std::vector<RecorderDemand> demands = {{"rec0", 5540, "asked"}, {"rec1", 4155, "drive"}};
    const auto verdict =
        Admit(SourceSupply{5e6, "a timed read of 8388 kB of /s/image.iso"}, demands);
    // 5540 + 4155 = 9695 exceeds 5000; rec1 alone fits with 4155, and 5000 / 2 gives 2500 each.
    EXPECT_EQ(verdict.text,
              "2 recorders write 9695 kB/s together (rec0 5540 kB/s (asked), rec1 4155 kB/s "
              "(drive)); the source reads 5000 kB/s (a timed read of 8388 kB of /s/image.iso): "
              "at most 1 of them fit at these speeds, or all 2 at 2500 kB/s each");
}

} // namespace
} // namespace kilnar_test
