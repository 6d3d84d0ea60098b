// `kilnar verify DEVICE SOURCE`: reads what a job recorded back through the pass-through and
// compares it with the source as this machine reads it. READ(10) returns a block's 2048 bytes
// of user data, so a track of raw blocks is compared by the user data of its source blocks;
// audio tracks carry none and are left out.
#include <algorithm>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "commands.h"
#include "names.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

constexpr uint32_t kUserBlock = 2048;
constexpr uint32_t kChunkBlocks = 64 * 1024 / kUserBlock; // one READ(10) moves at most 64 KiB
constexpr size_t kRawModeByte = 15;

std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    return {0x28,         0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

// Where a source block's user data starts.
size_t UserDataOffset(const uint8_t* block, uint32_t blockSize) {
    switch (blockSize) {
    case 2056:
    case 2336:
        return 8; // after the sub-header
    case 2352:
    case 2448:
        return block[kRawModeByte] == 2 ? 24 : 16; // after sync, header (and sub-header)
    default:
        return 0;
    }
}

// The SHA-256 of the bytes read back, in the order they were read.
class ReadBackDigest {
public:
    ReadBackDigest() : context_(EVP_MD_CTX_new()) {
        if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            context_ = nullptr;
        }
    }
    ~ReadBackDigest() { EVP_MD_CTX_free(context_); }
    ReadBackDigest(const ReadBackDigest&) = delete;
    ReadBackDigest& operator=(const ReadBackDigest&) = delete;

    void add(const uint8_t* bytes, size_t length) {
        if (context_ != nullptr && EVP_DigestUpdate(context_, bytes, length) != 1) {
            EVP_MD_CTX_free(context_);
            context_ = nullptr;
        }
        bytes_ += length;
    }
    [[nodiscard]] uint64_t bytes() const { return bytes_; }
    // Lower-case hex; "" when the library failed.
    [[nodiscard]] std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (context_ == nullptr || EVP_DigestFinal_ex(context_, digest, &length) != 1)
            return {};
        std::string text;
        for (unsigned int i = 0; i < length; ++i)
            text += fmt::format("{:02x}", digest[i]);
        return text;
    }

private:
    EVP_MD_CTX* context_;
    uint64_t bytes_ = 0;
};

struct Verifier {
    kilnar::Device& device;
    std::ifstream& source;
    const SourcePlan& plan;
    uint64_t verified = 0;
    ReadBackDigest digest;
    std::string failure; // why the verify failed or differed, for the burn record

    // False after saying why the track is not what the source holds.
    bool track(const PlannedTrack& t) {
        std::vector<uint8_t> disc;
        std::vector<uint8_t> expected;
        for (uint32_t done = 0; done < t.blocks;) {
            const uint32_t n = std::min(kChunkBlocks, t.blocks - done);
            const uint32_t lba = t.startLba + done;
            disc.assign(size_t(n) * kUserBlock, 0);
            const auto result = device.scsi(Read10(lba, uint16_t(n)), disc, false);
            if (!result.good()) {
                const auto sense = DecodeSense(result.sense);
                std::cerr << fmt::format(
                    "kilnar: READ(10) of {} blocks at LBA {} failed: status {}, SCSI status "
                    "0x{:02X}, srb status {}{}\n",
                    n, lba, StatusName(result.status), result.scsiStatus,
                    SrbStatusName(result.srbStatus),
                    sense ? ", sense " + SenseSummary(*sense) : std::string());
                failure = fmt::format("READ(10) at LBA {} failed", lba);
                return false;
            }
            if (result.dataLength < disc.size()) {
                std::cerr << fmt::format("kilnar: READ(10) at LBA {} returned {} of {} bytes\n",
                                         lba, result.dataLength, disc.size());
                failure = fmt::format("READ(10) at LBA {} returned a short transfer", lba);
                return false;
            }
            digest.add(disc.data(), disc.size());
            expected.assign(size_t(n) * t.blockSize, 0);
            source.clear();
            source.seekg(std::streamoff(t.fileOffset + uint64_t(done) * t.blockSize));
            source.read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size()));
            if (size_t(source.gcount()) != expected.size()) {
                std::cerr << "kilnar: " << plan.file.string() << " ends before track " << t.number
                          << "'s block at LBA " << lba << "\n";
                return false;
            }
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* block = expected.data() + size_t(i) * t.blockSize;
                const uint8_t* user = block + UserDataOffset(block, t.blockSize);
                const uint8_t* read = disc.data() + size_t(i) * kUserBlock;
                const auto [at, _] = std::mismatch(read, read + kUserBlock, user);
                if (at != read + kUserBlock) {
                    std::cout << fmt::format("block {} (track {}) differs from the source at "
                                             "byte {}: 0x{:02X} on the disc, 0x{:02X} in {}\n",
                                             lba + i, t.number, at - read, *at, user[at - read],
                                             plan.file.string());
                    failure = fmt::format("block {} differs from the source", lba + i);
                    return false;
                }
            }
            done += n;
            verified += n;
        }
        return true;
    }
};

// The result goes to the job's burn record, where the host compares the digest read back with
// the source's. A host that keeps no record leaves the verify as it was.
void NoteInBurnRecord(kilnar::Client& client, const VerifyArgs& args,
                      const kilnar::VerifyNote& note) {
    std::string id = args.burn;
    if (id.empty() && !kilnar::Succeeded(client.burnOf(args.device, id)))
        id.clear();
    if (id.empty()) {
        std::cerr << "kilnar: no burn record of " << args.device << " for the verify's result\n";
        return;
    }
    const uint32_t noted = client.noteVerify(id, note);
    if (!kilnar::Succeeded(noted)) {
        ReportFailure("the verify's result in burn record " + id, noted);
        return;
    }
    std::string document;
    if (kilnar::Succeeded(client.burn(id, document))) {
        const auto record = nlohmann::json::parse(document, nullptr, false);
        if (record.is_object() && record["verify"].is_object())
            std::cout << "burn record " << id << ": "
                      << record["verify"].value("result", std::string()) << "\n";
    }
}

} // namespace

int VerifyCommand(kilnar::Client& client, const VerifyArgs& args) {
    SourcePlan plan;
    try {
        plan = PlanSource(args.source, args.tracksFile);
        ApplyPregap(plan, args.pregap);
    } catch (const PlanError& error) {
        std::cerr << "kilnar: " << error.what() << "\n";
        return kExitFailed;
    }
    std::ifstream source(plan.file, std::ios::binary);
    if (!source) {
        std::cerr << "kilnar: cannot read " << plan.file.string() << "\n";
        return kExitFailed;
    }
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    Verifier verifier{device, source, plan, 0, {}, {}};
    bool same = true;
    for (const auto& track : plan.tracks) {
        if (track.audio) {
            std::cout << "track " << track.number << " is audio: no user data to read back\n";
            continue;
        }
        if (!verifier.track(track)) {
            same = false;
            break;
        }
    }
    (void)device.close();
    const bool readFailed = verifier.failure.rfind("READ(10)", 0) == 0;
    kilnar::VerifyNote note;
    note.result = same ? "identical" : readFailed ? "failed" : "different";
    note.bytes = verifier.digest.bytes();
    note.sha256 = same ? verifier.digest.finish() : "";
    note.detail = same ? fmt::format("{} blocks compared", verifier.verified) : verifier.failure;
    NoteInBurnRecord(client, args, note);
    if (!same)
        return kExitFailed;
    std::cout << "verified " << verifier.verified << " blocks\n";
    return kExitOk;
}

} // namespace kilnar_cli
