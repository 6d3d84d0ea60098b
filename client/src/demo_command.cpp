// `kilnar demo`: boots a host on a temporary root with a DVD+R recorder, a cache drive and a
// volume, talks to the recorder through libkilnar as an application would, records a sample
// image and reads it back as `kilnar record` and `kilnar verify` do, and shuts down, saying
// what it does.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "commands.h"
#include "device_lookup.h"
#include "names.h"
#include "session.h"

namespace kilnar_cli {
namespace {

constexpr uint32_t kBlock = 2048;
// 33,554,432 bytes, or 16,384 blocks. Keep it a multiple of kBlock, because WriteSampleImage
// writes whole blocks only.
constexpr uint32_t kImageBytes = 32u << 20;
constexpr char kVolumeLetter = 'S';

// Takes the half-open range [from, to) and drops the spaces that pad INQUIRY text fields. The
// caller must keep both offsets within the buffer.
std::string Field(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    std::string text(bytes.begin() + long(from), bytes.begin() + long(to));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Serves the printed text only; TalkToRecorder compares the profile number itself.
std::string ProfileName(uint16_t profile) {
    switch (profile) {
    case 0x0009:
        return "CD-R";
    case 0x0011:
        return "DVD-R";
    case 0x001B:
        return "DVD+R";
    case 0x0000:
        return "no medium";
    default:
        return "other";
    }
}

kilnar_host::HostConfig DemoConfig(const std::filesystem::path& root) {
    kilnar_host::HostConfig config;
    config.root = root;
    config.timeScale = 1.0;
    kilnar_host::DeviceConfig recorder;
    recorder.name = "rec0";
    recorder.kind = kilnar_host::DeviceKind::EmulatedRecorder;
    recorder.medium = targets::MediumKind::DvdPlusR;
    recorder.product = "DVD RECORDER"; // fits the 16 bytes INQUIRY has for it
    recorder.store = "discs/rec0.disc";
    kilnar_host::DeviceConfig cache;
    cache.name = "cache0";
    cache.kind = kilnar_host::DeviceKind::EmulatedDisk;
    cache.vendor = "DARID";
    cache.product = "DESKTOP";
    config.devices = {recorder, cache};
    // The volume maps to the same directory in which RecordAndVerify puts the sample image, so the
    // two paths must change together.
    config.volumes = {{kVolumeLetter, root / "volume"}};
    return config;
}

// Prints one step's outcome; false when it failed.
bool Step(bool ok, const std::string& what) {
    // Hands the outcome back so that callers can fold it into their running result with &=.
    std::cout << (ok ? "  ok      " : "  FAILED  ") << what << "\n";
    return ok;
}

// Only a failed open ends this early. After that each command runs and reports even if the one
// before failed, so one run shows every result.
bool TalkToRecorder(kilnar::Client& client) {
    // The lookup only supplies a fuller name for the message; the open below uses "rec0" either
    // way.
    const auto listed = FindDevice(client.devices(), "rec0");
    const std::string name = listed ? listed->name : "rec0";
    kilnar::Device recorder;
    const uint32_t opened = client.open("rec0", recorder);
    if (!Step(recorder.isOpen(),
              "open " + name + " as a user-mode client (" + StatusName(opened) + ")"))
        return false;
    bool ok = true;

    std::vector<uint8_t> inquiry(36);
    // The 36 in the command is the allocation length and must match the buffer size.
    auto result = recorder.scsi(std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}, inquiry, false);
    // The whole first byte must be 5, a CD/DVD type with the qualifier bits zero, while the
    // printed type masks those bits off.
    ok &= Step(result.good() && inquiry[0] == 5,
               fmt::format("INQUIRY: peripheral type {}, \"{}\" \"{}\" \"{}\"", inquiry[0] & 0x1F,
                           Field(inquiry, 8, 16), Field(inquiry, 16, 32), Field(inquiry, 32, 36)));

    std::vector<uint8_t> configuration(512);
    // Bytes 7 and 8 hold the allocation length, high byte first: 0x0200 is the 512 bytes of the
    // buffer.
    result = recorder.scsi(std::vector<uint8_t>{0x46, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0},
                           configuration, false);
    // The current profile is big-endian in bytes 6 and 7 of the header, so 0x00 and 0x1B make
    // 0x001B. The buffer starts zeroed, so an answer that never arrived reads as profile 0.
    const auto profile = uint16_t(configuration[6] << 8 | configuration[7]);
    ok &= Step(result.good() && profile == 0x001B,
               fmt::format("GET CONFIGURATION: current profile 0x{:04X} ({})", profile,
                           ProfileName(profile)));

    (void)recorder.close();
    return ok;
}

// Blocks whose bytes say where they belong, so a misplaced block shows.
bool WriteSampleImage(const std::filesystem::path& image) {
    std::vector<uint8_t> block(kBlock);
    std::ofstream out(image, std::ios::binary);
    for (uint32_t lba = 0; lba < kImageBytes / kBlock; ++lba) {
        for (uint32_t i = 0; i < kBlock; ++i)
            block[i] = uint8_t(lba * 31 + i * 7 + (lba >> 8));
        out.write(reinterpret_cast<const char*>(block.data()), kBlock);
    }
    // Stream errors stick, so this one check also covers a failed open and any failed write before
    // it.
    return bool(out.flush());
}

// The sample image through the same code as `kilnar record` and `kilnar verify`.
bool RecordAndVerify(kilnar::Client& client, const std::filesystem::path& root) {
    // The volume directory must exist by now, since opening the stream does not create it; RunDemo
    // makes it first.
    const auto image = root / "volume" / "sample.iso";
    if (!Step(WriteSampleImage(image),
              fmt::format("a sample image of {} MiB of patterned blocks: {}", kImageBytes >> 20,
                          image.string())))
        return false;
    std::cout << "\n";
    RecordArgs record;
    record.device = "rec0";
    record.source = image.string();
    const auto started = std::chrono::steady_clock::now();
    const int recorded = RecordCommand(client, record);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // Megabytes are decimal here, unlike the MiB of the image size: 33.55 MB in 4 seconds prints
    // as 8.4 MB/s. A failed recording is noted, and the verify still runs.
    bool ok = Step(recorded == kExitOk,
                   fmt::format("kilnar record rec0 {}: {:.1f} MB/s from start to cache freed",
                               image.string(), kImageBytes / 1e6 / took.count()));
    std::cout << "\n";
    VerifyArgs verify;
    verify.device = "rec0";
    verify.source = image.string();
    const auto verifyStarted = std::chrono::steady_clock::now();
    const int verified = VerifyCommand(client, verify);
    const std::chrono::duration<double> verifyTook =
        std::chrono::steady_clock::now() - verifyStarted;
    ok &= Step(verified == kExitOk,
               fmt::format("kilnar verify rec0 {}: READ(10) back at {:.1f} MB/s, {}",
                           image.string(), kImageBytes / 1e6 / verifyTook.count(),
                           verified == kExitOk ? "the disc holds the image"
                                               : "the disc DIFFERS from the image"));
    return ok;
}

// Boots the host, exercises it and shuts it down, gathering one result. A boot failure is reported
// here, whereas a kilnar::Error thrown later goes up to DemoCommand.
bool RunDemo(const std::filesystem::path& root) {
    std::cout << "Kilnar demo: an embedded host on the temporary root " << root.string() << "\n\n";
    std::filesystem::create_directories(root / "volume");
    std::unique_ptr<Session> session;
    try {
        session = Session::Embedded(DemoConfig(root));
    } catch (const std::exception& error) {
        std::cerr << "kilnar: the host did not boot: " << error.what() << "\n";
        return false;
    }
    std::cout << "Booted: driver image " << session->host()->driverImage().string() << "\n";
    std::cout << "Connected through the host's client protocol, as a remote application would "
                 "be\n\n";
    bool ok = true;
    kilnar::Client& client = session->client();
    std::cout << "Devices:\n";
    (void)DevicesCommand(client, false);
    // Both the recorder and the cache drive have to be started for the demo to pass.
    for (const auto& device : client.devices())
        ok &= device.state == "started";
    std::cout << "\nThe recorder, through the driver's SCSI pass-through:\n";
    ok &= TalkToRecorder(client);

    std::cout << "\nA recording job (volume " << kVolumeLetter << ": is "
              << (root / "volume").string() << " on the host):\n";
    // The &= does not short-circuit, so the recording is tried even when an earlier check failed.
    ok &= RecordAndVerify(client, root);

    std::cout << "\nSystem event log:\n";
    // An empty event log counts as a failure.
    ok &= !client.events().empty();
    (void)EventsCommand(client, false, false);

    std::cout << "\nShutting down (plug and play removes the devices, the driver unloads):\n";
    // Shut down explicitly, not just by dropping the session, so that what the verifier reports
    // can be printed and counted. The client is not used after this.
    const auto problems = session->shutdown();
    for (const auto& problem : problems)
        std::cout << "  verifier: " << problem << "\n";
    ok &= Step(problems.empty(), problems.empty() ? "the verifier found nothing outstanding"
                                                  : "the verifier found problems");
    return ok;
}

} // namespace

int DemoCommand() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kilnar-demo-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the pattern holds
    // the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "kilnar: cannot create a temporary root\n";
        return kExitFailed;
    }
    const std::filesystem::path root = pattern;
    bool ok = false;
    // If an error is caught, ok stays false and the cleanup below still runs.
    try {
        ok = RunDemo(root);
    } catch (const kilnar::Error& error) {
        std::cerr << "kilnar: " << error.what() << "\n";
    }
    // The session is local to RunDemo, so it is already destroyed when its root is deleted.
    std::filesystem::remove_all(root);
    std::cout << "\n" << (ok ? "Demo finished: everything worked." : "Demo FAILED.") << "\n";
    return ok ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
