// .reg text: lines as the registry editor writes them, hex runs wrapped with a trailing
// backslash near 80 columns.
#include "registry/reg_text.h"

#include <algorithm>
#include <cstdio>

namespace registry {

namespace {

// Lines stay within 80 characters, the continuation backslash included.
constexpr size_t kWrapColumn = 78;

std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Text that a quoted string shows exactly: printable, no zero inside, one zero at the end.
bool IsPlainString(const std::vector<uint8_t>& data) {
    if (data.empty() || data.back() != 0)
        return false;
    return std::all_of(data.begin(), data.end() - 1,
                       [](uint8_t c) { return c >= 0x20 && c != 0x7F; });
}

std::string HexRun(std::string line, const std::vector<uint8_t>& data) {
    size_t column = line.size();
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        line += byte;
        column += 2;
        if (i + 1 == data.size())
            break;
        line += ',';
        ++column;
        // The next byte and its comma would pass the column: continue on the next line.
        if (column + 3 > kWrapColumn) {
            line += "\\\n  ";
            column = 2;
        }
    }
    return line;
}

} // namespace

std::string FormatValueLine(const Value& value) {
    std::string line = value.name.empty() ? "@=" : Quoted(value.name) + "=";
    const auto type = static_cast<ValueType>(value.type);
    if (type == ValueType::String && IsPlainString(value.data))
        return line + Quoted(std::string(value.data.begin(), value.data.end() - 1));
    uint32_t number = 0;
    if (DwordOf(value, number)) {
        char text[16];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        return line + text;
    }
    if (type == ValueType::Binary)
        return HexRun(line + "hex:", value.data);
    return HexRun(line + "hex(" + std::to_string(value.type) + "):", value.data);
}

std::string FormatKeySections(const KeyTree& tree, bool recursive) {
    std::string text = "[" + tree.path + "]\n";
    for (const auto& value : tree.values)
        text += FormatValueLine(value) + "\n";
    text += "\n";
    if (recursive)
        for (const auto& subkey : tree.subkeys)
            text += FormatKeySections(subkey, true);
    return text;
}

std::string FormatRegFile(const KeyTree& tree, bool recursive) {
    return "REGEDIT4\n\n" + FormatKeySections(tree, recursive);
}

} // namespace registry
