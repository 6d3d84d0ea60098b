/*
 * Builds fault rules and decides which of them, if any, applies to a command. The factories fill
 * in a rule for one kind of fault; the script keeps the rules in order with counts of their own,
 * and match() updates those counts and returns the rule to apply. The recorder calls match() once
 * per command, before running it. A mutex guards the list, so rules can be changed while commands
 * run.
 */
#include "fault_script.h"

namespace targets {

FaultRule FaultRule::checkCondition(uint8_t opcode, SenseCode code, uint32_t times) {
    FaultRule rule;
    rule.opcode = opcode;
    rule.times = times;
    rule.action = Action::CheckCondition;
    rule.sense = code;
    return rule;
}

FaultRule FaultRule::transport(uint8_t opcode, scsiport::TransportFailure failure, uint32_t times) {
    FaultRule rule;
    rule.opcode = opcode;
    rule.times = times;
    rule.action = Action::Transport;
    rule.failure = failure;
    return rule;
}

FaultRule FaultRule::shortTransfer(uint8_t opcode, uint32_t bytes, uint32_t times) {
    FaultRule rule;
    rule.opcode = opcode;
    rule.times = times;
    rule.action = Action::ShortTransfer;
    rule.bytes = bytes;
    return rule;
}

FaultRule FaultRule::delayed(uint8_t opcode, std::chrono::milliseconds delay, uint32_t times) {
    FaultRule rule;
    rule.opcode = opcode;
    rule.times = times;
    rule.action = Action::Delay;
    rule.delay = delay;
    return rule;
}

FaultRule FaultRule::statusLost(uint8_t opcode, scsiport::TransportFailure failure,
                                uint32_t times) {
    // Built on transport() for the failure to report; only the action differs, so that the command
    // runs before its status is lost.
    FaultRule rule = transport(opcode, failure, times);
    rule.action = Action::StatusLost;
    return rule;
}

// Fails up to `count` polls with TEST UNIT READY; later ones get the drive's real answer.
FaultRule FaultRule::longWriteInProgress(uint32_t count) {
    constexpr uint8_t kTestUnitReady = 0x00;
    return checkCondition(kTestUnitReady, sense::kLongWriteInProgress, count);
}

namespace detail {

namespace {
// A rule without an opcode fits any command. One with a range needs a command that addresses
// blocks.
bool Matches(const FaultRule& rule, uint8_t opcode, const std::optional<BlockRange>& blocks) {
    if (rule.opcode && *rule.opcode != opcode)
        return false;
    if (!rule.firstLba && !rule.lastLba)
        return true;
    if (!blocks)
        return false;
    // A missing end leaves the range open on that side. Any overlap is enough: a rule for 100 to
    // 199 matches a write of 190 to 205, but not one of 200 to 215.
    const int64_t first = rule.firstLba.value_or(INT64_MIN);
    const int64_t last = rule.lastLba.value_or(INT64_MAX);
    return blocks->first <= last && blocks->last >= first;
}
} // namespace

void FaultScript::set(std::vector<FaultRule> rules) {
    std::lock_guard lock(mutex_);
    // The old counts go with the old rules, so a rule set again starts afresh.
    entries_.clear();
    for (auto& rule : rules)
        entries_.push_back({std::move(rule)});
}

void FaultScript::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(rule)});
}

std::optional<FaultRule> FaultScript::match(uint8_t opcode, std::optional<BlockRange> blocks) {
    std::lock_guard lock(mutex_);
    std::optional<FaultRule> answer;
    for (auto& entry : entries_) {
        if (!Matches(entry.rule, opcode, blocks))
            continue;
        // Counted even when an earlier rule has already answered, so nth refers to matching
        // commands, not to chances to fire.
        ++entry.seen;
        // With nth 3 and times 2, the third and fourth matching commands fail and the fifth goes
        // through.
        const bool due = entry.seen >= entry.rule.nth && (entry.rule.times == FaultRule::kForever ||
                                                          entry.fired < entry.rule.times);
        // The first due rule wins. A later one that is also due does not use up a firing: of two
        // rules with times 1 for the same opcode, the first answers one command and the second the
        // next.
        if (due && !answer) {
            ++entry.fired;
            answer = entry.rule;
        }
    }
    return answer;
}

} // namespace detail
} // namespace targets
