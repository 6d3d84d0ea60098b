// Writes kilnard.toml(5): the page's text from its template with every key of the host's
// configuration table in place of the line `.\" configuration keys`, so that the page lists what
// the parser accepts, with the defaults and ranges it applies. Usage: kilnard_config_page TEMPLATE
// > kilnard.toml.5
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "kilnar_host/config_keys.h"

namespace {

// Text for roff: a backslash is written \e, a minus \-, and a line never starts with a dot
// or an apostrophe (which would make it a request).
std::string Roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

void WriteKeys(std::ostream& out) {
    std::string_view table;
    for (const kilnar_host::ConfigKey& key : kilnar_host::ConfigKeys()) {
        if (key.table != table) {
            table = key.table;
            // [host] and [metrics] are one table each, [[volume]] and [[device]] arrays.
            const bool array = table == "volume" || table == "device";
            const std::string heading = table == "device.faults" ? "Fault rules: [[device]] faults"
                                        : array                  ? "[[" + std::string(table) + "]]"
                                                                 : "[" + std::string(table) + "]";
            out << ".SS \"" << Roff(heading) << "\"\n";
        }
        std::string facts(key.type);
        if (!key.defaultValue.empty())
            facts += ", default " + key.defaultValue;
        if (key.absent == "required")
            facts += ", required";
        if (!key.range.empty())
            facts += "; " + key.range;
        std::string meaning(key.meaning);
        if (!key.absent.empty() && key.absent != "required")
            meaning += " Left out: " + std::string(key.absent) + ".";
        out << ".TP\n.B " << Roff(key.name) << "\n"
            << Roff(facts) << ".\n.br\n"
            << Roff(meaning) << "\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kilnard_config_page TEMPLATE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "kilnard_config_page: cannot read " << argv[1] << "\n";
        return 1;
    }
    bool placed = false;
    for (std::string line; std::getline(in, line);) {
        if (line == ".\\\" configuration keys") {
            WriteKeys(std::cout);
            placed = true;
        } else {
            std::cout << line << "\n";
        }
    }
    if (!placed) {
        std::cerr << "kilnard_config_page: " << argv[1]
                  << " has no line .\\\" configuration keys\n";
        return 1;
    }
    return std::cout.good() ? 0 : 1;
}
