/*
 * Reads a recording back from the disc in chunks and compares each with the same blocks of the
 * source. VerifyRecording() takes the plan's tracks in order and stops at the first failure; the
 * Verifier fills one shared outcome and feeds one digest across all tracks. NoteVerify() is called
 * afterwards with that outcome: it sends the result to a burn record, then fetches the record
 * again to return what the host wrote there.
 */
#include "verify_check.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "names.h"
#include "sense.h"
#include "source_reader.h"

// A data track is read with READ(10), which returns a block's 2048 bytes of user data, so a
// track of raw blocks is compared by the user data of its source blocks. An audio track is
// read with READ CD as a drive reads audio: each block's 2352 bytes, compared sample by
// sample.
namespace kilnar_cli {
namespace {

constexpr uint32_t kUserBlock = 2048;
constexpr uint32_t kAudioBlock = 2352;
// This makes 32 data blocks of 2048 bytes, or 27 audio blocks of 2352 (63504 bytes), in one read.
constexpr uint32_t kChunkBytes = 64 * 1024; // one read moves at most 64 KiB
constexpr size_t kRawModeByte = 15;

// The address and the count go in with the high byte first. The count field has 16 bits, which a
// chunk's 32 blocks fit easily.
std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    return {0x28,         0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

// READ CD of CD-DA sectors, their user data: the 2352 bytes of samples.
std::vector<uint8_t> ReadCdAudio(uint32_t lba, uint32_t blocks) {
    // The sector type sits in bits 2 to 4 of byte 1, so CD-DA, type 1, is written as 1 << 2.
    // Unlike READ(10), the count takes three bytes.
    constexpr uint8_t kCdDa = 1 << 2, kUserData = 0x10;
    return {0xBE,
            kCdDa,
            uint8_t(lba >> 24),
            uint8_t(lba >> 16),
            uint8_t(lba >> 8),
            uint8_t(lba),
            uint8_t(blocks >> 16),
            uint8_t(blocks >> 8),
            uint8_t(blocks),
            kUserData,
            0,
            0};
}

// Where a source block's user data starts.
size_t UserDataOffset(const uint8_t* block, uint32_t blockSize) {
    // A raw block begins with 12 bytes of sync and 4 of header, whose last byte, at 15, is the
    // mode. Mode 2 adds an 8-byte sub-header, hence 24 instead of 16. In 2448-byte blocks the
    // extra 96 bytes come at the end and move nothing. Other sizes are taken to begin with their
    // user data.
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
    // A null context marks a failed digest. Each failure frees it and sets it to null, so later
    // add() calls do nothing, finish() returns "" and the destructor does not free it twice. The
    // comparison itself goes on without a digest.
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
    }
    // Lower-case hex; "" when the library failed.
    [[nodiscard]] std::string finish() {
        // Finalizing ends the context's use, so this is called once, after the last add().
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
};

// Holds references only, so the device, source, plan and outcome must outlive it. The digest
// belongs to it and runs on from track to track, which makes the order of track() calls part of
// the hash.
struct Verifier {
    kilnar::Device& device;
    SourceReader& source;
    const SourcePlan& plan;
    VerifyOutcome& outcome;
    ReadBackDigest digest;

    // False after saying why the track is not what the source holds.
    bool track(const PlannedTrack& t) {
        // What the disc gives of each block, and where that lies in the source's block.
        const uint32_t readSize = t.audio ? kAudioBlock : kUserBlock;
        const char* command = t.audio ? "READ CD" : "READ(10)";
        const uint32_t chunk = kChunkBytes / readSize;
        std::vector<uint8_t> disc;
        std::vector<uint8_t> expected;
        // The last chunk takes what is left: 100 data blocks are read as 32, 32, 32 and 4. A track
        // of no blocks passes without a read.
        for (uint32_t done = 0; done < t.blocks;) {
            const uint32_t n = std::min(chunk, t.blocks - done);
            // Addresses below zero are kept wrapped in 32 unsigned bits, which is why messages
            // cast them back: 4294967146 is shown as -150.
            const uint32_t lba = t.startLba + done;
            disc.assign(size_t(n) * readSize, 0);
            const auto result =
                device.scsi(t.audio ? ReadCdAudio(lba, n) : Read10(lba, uint16_t(n)), disc, false);
            if (!result.good()) {
                const auto sense = DecodeSense(result.sense);
                outcome.failure =
                    fmt::format("{} of {} blocks at LBA {} failed: status {}, SCSI status "
                                "0x{:02X}, srb status {}{}",
                                command, n, int32_t(lba), StatusName(result.status),
                                result.scsiStatus, SrbStatusName(result.srbStatus),
                                sense ? ", sense " + SenseSummary(*sense) : std::string());
                return false;
            }
            // A good status can still come with too few bytes. The rest of the buffer would hold
            // the zeros it was filled with, and these would be compared as if read from the disc.
            if (result.dataLength < disc.size()) {
                outcome.failure = fmt::format("{} at LBA {} returned {} of {} bytes", command,
                                              int32_t(lba), result.dataLength, disc.size());
                return false;
            }
            // Hashed and counted before the comparison, so `bytesRead` includes a chunk that turns
            // out to differ.
            digest.add(disc.data(), disc.size());
            outcome.bytesRead += disc.size();
            std::string failure;
            if (!source.read(t, done, n, expected, failure)) {
                outcome.failure = failure;
                return false;
            }
            for (uint32_t i = 0; i < n; ++i) {
                // The two buffers advance by different steps: the source by its own block size,
                // the disc by what the command returns per block.
                const uint8_t* block = expected.data() + size_t(i) * t.blockSize;
                const uint8_t* user = block + (t.audio ? 0 : UserDataOffset(block, t.blockSize));
                const uint8_t* read = disc.data() + size_t(i) * readSize;
                const auto [at, _] = std::mismatch(read, read + readSize, user);
                if (at != read + readSize) {
                    // A stereo sample is 4 bytes, the left channel's two first. Byte 1031 is
                    // therefore in sample 257, and the remainder of 3 means right.
                    const std::string where =
                        t.audio ? fmt::format("sample {} ({})", (at - read) / 4,
                                              (at - read) % 4 < 2 ? "left" : "right")
                                : fmt::format("byte {}", at - read);
                    outcome.failure =
                        fmt::format("block {} (track {}) differs from the source "
                                    "at {}: 0x{:02X} on the disc, 0x{:02X} "
                                    "in the source",
                                    int32_t(lba + i), t.number, where, *at, user[at - read]);
                    // Set only here, which lets callers tell a real difference from a read that
                    // failed on either side.
                    outcome.differs = true;
                    return false;
                }
            }
            done += n;
            // Counts whole chunks: equal blocks ahead of a difference in the same chunk are not
            // included.
            outcome.verified += n;
        }
        return true;
    }
};

} // namespace

VerifyOutcome VerifyRecording(kilnar::Device& device, const SourcePlan& plan) {
    VerifyOutcome outcome;
    SourceReader source(plan);
    Verifier verifier{device, source, plan, outcome, {}};
    for (const auto& track : plan.tracks) {
        if (track.audio)
            outcome.audioTracks.push_back(track.number);
        // Added before the track is read, so one that fails part way is listed too, with its full
        // planned length.
        outcome.tracks.push_back({int32_t(track.startLba), track.blocks});
        if (!verifier.track(track))
            return outcome;
    }
    // Reached only when every track matched; an early return leaves `ok` false and the digest
    // empty.
    outcome.ok = true;
    outcome.sha256 = verifier.digest.finish();
    return outcome;
}

std::string NoteVerify(kilnar::Client& client, const std::string& id, const VerifyOutcome& outcome,
                       const std::string& objectName, std::string& failure) {
    kilnar::VerifyNote note;
    // "failed" means no answer was reached, as after a read error; "different" needs a block that
    // was compared and did not match.
    note.result = outcome.ok ? "identical" : outcome.differs ? "different" : "failed";
    note.bytes = outcome.bytesRead;
    note.sha256 = outcome.ok ? outcome.sha256 : "";
    note.detail =
        outcome.ok ? fmt::format("{} blocks compared", outcome.verified) : outcome.failure;
    note.source = objectName;
    note.tracks = outcome.tracks;
    std::string why;
    const uint32_t noted = client.noteVerify(id, note, &why);
    // The client's own explanation is preferred, with the status name as a fallback.
    if (!kilnar::Succeeded(noted)) {
        failure = "the verify's result is not noted in burn record " + id + ": " +
                  (why.empty() ? StatusName(noted) : why);
        return {};
    }
    std::string document;
    if (const uint32_t read = client.burn(id, document); !kilnar::Succeeded(read)) {
        failure = "burn record " + id + ": " + StatusName(read);
        return {};
    }
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so ends in the failure below.
    const auto record = nlohmann::json::parse(document, nullptr, false);
    if (!record.is_object() || !record["verify"].is_object()) {
        failure = "burn record " + id + " holds no verify result";
        return {};
    }
    return record["verify"].value("result", std::string());
}

} // namespace kilnar_cli
