// `kilnar cache DEVICE alloc N | free`: the recorder's cache buffer pool.
#include <iostream>

#include "commands.h"

namespace kilnar_cli {

int CacheCommand(kilnar::Client& client, const std::string& name, const std::string& action,
                 std::optional<uint32_t> count) {
    if ((action == "alloc") != count.has_value()) {
        std::cerr << "kilnar: cache " << action
                  << (count ? " takes no count\n" : " needs the number of buffers\n");
        return kExitUsage;
    }
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    if (action == "free") {
        const uint32_t status = device.deallocateCache();
        (void)device.close();
        if (!kilnar::Succeeded(status)) {
            ReportFailure("cache free on " + name, status);
            return kExitFailed;
        }
        std::cout << name << ": cache buffers freed\n";
        return kExitOk;
    }
    uint32_t held = 0;
    const uint32_t status = device.allocateCache(*count, held);
    (void)device.close();
    if (!kilnar::Succeeded(status)) {
        ReportFailure("cache alloc on " + name, status);
        return kExitFailed;
    }
    // The driver keeps the pool between its limits, and may hold fewer when memory runs out.
    std::cout << name << ": " << held << " cache buffers held (" << *count << " asked for, "
              << MIN_CACHE_BUFFERS << " to " << MAX_CACHE_BUFFERS << " allowed)\n";
    return kExitOk;
}

} // namespace kilnar_cli
