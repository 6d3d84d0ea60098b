// One of the processes of the registry's two-writer test: waits until its standard input is
// closed (so both start together), then makes COUNT changes, each its own transaction:
// creates the shared key chain Shared\Common\TAG, writes Shared\TAG-i = i and Shared\Last.
// Exits 0 when every change succeeded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/registry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: registry_writer DB TAG COUNT\n");
        return 2;
    }
    const std::string tag = argv[2];
    const int count = std::atoi(argv[3]);
    char start;
    while (::read(0, &start, 1) > 0) {
    }

    std::unique_ptr<registry::Registry> reg;
    if (const auto error = registry::Registry::open(argv[1], reg); error != registry::Error::Ok) {
        std::fprintf(stderr, "%s: open: %s\n", tag.c_str(), registry::ErrorName(error));
        return 1;
    }
    const auto machine = reg->hive(registry::Hive::LocalMachine);
    for (int i = 0; i < count; ++i) {
        registry::KeyId common = 0, shared = 0;
        bool created = false;
        auto error = reg->createKey(machine, "Shared\\Common\\" + tag, common, created);
        if (error == registry::Error::Ok)
            error = reg->openKey(machine, "Shared", shared);
        if (error == registry::Error::Ok)
            error = reg->setValue(shared, tag + "-" + std::to_string(i), 4,
                                  registry::DwordData(static_cast<uint32_t>(i)));
        if (error == registry::Error::Ok)
            error = reg->setValue(shared, "Last", 1, registry::StringData(tag));
        if (error != registry::Error::Ok) {
            std::fprintf(stderr, "%s: change %d: %s\n", tag.c_str(), i, registry::ErrorName(error));
            return 1;
        }
    }
    return 0;
}
