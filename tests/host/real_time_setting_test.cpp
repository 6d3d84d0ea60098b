// Whether the host asks for real-time priorities: the configuration decides, and where it says
// nothing the environment's KILNAR_REAL_TIME_PRIORITIES does (left out or empty: yes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kilnar_host/host.h"
#include "real_time_setting.h"

namespace {

using kilnar_host::DecideRealTime;
using kilnar_host::RealTimeSetting;

// Checks how DecideRealTime weighs the configured value against an environment variable.
// EnvironmentValue sets the variable for one scope and restores it, so each case starts from the
// same surroundings. Asked() then reads the decision in a way that does not depend on whether the
// machine grants real-time priorities.
constexpr const char* kVariable = "KILNAR_REAL_TIME_PRIORITIES";

// Sets the variable for one case (nullopt: takes it away) and puts back what was there.
class EnvironmentValue {
public:
    explicit EnvironmentValue(std::optional<std::string> value) {
        // Copied into a string before the variable is changed, since setenv may invalidate the
        // pointer getenv gave.
        if (const char* before = std::getenv(kVariable))
            before_ = before;
        // An empty string is set as an empty variable, which is a different case from nullopt,
        // where it is removed.
        if (value)
            setenv(kVariable, value->c_str(), 1);
        else
            unsetenv(kVariable);
    }
    ~EnvironmentValue() {
        if (before_)
            setenv(kVariable, before_->c_str(), 1);
        else
            unsetenv(kVariable);
    }

private:
    std::optional<std::string> before_;
};

// A machine may refuse the priorities to the user running the test; a refusal still proves that
// they were asked for.
bool Asked(const RealTimeSetting& setting) {
    return setting.on || setting.refused;
}

TEST(RealTimeSettingTest, TheConfigurationDecidesAndTheEnvironmentGivesTheDefault) {
    struct Case {
        const char* name;
        std::optional<bool> configured;
        std::optional<std::string> environment;
        bool asked;
        const char* offBecause; // the note's reason when not asked
    };
    const Case cases[] = {
        {"left out everywhere", std::nullopt, std::nullopt, true, ""},
        {"an empty variable", std::nullopt, "", true, ""},
        {"the variable says true", std::nullopt, "true", true, ""},
        {"the variable says false", std::nullopt, "false", false,
         "KILNAR_REAL_TIME_PRIORITIES=false"},
        {"configured off", false, std::nullopt, false, "real_time_priorities = false"},
        {"configured on, the variable false", true, "false", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Named so that it lives to the end of the loop body; a temporary would restore the
        // variable before DecideRealTime reads it.
        const EnvironmentValue value(c.environment);
        const RealTimeSetting setting = DecideRealTime(c.configured);
        EXPECT_EQ(Asked(setting), c.asked);
        // When they were asked for, the note is empty exactly if they are on, so a refusal has to
        // leave a note.
        if (!c.asked)
            EXPECT_EQ(setting.note, std::string("real-time priorities are off (") + c.offBecause +
                                        "): recorders without underrun protection may lose "
                                        "discs when the machine is busy");
        else
            EXPECT_EQ(setting.note.empty(), setting.on) << setting.note;
    }
}

TEST(RealTimeSettingTest, AVariableThatIsNeitherTrueNorFalseStopsTheBoot) {
    const EnvironmentValue value("yes");
    // Only with nothing configured is the variable consulted, so the same "yes" does no harm in
    // the next line.
    EXPECT_THROW((void)DecideRealTime(std::nullopt), kilnar_host::HostError);
    EXPECT_NO_THROW((void)DecideRealTime(false)) << "the configuration's own word needs none";
}

} // namespace
