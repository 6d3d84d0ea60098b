// The registry in the familiar .reg text form: a "REGEDIT4" header, then one section per
// key ("[HKEY_LOCAL_MACHINE\...]") with a line per value. Strings keep the bytes they were
// stored with; values whose bytes a quoted string or dword: cannot carry exactly are written
// as hex(type): so that the text loses nothing.
#pragma once

#include <string>

#include "registry/registry.h"

namespace registry {

// "\"Name\"=dword:0000003c", "@=\"text\"", "\"Path\"=hex(2):53,79,...", without a line end.
[[nodiscard]] std::string FormatValueLine(const Value& value);
// The key's section (header line, value lines, a blank line), then, when `recursive`, the
// sections of every key beneath it in name order.
[[nodiscard]] std::string FormatKeySections(const KeyTree& tree, bool recursive);
// A whole .reg file: the header line, a blank line, then the sections.
[[nodiscard]] std::string FormatRegFile(const KeyTree& tree, bool recursive = true);

} // namespace registry
