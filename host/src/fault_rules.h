// One fault rule's fields as a person writes them, in the configuration's inline tables or in
// the command-line form, and the checks that turn them into a targets::FaultRule. Both forms go
// through BuildFaultRule, so they accept and refuse the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "targets/fault_rule.h"

namespace kilnar_host::detail {

enum class FaultKey { Op, Lba, Nth, Times, Sense, Srb, Lost, Short, DelayMs, TurBusy };

struct FaultFields {
    std::optional<std::string> op;    // WRITE10, 0x2A, ...
    std::optional<std::string> lba;   // FIRST-LAST or one block
    std::optional<int64_t> nth;       // from the nth matching command on
    std::optional<int64_t> times;     // how many commands it answers
    std::optional<std::string> sense; // KK/AA/QQ: CHECK CONDITION
    std::optional<std::string> srb;   // a transport failure: selection-timeout, bus-reset, ...
    std::optional<std::string> lost;  // the command runs, then this transport failure is told
    std::optional<int64_t> shortBytes;
    std::optional<int64_t> delayMs;
    std::optional<int64_t> turBusy; // this many TEST UNIT READY answer long write in progress
};

// A key as a form writes it; `joiner` joins the words of delay-ms and tur-busy ('-' on the
// command line, '_' in the configuration).
[[nodiscard]] std::string FaultKeyName(FaultKey key, char joiner);
inline constexpr FaultKey kFaultKeys[] = {
    FaultKey::Op,  FaultKey::Lba,  FaultKey::Nth,   FaultKey::Times,   FaultKey::Sense,
    FaultKey::Srb, FaultKey::Lost, FaultKey::Short, FaultKey::DelayMs, FaultKey::TurBusy};

// How one form names its keys and reports a mistake (fail must throw).
class FaultSyntax {
public:
    virtual ~FaultSyntax() = default;
    [[nodiscard]] virtual std::string name(FaultKey key) const = 0;
    // key: the field at fault; nullopt for the rule as a whole.
    [[noreturn]] virtual void fail(std::optional<FaultKey> key, const std::string& what) const = 0;
};

[[nodiscard]] targets::FaultRule BuildFaultRule(const FaultFields& fields,
                                                const FaultSyntax& syntax);

} // namespace kilnar_host::detail
