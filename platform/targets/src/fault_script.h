// The recorder's fault script: rules tried in order; every rule counts the commands it
// matches, and the first whose turn has come (nth match reached, uses left) answers.
// Thread-safe: rules change while the queue thread runs commands.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "targets/fault_rule.h"

namespace targets::detail {

struct BlockRange {
    int64_t first;
    int64_t last;
};

class FaultScript {
public:
    void set(std::vector<FaultRule> rules);
    void add(FaultRule rule);
    // The rule that answers this command, if any (its use is counted).
    [[nodiscard]] std::optional<FaultRule> match(uint8_t opcode, std::optional<BlockRange> blocks);

private:
    struct Entry {
        FaultRule rule;
        uint32_t seen = 0;  // matching commands so far
        uint32_t fired = 0; // of those, answered by this rule
    };
    std::mutex mutex_; // guards entries_
    std::vector<Entry> entries_;
};

} // namespace targets::detail
