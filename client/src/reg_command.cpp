// `kilnar reg query KEY` and `kilnar reg export [KEY]`: the registry of a system root in the
// .reg text form, read from the root's registry database itself (SQLite lets the host keep it
// open meanwhile). Nothing goes through kilnard, so no host needs to run.
#include <iostream>
#include <system_error>

#include "commands.h"
#include "registry/reg_text.h"
#include "registry/registry.h"
#include "registry/system_root.h"

namespace kilnar_cli {
namespace {

// The key's tree, or a message on stderr and false.
bool ReadKey(const RegArgs& args, const std::string& key, registry::KeyTree& tree) {
    const auto file = registry::RegistryFileOf(args.root);
    std::error_code error;
    // Reading must not create a registry where there is none.
    if (!std::filesystem::is_regular_file(file, error)) {
        std::cerr << "kilnar: reg: no registry at " << file.string() << "\n";
        return false;
    }
    std::unique_ptr<registry::Registry> opened;
    registry::KeyId id = 0;
    auto result = registry::Registry::open(file, opened);
    if (result == registry::Error::Ok)
        result = opened->openPath(key, id);
    if (result == registry::Error::Ok)
        result = opened->snapshot(id, tree);
    if (result != registry::Error::Ok) {
        std::cerr << "kilnar: reg: " << key << ": " << registry::ErrorName(result) << "\n";
        return false;
    }
    return true;
}

} // namespace

int RegCommand(const RegArgs& args) {
    const std::string key = args.key.empty() ? "HKEY_LOCAL_MACHINE" : args.key;
    registry::KeyTree tree;
    if (!ReadKey(args, key, tree))
        return kExitFailed;
    if (args.action == "export") {
        std::cout << registry::FormatRegFile(tree, true);
        return kExitOk;
    }
    // query: the key's own values, then the keys beneath it by name.
    std::cout << registry::FormatKeySections(tree, false);
    for (const auto& subkey : tree.subkeys)
        std::cout << subkey.path << "\n";
    return kExitOk;
}

} // namespace kilnar_cli
