// `kilnar format DEVICE [--spare SIZE|--no-spare] [--quick]`: one of the formats READ FORMAT
// CAPACITIES offers for the disc, by its medium:
// - DVD-RW: format type 00h (full) or 15h (--quick), to restricted overwrite;
// - DVD+RW: 26h, the background format; the command waits until it is done (REQUEST SENSE
//   gives the progress) unless --quick, which leaves the drive formatting while the disc is
//   written;
// - BD-RE: 30h with the default spare areas or those of --spare, 31h without (--no-spare),
//   each with a quick certification, or none with --quick (a quick reformat of a disc
//   already formatted);
// - BD-R, while blank: 00h with the default spare areas or 32h with those of --spare, without
//   pseudo-overwrite. A BD-R without spare areas needs no format.
// FORMAT UNIT goes with FOV and Immed in its list header; the drive's progress is followed to
// the end, and the formatted capacity read back.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "device_lookup.h"
#include "drive_queries.h"
#include "drive_work.h"
#include "medium_preparation.h"

namespace kilnar_cli {
namespace {

// The type goes out shifted left by two with the subtype in the two bits beneath it, so a type
// must stay below 40h and a subtype below 4: 26h alone becomes 98h, and 30h with 11b becomes C3h.
constexpr uint8_t kFullFormat = 0x00, kDvdRwQuick = 0x15, kBackground = 0x26;
constexpr uint8_t kBdReWithSpares = 0x30, kBdReWithoutSpares = 0x31, kBdRWithSpares = 0x32;
constexpr uint8_t kQuickReformat = 0b00, kNoCertification = 0b01, kQuickCertification = 0b11;
constexpr uint8_t kWithoutPseudoOverwrite = 0b01;
// Blocks in a BD cluster. Spare areas are counted in clusters and capacities in blocks, so this
// factor joins the two: 32 blocks of 2048 bytes are 64 KiB.
constexpr int64_t kCluster = 32;
constexpr uint32_t kAnySize = 0xFFFFFFFF; // a DVD+RW's format takes the whole disc

// Nothing checks the range here: the caller must know that `at + 3` lies within `b`. The casts
// widen each byte before the shift, so a high top byte never lands in the sign bit of an int.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The drive's answer in host form. Offers keep the drive's order, and that matters: the first
// offer of a type serves as its default format.
struct Capacities {
    uint32_t blocks = 0; // the current capacity, or the largest of an unformatted disc
    bool formatted = false;
    struct Offer {
        uint8_t type;
        uint32_t blocks;
        // Taken from every descriptor, but read only for the BD types that compute with spare
        // areas.
        uint32_t parameter; // a BD's spare clusters
    };
    std::vector<Offer> offers;
};

std::optional<Capacities> ReadCapacities(kilnar::Device& device, std::string& failure) {
    // Room for the 4-byte header and 31 descriptors of 8 bytes (4 + 31 * 8 = 252). The size also
    // goes into a single byte of the command, so it can't grow past 255.
    std::vector<uint8_t> answer(252);
    const uint8_t cdb[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, uint8_t(answer.size()), 0};
    const auto result = device.scsi(cdb, answer, false);
    // The header and the current capacity descriptor fill the first 12 bytes, and the lines below
    // read them unconditionally. A shorter answer therefore counts as a failure even when the
    // command's status is good.
    if (!result.good() || result.dataLength < 12) {
        failure = CommandFailure("READ FORMAT CAPACITIES", result);
        return std::nullopt;
    }
    Capacities c;
    c.blocks = Be32(answer, 4);
    // The low two bits of the current descriptor's type byte say what its capacity means; only 10b
    // stands for formatted media.
    c.formatted = (answer[8] & 0x03) == 0b10;
    // Byte 3 counts the bytes after the header. Taking the smaller of that and what really arrived
    // keeps the loop off bytes the drive announced but did not send.
    const size_t end = std::min<size_t>(result.dataLength, 4 + size_t(answer[3]));
    // Offers follow the current descriptor. With a list length of 24 the end is 28, so descriptors
    // are read at 12 and 20; a last one cut short is dropped.
    for (size_t at = 12; at + 8 <= end; at += 8)
        c.offers.push_back(
            {uint8_t(answer[at + 4] >> 2), Be32(answer, at), Be32(answer, at + 4) & 0xFFFFFF});
    return c;
}

// The descriptor a format sends, or why there is none.
struct Choice {
    // The caller must look at `nothingToDo` and `refusal` before the rest: with either set, the
    // type and block count may be partly filled or zero and must not reach the drive.
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint32_t blocks = 0;
    bool background = false;
    std::string refusal;
    std::string nothingToDo; // no format needed: said, and the command succeeds
};

// Gives the first offer of the type, or null. The pointer leads into `c.offers`, so it holds only
// while that vector lives unchanged.
const Capacities::Offer* FindOffer(const Capacities& c, uint8_t type) {
    const auto it = std::find_if(c.offers.begin(), c.offers.end(),
                                 [type](const Capacities::Offer& o) { return o.type == type; });
    return it == c.offers.end() ? nullptr : &*it;
}

// A BD's user data area for spare areas of `bytes`: the whole disc (the default format's
// blocks and spare clusters) less whole clusters of spares; it must lie between what the
// drive offers for the largest and the smallest spare areas.
std::optional<uint32_t> BlocksForSpare(const Capacities& c, uint8_t type, uint64_t bytes) {
    // The first offer of the type supplies the disc's whole size, because its blocks and its spare
    // clusters add up to everything that can be shared out.
    const Capacities::Offer* base = FindOffer(c, type);
    if (!base)
        return std::nullopt;
    // With a base of 1000 blocks and 4 spare clusters, the whole is 1000 + 4 * 32 = 1128. A
    // request of 102400 bytes is 50 blocks, rounded up to 2 clusters or 64 blocks, which leaves
    // 1064 for data. Signed 64-bit arithmetic lets an oversized request go negative, and the range
    // check then rejects it.
    const int64_t whole = int64_t(base->blocks) + int64_t(base->parameter) * kCluster;
    const int64_t spareBlocks = (int64_t(bytes / 2048) + kCluster - 1) / kCluster * kCluster;
    const int64_t blocks = whole - spareBlocks;
    int64_t fewest = INT64_MAX, most = 0;
    for (const auto& o : c.offers)
        if (o.type == type) {
            fewest = std::min<int64_t>(fewest, o.blocks);
            most = std::max<int64_t>(most, o.blocks);
        }
    // Both limits are themselves allowed. Passing this check also means the result is no larger
    // than an offered 32-bit count, so the cast below loses nothing.
    if (blocks < fewest || blocks > most)
        return std::nullopt;
    return uint32_t(blocks);
}

// Words for the range BlocksForSpare accepts, used when it refuses a size. The type must be among
// the offers, since `base` is dereferenced without a test.
std::string SpareRange(const Capacities& c, uint8_t type) {
    const Capacities::Offer* base = FindOffer(c, type);
    int64_t fewest = INT64_MAX, most = 0;
    for (const auto& o : c.offers)
        if (o.type == type) {
            fewest = std::min<int64_t>(fewest, o.blocks);
            most = std::max<int64_t>(most, o.blocks);
        }
    const int64_t whole = int64_t(base->blocks) + int64_t(base->parameter) * kCluster;
    // The most data blocks go with the smallest spare areas, hence the crossed order.
    // Multiplication binds before the shift, so 8192 blocks become 16777216 bytes and then 16 MiB.
    return fmt::format("{} MiB to {} MiB", (whole - most) * 2048 >> 20,
                       (whole - fewest) * 2048 >> 20);
}

// Decides from the medium's profile alone which options make sense, then checks the choice against
// the drive's offers. It sends nothing; every outcome, refusals included, is in the returned
// Choice.
Choice Choose(uint16_t profile, const Capacities& c, const FormatArgs& args,
              const std::optional<uint64_t>& spare) {
    Choice choice;
    const std::string medium = ProfileName(profile);
    const bool spareOption = spare || args.noSpare;
    // Besides finding the offer, this writes the refusal when there is none, so callers need no
    // message of their own.
    const auto offered = [&](uint8_t type) -> const Capacities::Offer* {
        const auto* offer = FindOffer(c, type);
        if (!offer)
            choice.refusal = fmt::format("the drive offers no format of type {:02X}h for the {} "
                                         "in it as it is now",
                                         type, medium);
        return offer;
    };
    if (profile == kProfileDvdMinusRw || profile == kProfileDvdMinusRwOverwrite) {
        if (spareOption) {
            choice.refusal = "a DVD-RW has no spare areas: --spare and --no-spare are a BD's";
            return choice;
        }
        choice.type = args.quick ? kDvdRwQuick : kFullFormat;
        if (const auto* offer = offered(choice.type))
            choice.blocks = offer->blocks;
        return choice;
    }
    if (profile == kProfileDvdPlusRw) {
        if (spareOption) {
            choice.refusal = "a DVD+RW has no spare areas: --spare and --no-spare are a BD's";
            return choice;
        }
        choice.type = kBackground;
        choice.blocks = kAnySize;
        // The offer is looked up only for the refusal it leaves when the type is missing. Its
        // block count isn't needed, as the descriptor carries kAnySize.
        choice.background = true;
        (void)offered(kBackground);
        return choice;
    }
    if (profile == kProfileBdRe) {
        // Without --quick the format certifies quickly. With it, a formatted disc gets the quick
        // reformat, and an unformatted one, which has nothing to reformat, is formatted without
        // certification.
        choice.subtype = !args.quick   ? kQuickCertification
                         : c.formatted ? kQuickReformat
                                       : kNoCertification;
        choice.type = args.noSpare ? kBdReWithoutSpares : kBdReWithSpares;
        const auto* offer = offered(choice.type);
        if (!offer)
            return choice;
        // The default size, which stands unless --spare replaces it below.
        choice.blocks = offer->blocks;
        if (spare) {
            const auto blocks = BlocksForSpare(c, kBdReWithSpares, *spare);
            if (!blocks)
                choice.refusal = fmt::format("--spare {}: a BD-RE's spare areas take {}",
                                             *args.spare, SpareRange(c, kBdReWithSpares));
            // The zero only fills the field: a missing value always comes with a refusal, and the
            // caller stops on that.
            choice.blocks = blocks.value_or(0);
        }
        return choice;
    }
    if (profile == kProfileBdR) {
        // Tested before any offer is looked up, so the command succeeds whatever formats the drive
        // lists.
        if (args.noSpare) {
            choice.nothingToDo = "a BD-R without spare areas needs no format: it is recorded as "
                                 "it is";
            return choice;
        }
        choice.subtype = kWithoutPseudoOverwrite;
        choice.type = spare ? kBdRWithSpares : kFullFormat;
        const auto* offer = offered(choice.type);
        if (!offer) {
            // Appended to the message `offered` has just written, so the person also learns why a
            // recorded BD-R is turned down.
            choice.refusal += " (a BD-R takes its spare areas once, while it is blank)";
            return choice;
        }
        choice.blocks = offer->blocks;
        if (spare) {
            const auto blocks = BlocksForSpare(c, kBdRWithSpares, *spare);
            if (!blocks)
                choice.refusal = fmt::format("--spare {}: a BD-R's spare areas take {}",
                                             *args.spare, SpareRange(c, kBdRWithSpares));
            choice.blocks = blocks.value_or(0);
        }
        return choice;
    }
    choice.refusal =
        IsCdProfile(profile)
            ? fmt::format("a {} takes no format (a CD-RW is blanked: kilnar blank)", medium)
            : fmt::format("the {} in the drive takes no format", medium);
    return choice;
}

} // namespace

// "256M" gives 256 * 2^20 = 268435456. The suffix is a single letter in either case, and a number
// without one is bytes.
std::optional<uint64_t> ParseByteSize(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    uint64_t unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 'K':
    case 'k':
        unit = 1ull << 10;
        break;
    case 'M':
    case 'm':
        unit = 1ull << 20;
        break;
    case 'G':
    case 'g':
        unit = 1ull << 30;
        break;
    default:
        break;
    }
    if (unit != 1)
        digits.pop_back();
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [at, error] = std::from_chars(digits.data(), end, value);
    // Stopping short of the end rejects "1.5G" and "12x", and a lone "K" leaves no digits. The
    // upper limit is 2^34 - 1 whatever the unit, so that even the multiplication by 2^30 stays
    // within 64 bits.
    if (error != std::errc() || at != end || digits.empty() || value > (UINT64_MAX >> 30))
        return std::nullopt;
    return value * unit;
}

// The size is parsed before the device is opened, so a usage error never touches the drive. From
// there each step depends on the one before: query, choose, send, wait, and read back.
int FormatCommand(kilnar::Client& client, const FormatArgs& args, double timeScale) {
    std::optional<uint64_t> spare;
    if (args.spare) {
        spare = ParseByteSize(*args.spare);
        if (!spare) {
            std::cerr << "kilnar: --spare \"" << *args.spare
                      << "\" is no size (bytes, or with K, M or G)\n";
            return kExitUsage;
        }
    }
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    const auto profile = CurrentProfile(device);
    std::string failure;
    const auto capacities = ReadCapacities(device, failure);
    // Both queries have run by now; an unknown medium is reported ahead of a failed capacity
    // query.
    if (!profile || !capacities) {
        std::cerr << "kilnar: " << args.device << ": "
                  << (profile ? failure : "the drive does not say which medium it holds") << "\n";
        return kExitFailed;
    }
    const Choice choice = Choose(*profile, *capacities, args, spare);
    if (!choice.nothingToDo.empty()) {
        std::cout << args.device << ": " << choice.nothingToDo << "\n";
        return kExitOk;
    }
    if (!choice.refusal.empty()) {
        std::cerr << "kilnar: " << args.device << ": " << choice.refusal << "; nothing was done\n";
        return kExitFailed;
    }
    constexpr uint8_t kFormatOptionsValid = 0x80, kImmediate = 0x02;
    // A 4-byte header, whose last byte gives the descriptor's length of 8, then the descriptor:
    // block count with the high byte first, type and subtype in one byte, and a parameter left at
    // zero. Immed makes the drive answer once the format has begun, which is why the waits below
    // are needed.
    std::vector<uint8_t> list = {0,
                                 uint8_t(kFormatOptionsValid | kImmediate),
                                 0,
                                 8,
                                 uint8_t(choice.blocks >> 24),
                                 uint8_t(choice.blocks >> 16),
                                 uint8_t(choice.blocks >> 8),
                                 uint8_t(choice.blocks),
                                 uint8_t(choice.type << 2 | choice.subtype),
                                 0,
                                 0,
                                 0};
    constexpr uint8_t kFormatData = 0x10, kFormatCode = 0b001;
    const uint8_t cdb[6] = {0x04, uint8_t(kFormatData | kFormatCode), 0, 0, 0, 0};
    const auto started = std::chrono::steady_clock::now();
    const auto sent = device.scsi(cdb, list, true);
    if (!sent.good()) {
        std::cerr << "kilnar: " << args.device << ": " << CommandFailure("FORMAT UNIT", sent)
                  << "\n";
        return kExitFailed;
    }
    WorkOptions wait;
    // The recorder's own clock, which a host may run faster than life.
    const auto listed = FindDevice(client.devices(), args.device);
    wait.timeScale = listed ? listed->timeScale : timeScale;
    wait.progress = !args.json;
    failure = WaitForDriveWork(device, wait, "formatting");
    // Runs only after the foreground part ended well. With --quick it is skipped, and the result
    // says that the format is still running.
    if (failure.empty() && choice.background && !args.quick)
        failure = WaitForBackgroundWork(device, wait, "formatting in the background");
    if (!failure.empty()) {
        std::cerr << "kilnar: " << args.device << ": " << failure << "\n";
        return kExitFailed;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The size shown comes from the drive, not from the request: for a DVD+RW the request held
    // only kAnySize.
    const auto after = ReadCapacities(device, failure);
    if (!after || !after->formatted) {
        std::cerr << "kilnar: " << args.device << ": the drive finished, but "
                  << (after ? "reports the disc unformatted" : failure) << "\n";
        return kExitFailed;
    }
    const bool formatting = choice.background && args.quick;
    // Asked again because a format can change the profile, as when a DVD-RW turns to restricted
    // overwrite. If the drive gives none now, the earlier one is used.
    const std::string medium = ProfileName(CurrentProfile(device).value_or(*profile));
    if (args.json) {
        std::cout << nlohmann::json{{"device", args.device},
                                    {"medium", medium},
                                    {"formatType", choice.type},
                                    {"subtype", choice.subtype},
                                    {"blocks", after->blocks},
                                    {"bytes", uint64_t(after->blocks) * 2048},
                                    {"backgroundFormatRunning", formatting},
                                    {"seconds", seconds}}
                         .dump(2)
                  << "\n";
        return kExitOk;
    }
    // Decimal gigabytes: 2295104 blocks are 4700372992 bytes, shown as 4.70 GB. That is past 32
    // bits, so the count is widened before it is multiplied, here and in the JSON.
    std::cout << fmt::format("{}: the {} is formatted: {} blocks ({:.2f} GB){}\n", args.device,
                             medium, after->blocks, double(after->blocks) * 2048 / 1e9,
                             formatting ? "; the drive formats on in the background, and the disc "
                                          "can be written meanwhile"
                                        : "");
    return kExitOk;
}

} // namespace kilnar_cli
