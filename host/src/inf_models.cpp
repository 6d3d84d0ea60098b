// A small INF reader: sections of "key = value" lines, enough to follow [Manufacturer] to the
// models sections and a model's install section to the service it adds.
#include "inf_models.h"

#include "lower_name.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace kilnar_host {
namespace {

// Key and value keep their case and quotes here; lowering and unquoting happen when an entry is
// looked up or split into fields.
struct Entry {
    std::string key; // the whole line when it has no '='
    std::string value;
};
using Sections = std::map<std::string, std::vector<Entry>>; // by lower-case name

// The result is a view into the given text, which must outlive it. Dropping '\r' matters because
// getline leaves it at the end of lines that close with "\r\n".
std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The line without its comment; quotes keep a ';' as text.
std::string_view WithoutComment(std::string_view line) {
    // The quote state starts afresh on each line, so an unclosed quote protects a ';' no further
    // than the end of its own line.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ';' && !quoted)
            return line.substr(0, i);
    }
    return line;
}

std::string Unquoted(std::string_view text) {
    text = Trim(text);
    // The size test keeps a lone quote, which is both front and back, from being taken for a pair
    // and making size - 2 wrap.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

Sections ReadSections(std::string_view text) {
    Sections sections;
    // The pointer stays valid while further sections are added, because a std::map does not move
    // its elements.
    std::vector<Entry>* current = nullptr;
    std::istringstream lines{std::string(text)};
    for (std::string raw; std::getline(lines, raw);) {
        const std::string_view line = Trim(WithoutComment(raw));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // A header without ']' clears the current section, so the lines below it are dropped
            // until the next complete header. A name seen before, in any case, continues the same
            // list, so repeated sections are merged in file order.
            const size_t close = line.find(']');
            current = close == std::string_view::npos
                          ? nullptr
                          : &sections[LowerName(Trim(line.substr(1, close - 1)))];
            continue;
        }
        if (current == nullptr)
            continue;
        // Only the first '=' splits the line; later ones stay in the value.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            current->push_back({std::string(line), ""});
        else
            current->push_back({std::string(Trim(line.substr(0, equals))),
                                std::string(Trim(line.substr(equals + 1)))});
    }
    return sections;
}

// "%Token%" replaced from [Strings]; an unknown token stays as written.
std::string Expand(const Sections& sections, std::string_view field) {
    std::string text = Unquoted(field);
    // Only a field that is one token from end to end is replaced, and "%%" is too short to hold a
    // name. With Maker = "Some Maker" in [Strings], "%Maker%" gives Some Maker, which is not
    // expanded again.
    if (text.size() < 3 || text.front() != '%' || text.back() != '%')
        return text;
    const auto strings = sections.find("strings");
    if (strings == sections.end())
        return text;
    const std::string token = LowerName(text.substr(1, text.size() - 2));
    for (const Entry& entry : strings->second)
        if (LowerName(entry.key) == token)
            return Unquoted(entry.value);
    return text;
}

// There is at least one field even for empty text, which lets callers read element 0 unchecked.
// "a,,b" gives three fields, the middle one empty, so positions are kept.
std::vector<std::string> Fields(const Sections& sections, std::string_view value) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = value.find(',', start);
        // Without a further comma the count is huge, and substr cuts it to the rest of the text.
        fields.push_back(Expand(sections, value.substr(start, comma - start)));
        if (comma == std::string_view::npos)
            return fields;
        start = comma + 1;
    }
}

// The pointer leads into the given sections and lives no longer than they do; null means there is
// no such section, while an empty section gives an empty list.
const std::vector<Entry>* Section(const Sections& sections, std::string_view name) {
    const auto found = sections.find(LowerName(name));
    return found == sections.end() ? nullptr : &found->second;
}

// The service an install section adds: the one flagged as the device's function driver
// (0x2), else the first.
std::string ServiceOf(const Sections& sections, const std::string& install) {
    const auto* entries = Section(sections, install + ".Services");
    if (entries == nullptr)
        return "";
    std::string first;
    for (const Entry& entry : *entries) {
        if (LowerName(entry.key) != "addservice")
            continue;
        // Field 0 is the service name and field 1 the flags.
        const auto fields = Fields(sections, entry.value);
        unsigned long flags = 0;
        if (fields.size() > 1) {
            try {
                // Base 0 takes both "0x00000002" and "2". Text that is no number throws and counts
                // as no flags, so the entry can still serve as the first one.
                flags = std::stoul(fields[1], nullptr, 0);
            } catch (const std::exception&) {
                flags = 0;
            }
        }
        // The first flagged entry ends the search, even when an unflagged one came before it.
        if (flags & 0x2)
            return fields[0];
        if (first.empty())
            first = fields[0];
    }
    return first;
}

} // namespace

bool SameId(std::string_view a, std::string_view b) {
    // Lowering keeps the length, so unequal sizes settle the answer without making two copies.
    return a.size() == b.size() && LowerName(a) == LowerName(b);
}

std::vector<InfModel> ParseInfModels(std::string_view text) {
    const Sections sections = ReadSections(text);
    std::vector<InfModel> models;
    const auto* manufacturers = Section(sections, "Manufacturer");
    if (manufacturers == nullptr)
        return models;
    for (const Entry& manufacturer : *manufacturers) {
        // A manufacturer line without '=' was stored as a key alone, and that text then names the
        // models section.
        const std::string& value =
            manufacturer.value.empty() ? manufacturer.key : manufacturer.value;
        const auto* lines = Section(sections, Fields(sections, value)[0]);
        if (lines == nullptr)
            continue;
        for (const Entry& line : *lines) {
            const auto fields = Fields(sections, line.value);
            // A line needs an install section and at least one ID after it. "Name = Inst, ID1,
            // ID2" gives two models that share Inst and its service; empty IDs are passed over.
            if (fields.size() < 2 || fields[0].empty())
                continue;
            const std::string service = ServiceOf(sections, fields[0]);
            for (size_t i = 1; i < fields.size(); i++)
                if (!fields[i].empty())
                    models.push_back({fields[i], fields[0], service});
        }
    }
    return models;
}

// An empty file that opens gives an empty list, so callers can tell it from nullopt.
std::optional<std::vector<InfModel>> ReadInfModels(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return ParseInfModels(text.str());
}

} // namespace kilnar_host
