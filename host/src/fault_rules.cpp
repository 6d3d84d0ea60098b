// Fault rules as people write them: the checks both forms share, and the command-line form
// "op=WRITE10,lba=100-200,nth=3,times=2,sense=03/0C/00".
#include "fault_rules.h"

#include <charconv>
#include <limits>
#include <string_view>
#include <tuple>

#include "kilnar_host/host_config.h"

namespace kilnar_host {
namespace {

// The number must fill the whole text: "12x", " 12", "+12" and a value beyond 64 bits all give
// nullopt, while "-12" is accepted. Callers turn nullopt into their own error message.
std::optional<int64_t> ParseInteger(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

namespace detail {
namespace {

// A whole number from `minimum` up to what 32 bits hold.
uint32_t Count(const std::optional<int64_t>& value, FaultKey key, int64_t minimum, uint32_t absent,
               const FaultSyntax& syntax) {
    // `absent` is returned without a range check. A value that is present must lie between
    // `minimum` and 4294967295, so the cast below cannot cut it short.
    if (!value)
        return absent;
    if (*value < minimum || *value > int64_t(std::numeric_limits<uint32_t>::max()))
        syntax.fail(key, "out of range: " + std::to_string(*value));
    return uint32_t(*value);
}

std::optional<scsiport::TransportFailure> ParseTransportFailure(std::string_view text) {
    using scsiport::TransportFailure;
    static const std::pair<std::string_view, TransportFailure> kNames[] = {
        {"selection-timeout", TransportFailure::SelectionTimeout},
        {"bus-reset", TransportFailure::BusReset},
        {"command-timeout", TransportFailure::CommandTimeout},
        {"aborted", TransportFailure::Aborted},
        {"busy", TransportFailure::Busy},
        {"parity-error", TransportFailure::ParityError},
        {"adapter-error", TransportFailure::AdapterError},
    };
    for (const auto& [name, failure] : kNames)
        if (text == name)
            return failure;
    return std::nullopt;
}

} // namespace

std::string FaultKeyName(FaultKey key, char joiner) {
    switch (key) {
    case FaultKey::Op:
        return "op";
    case FaultKey::Lba:
        return "lba";
    case FaultKey::Nth:
        return "nth";
    case FaultKey::Times:
        return "times";
    case FaultKey::Sense:
        return "sense";
    case FaultKey::Srb:
        return "srb";
    case FaultKey::Lost:
        return "lost";
    case FaultKey::Short:
        return "short";
    case FaultKey::DelayMs:
        return std::string("delay") + joiner + "ms";
    case FaultKey::TurBusy:
        return std::string("tur") + joiner + "busy";
    }
    return "?";
}

targets::FaultRule BuildFaultRule(const FaultFields& fields, const FaultSyntax& syntax) {
    targets::FaultRule rule;
    if (fields.op) {
        rule.opcode = ParseOpcode(*fields.op);
        if (!rule.opcode)
            syntax.fail(FaultKey::Op, "unknown command \"" + *fields.op + "\"");
    }
    if (fields.lba) {
        const std::string_view lba = *fields.lba;
        // From the second character on, so that a first block may be negative (CD pre-gap).
        const auto dash = lba.find('-', 1);
        const auto first = ParseInteger(lba.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : ParseInteger(lba.substr(dash + 1));
        if (!first || !last || *last < *first)
            syntax.fail(FaultKey::Lba, "expected FIRST-LAST, got \"" + *fields.lba + "\"");
        rule.lbas(*first, *last);
    }
    rule.nth = Count(fields.nth, FaultKey::Nth, 1, 1, syntax);
    rule.times = Count(fields.times, FaultKey::Times, 1, 1, syntax);

    int actions = 0;
    if (fields.sense) {
        const auto code = ParseSense(*fields.sense);
        if (!code)
            syntax.fail(FaultKey::Sense, "expected KK/AA/QQ in hex, got \"" + *fields.sense + "\"");
        rule.action = targets::FaultRule::Action::CheckCondition;
        rule.sense = *code;
        actions++;
    }
    // A transport failure instead of the command (srb), or after it ran (lost).
    for (const auto& [key, text, action] :
         {std::tuple{FaultKey::Srb, &fields.srb, targets::FaultRule::Action::Transport},
          std::tuple{FaultKey::Lost, &fields.lost, targets::FaultRule::Action::StatusLost}}) {
        if (!*text)
            continue;
        const auto failure = ParseTransportFailure(**text);
        if (!failure)
            syntax.fail(key, "unknown failure \"" + **text +
                                 "\" (selection-timeout, bus-reset, command-timeout, aborted, "
                                 "busy, parity-error or adapter-error)");
        rule.action = action;
        rule.failure = *failure;
        actions++;
    }
    if (fields.shortBytes) {
        rule.action = targets::FaultRule::Action::ShortTransfer;
        rule.bytes = Count(fields.shortBytes, FaultKey::Short, 0, 0, syntax);
        actions++;
    }
    if (fields.delayMs) {
        rule.action = targets::FaultRule::Action::Delay;
        rule.delay =
            std::chrono::milliseconds(Count(fields.delayMs, FaultKey::DelayMs, 0, 0, syntax));
        actions++;
    }
    if (fields.turBusy) {
        // It is a whole rule of its own: TEST UNIT READY, `count` times.
        if (fields.op || fields.lba || fields.times)
            syntax.fail(FaultKey::TurBusy, "stands alone: it sets the command and the count");
        const uint32_t count = Count(fields.turBusy, FaultKey::TurBusy, 1, 1, syntax);
        const uint32_t nth = rule.nth;
        rule = targets::FaultRule::longWriteInProgress(count);
        rule.nth = nth;
        actions++;
    }
    if (actions != 1)
        syntax.fail(std::nullopt,
                    "needs exactly one of " + syntax.name(FaultKey::Sense) + ", " +
                        syntax.name(FaultKey::Srb) + ", " + syntax.name(FaultKey::Lost) + ", " +
                        syntax.name(FaultKey::Short) + ", " + syntax.name(FaultKey::DelayMs) +
                        " or " + syntax.name(FaultKey::TurBusy));
    return rule;
}

} // namespace detail

namespace {

using detail::FaultKey;

// The command-line form: KEY=VALUE pairs separated by commas, keys with dashes.
class TextSyntax final : public detail::FaultSyntax {
public:
    explicit TextSyntax(std::string_view text) : text_(text) {}

    std::string name(FaultKey key) const override { return detail::FaultKeyName(key, '-'); }
    // With a key the message reads: fault rule "nth=0": nth: out of range: 0. Without one, the
    // part between the rule and the explanation is left out.
    [[noreturn]] void fail(std::optional<FaultKey> key, const std::string& what) const override {
        failText(key ? name(*key) : std::string(), what);
    }
    [[noreturn]] void failText(const std::string& key, const std::string& what) const {
        throw ConfigError("fault rule \"" + text_ + "\": " + (key.empty() ? "" : key + ": ") +
                          what);
    }

private:
    // A copy of the whole rule, quoted in each error.
    std::string text_;
};

} // namespace

targets::FaultRule ParseFaultRule(std::string_view text) {
    const TextSyntax syntax(text);
    detail::FaultFields fields;
    auto integer = [&](const std::string& key, std::string_view value) {
        const auto number = ParseInteger(value);
        if (!number)
            syntax.failText(key, "expected a whole number, got \"" + std::string(value) + "\"");
        return number;
    };
    if (text.empty())
        syntax.failText("", "empty");
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0)
            syntax.failText("", "expected KEY=VALUE, got \"" + std::string(pair) + "\"");
        const std::string key(pair.substr(0, equals));
        const std::string_view value = pair.substr(equals + 1);
        const auto slot = [&]() -> std::optional<FaultKey> {
            for (FaultKey k : detail::kFaultKeys)
                if (syntax.name(k) == key)
                    return k;
            return std::nullopt;
        }();
        if (!slot)
            syntax.failText(key, "unknown key");
        auto once = [&](auto& field, auto parsed) {
            if (field)
                syntax.failText(key, "given twice");
            field = parsed;
        };
        switch (*slot) {
        case FaultKey::Op:
            once(fields.op, std::string(value));
            break;
        case FaultKey::Lba:
            once(fields.lba, std::string(value));
            break;
        case FaultKey::Sense:
            once(fields.sense, std::string(value));
            break;
        case FaultKey::Srb:
            once(fields.srb, std::string(value));
            break;
        case FaultKey::Lost:
            once(fields.lost, std::string(value));
            break;
        case FaultKey::Nth:
            once(fields.nth, integer(key, value));
            break;
        case FaultKey::Times:
            once(fields.times, integer(key, value));
            break;
        case FaultKey::Short:
            once(fields.shortBytes, integer(key, value));
            break;
        case FaultKey::DelayMs:
            once(fields.delayMs, integer(key, value));
            break;
        case FaultKey::TurBusy:
            once(fields.turBusy, integer(key, value));
            break;
        }
    }
    return detail::BuildFaultRule(fields, syntax);
}

} // namespace kilnar_host
