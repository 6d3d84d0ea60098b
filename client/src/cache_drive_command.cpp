// `kilnar cachedrive`: cache-drive records of the driver. `create` registers a volume (letter)
// of the cache drive at an address, `bind` points a device at the record serving a letter, and
// `lock` / `unlock` take and give back the bound record's lock. A lock taken elsewhere makes
// `lock` wait. The host gives back the lock a client took when the client goes, so `lock`
// holds it until Ctrl-C; an administrator's `lock --keep` leaves it held, as the driver does,
// until some `unlock`.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "commands.h"

namespace kilnar_cli {
namespace {

void WaitFor(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
}

} // namespace

int CacheDriveCommand(kilnar::Client& client, const CacheDriveArgs& args, std::stop_token stop) {
    const bool needsLetter = args.action == "create" || args.action == "bind";
    if (needsLetter && args.letter.size() != 1) {
        std::cerr << "kilnar: LETTER must be one character, not \"" << args.letter << "\"\n";
        return kExitUsage;
    }
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    uint32_t status = 0;
    std::string done;
    if (args.action == "create") {
        status = device.createCacheDrive(args.letter[0], args.address);
        done =
            "drive " + args.letter + " at address " + std::to_string(args.address) + " registered";
    } else if (args.action == "bind") {
        status = device.initCacheLock(args.letter[0]);
        done = "bound to the cache drive serving " + args.letter;
    } else if (args.action == "lock") {
        std::string refusal;
        if (args.keep && !kilnar::Succeeded(status = client.keepCacheLocks(refusal))) {
            ReportFailure("cachedrive lock --keep: " + refusal, status);
            return kExitFailed;
        }
        // This may wait for as long as someone else holds the lock: say so first.
        std::cout << args.device << ": locking the bound cache drive" << std::endl;
        status = device.lockCacheDrive(stop);
        if (kilnar::Succeeded(status) && !args.keep) {
            std::cout << args.device << ": cache drive locked; held until Ctrl-C" << std::endl;
            WaitFor(stop);
            status = device.unlockCacheDrive();
            done = "cache drive unlocked";
        } else {
            done = "cache drive locked, until an unlock";
        }
    } else {
        status = device.unlockCacheDrive();
        done = "cache drive unlocked";
    }
    (void)device.close();
    if (!kilnar::Succeeded(status)) {
        ReportFailure("cachedrive " + args.action + " on " + args.device, status);
        return kExitFailed;
    }
    std::cout << args.device << ": " << done << "\n";
    return kExitOk;
}

} // namespace kilnar_cli
