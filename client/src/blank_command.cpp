// `kilnar blank DEVICE [--fast|--all]`: BLANK with its immediate bit (blanking type 001b, or
// 000b for the whole disc), the drive's progress followed to the end, and the disc's state
// read back.
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "device_lookup.h"
#include "drive_queries.h"
#include "drive_work.h"
#include "medium_preparation.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

// The blanking types go in the low bits of CDB byte 1, beside the immediate bit, so the two can be
// joined with a plain OR.
constexpr uint8_t kBlankDisc = 0b000;
constexpr uint8_t kMinimalBlank = 0b001;
constexpr uint8_t kImmediate = 0x10;

// What a drive's refusal of BLANK means for the disc in it, for people.
std::string Refusal(const kilnar::ScsiResult& result, const std::string& device,
                    const std::string& medium) {
    // Sense key 5 (illegal request) with ASC 0x30 (incompatible medium) means the drive takes the
    // command but not this kind of disc. Any other refusal, or sense that does not decode, falls
    // through to the general command failure text.
    const auto sense = DecodeSense(result.sense);
    if (sense && sense->key == 0x05 && sense->asc == 0x30)
        return fmt::format("the disc in {} ({}) cannot be blanked: only CD-RW and DVD-RW are "
                           "(a DVD+RW or BD-RE is formatted instead: kilnar format {})",
                           device, medium, device);
    return CommandFailure("BLANK", result);
}

} // namespace

int BlankCommand(kilnar::Client& client, const BlankArgs& args, double timeScale) {
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    // Read before BLANK is sent, because the refusal text needs the medium's name too. A profile
    // that cannot be read is looked up as 0.
    const std::string medium = ProfileName(CurrentProfile(device).value_or(0));
    const uint8_t type = args.all ? kBlankDisc : kMinimalBlank;
    // With --all byte 1 is 0x10 | 0 = 0x10, otherwise 0x10 | 1 = 0x11.
    const uint8_t cdb[12] = {0xA1, uint8_t(kImmediate | type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto started = std::chrono::steady_clock::now();
    const auto sent = device.scsi(cdb, {}, false);
    // With the immediate bit set, good status means only that the drive accepted the command.
    // Whether the blanking succeeded is known after WaitForDriveWork.
    if (!sent.good()) {
        std::cerr << "kilnar: " << Refusal(sent, args.device, medium) << "\n";
        return kExitFailed;
    }
    WorkOptions wait;
    // The recorder's own clock, which a host may run faster than life.
    const auto listed = FindDevice(client.devices(), args.device);
    // The listed recorder's scale wins; the caller's value serves only when the device is not in
    // the host's list.
    wait.timeScale = listed ? listed->timeScale : timeScale;
    wait.progress = !args.json;
    if (const std::string failure = WaitForDriveWork(device, wait, "blanking"); !failure.empty()) {
        std::cerr << "kilnar: " << args.device << ": " << failure << "\n";
        return kExitFailed;
    }
    // Taken before the disc state is read back, so the figure covers the command and the wait but
    // not that query.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string failure;
    // The drive's work has ended without a failure by now, so an error here concerns only the
    // read-back, and the message says "blanked, but".
    const auto state = ReadDiscState(device, failure);
    if (!state) {
        std::cerr << "kilnar: " << args.device << ": blanked, but " << failure << "\n";
        return kExitFailed;
    }
    const bool blank = state->status == DiscStatus::Blank;
    // JSON is printed whatever state was read back, with the real status in it. A disc that is not
    // blank still gets the error and the failing exit code below, so a script must check the exit
    // code or "status".
    if (args.json) {
        std::cout << nlohmann::json{{"device", args.device},
                                    {"medium", medium},
                                    {"blanking", args.all ? "all" : "fast"},
                                    {"seconds", seconds},
                                    {"status", DiscStatusName(state->status)}}
                         .dump(2)
                  << "\n";
    } else if (blank) {
        std::cout << fmt::format("{}: the {} is blank ({} blank, {:.1f} s)\n", args.device, medium,
                                 args.all ? "full" : "fast", seconds);
    }
    if (!blank) {
        std::cerr << "kilnar: " << args.device << ": the drive finished, but reports the disc "
                  << DiscStatusName(state->status) << ", not blank\n";
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace kilnar_cli
