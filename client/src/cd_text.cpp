/*
 * Turns the disc's and the tracks' text into 18-byte CD-TEXT packs, and checks packs that come
 * ready-made from a file. BuildCdTextPacks makes one list per text type, the disc's item first and
 * then the tracks', and hands each to a PackWriter. finish() must come last, because the size
 * packs it appends count everything added before them. Sequence numbers and CRCs are set in push()
 * alone, with the CRC function that also checks a file's packs.
 */
#include "cd_text.h"

#include <algorithm>
#include <array>

#include "source_plan.h"

namespace kilnar_cli {
namespace {

constexpr uint8_t kTitle = 0x80, kPerformer = 0x81, kSongwriter = 0x82, kSizeInfo = 0x8F;
// Four header bytes, these 12 and a two-byte CRC make up the 18 of a pack.
constexpr size_t kTextBytes = 12;
constexpr size_t kMostPacks = 256; // sequence numbers of one block
constexpr uint8_t kIso8859 = 0x00;
constexpr uint8_t kEnglish = 0x09;

class PackWriter {
public:
    // items[0] belongs to the disc and items[i] to track firstTrack + i - 1. Call it once per
    // type, since a second call would replace that type's count.
    void add(uint8_t type, const std::vector<std::string>& items, uint32_t firstTrack) {
        // Every item's characters and its NUL, one after another; each pack names the item
        // its first character belongs to and how many of that item's characters came before.
        std::string text;
        std::vector<size_t> starts;
        for (const std::string& item : items) {
            starts.push_back(text.size());
            text += item;
            text.push_back('\0');
        }
        const size_t before = packs_.size();
        for (size_t at = 0; at < text.size(); at += kTextBytes) {
            // Finds the last item starting at or before `at`. "Greatest Hits" and "Intro" start at
            // 0 and 14, so the second pack, at 12, still belongs to item 0, with position 12. As
            // starts[0] is 0, the subtraction cannot go below zero.
            const size_t item =
                size_t(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
            // The position has only four bits in the pack, so 15 stands for 15 or more.
            const size_t position = std::min<size_t>(at - starts[item], 15);
            std::array<uint8_t, kCdTextPackSize> pack{};
            pack[0] = type;
            pack[1] = uint8_t(item == 0 ? 0 : firstTrack + item - 1);
            pack[3] = uint8_t(position);
            // The last pack may take fewer than 12 characters; the rest stays zero from the pack's
            // initialisation.
            const size_t n = std::min(kTextBytes, text.size() - at);
            std::copy_n(text.begin() + long(at), n, pack.begin() + 4);
            push(pack);
        }
        // The low four bits of the type index the counts: 0x80 goes to slot 0, 0x82 to slot 2.
        counts_[type & 0x0F] = uint8_t(packs_.size() - before);
    }

    std::vector<uint8_t> finish(uint32_t firstTrack, uint32_t lastTrack) {
        // Size information: three packs, the last sequence number counting them too.
        std::array<uint8_t, 36> info{};
        info[0] = kIso8859;
        info[1] = uint8_t(firstTrack);
        info[2] = uint8_t(lastTrack);
        // Set before the counts are copied, because the size information lists its own three packs
        // too.
        counts_[kSizeInfo & 0x0F] = 3;
        std::copy(counts_.begin(), counts_.end(), info.begin() + 4);
        // With 5 text packs the last sequence number is 5 + 3 - 1 = 7, as numbering starts at 0.
        info[20] = uint8_t(packs_.size() + 3 - 1);
        info[28] = kEnglish;
        // Each pack carries a 12-byte slice of the 36, with the slice number where text packs have
        // the track.
        for (size_t i = 0; i < 3; ++i) {
            std::array<uint8_t, kCdTextPackSize> pack{};
            pack[0] = kSizeInfo;
            pack[1] = uint8_t(i);
            std::copy_n(info.begin() + long(i * kTextBytes), kTextBytes, pack.begin() + 4);
            push(pack);
        }
        // The sequence number is one byte and would repeat past 256 packs. The three size packs
        // count as well, which leaves 253 for text.
        if (packs_.size() > kMostPacks)
            throw PlanError("the CD-TEXT needs " + std::to_string(packs_.size()) +
                            " packs; one block holds " + std::to_string(kMostPacks));
        std::vector<uint8_t> bytes;
        for (const auto& pack : packs_)
            bytes.insert(bytes.end(), pack.begin(), pack.end());
        return bytes;
    }

private:
    // The sequence number goes in first because the CRC covers bytes 0 to 15, that byte included.
    // The CRC is stored high byte first.
    void push(std::array<uint8_t, kCdTextPackSize> pack) {
        pack[2] = uint8_t(packs_.size());
        const uint16_t crc = CdTextCrc(std::span(pack).first(16));
        pack[16] = uint8_t(crc >> 8);
        pack[17] = uint8_t(crc);
        packs_.push_back(pack);
    }

    std::vector<std::array<uint8_t, kCdTextPackSize>> packs_;
    std::array<uint8_t, 16> counts_{};
};

} // namespace

// CRC-16 with polynomial 0x1021, starting from 0, highest bit first, inverted at the end; empty
// input gives 0xFFFF.
uint16_t CdTextCrc(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (const uint8_t byte : bytes) {
        crc ^= uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return uint16_t(~crc);
}

std::vector<uint8_t> BuildCdTextPacks(const CueText& disc, const std::vector<CueText>& tracks,
                                      uint32_t firstTrack) {
    const auto any = [&](std::string CueText::*field) {
        if (!(disc.*field).empty())
            return true;
        return std::any_of(tracks.begin(), tracks.end(),
                           [field](const CueText& t) { return !(t.*field).empty(); });
    };
    if (!any(&CueText::title) && !any(&CueText::performer) && !any(&CueText::songwriter))
        return {};
    PackWriter writer;
    for (const auto& [type, field] :
         {std::pair{kTitle, &CueText::title}, std::pair{kPerformer, &CueText::performer},
          std::pair{kSongwriter, &CueText::songwriter}}) {
        // A type nobody uses gets no packs. If even one track has it, all tracks are listed, the
        // empty ones as a lone NUL, so that items and track numbers stay in step.
        if (!any(field))
            continue;
        std::vector<std::string> items{disc.*field};
        for (const CueText& t : tracks)
            items.push_back(t.*field);
        writer.add(type, items, firstTrack);
    }
    return writer.finish(firstTrack, firstTrack + uint32_t(tracks.size()) - 1);
}

std::vector<uint8_t> CdTextPacksOfFile(std::span<const uint8_t> bytes, const std::string& name) {
    // A dump of READ TOC format 5 starts with its length and two reserved bytes.
    if (bytes.size() % kCdTextPackSize == 4 && size_t(bytes[0] << 8 | bytes[1]) == bytes.size() - 2)
        bytes = bytes.subspan(4);
    // By now a header has been cut off, so a file holding nothing else is refused as empty. The
    // upper limit is 8 * 256 = 2048 packs.
    if (bytes.empty() || bytes.size() % kCdTextPackSize != 0 ||
        bytes.size() / kCdTextPackSize > 8 * kMostPacks)
        throw PlanError(name + ": not a whole number of 18-byte CD-TEXT packs");
    // Checks type and CRC pack by pack, not the sequence numbers or the text. The number in the
    // error counts from 0: a fault at byte 36 is pack 2.
    for (size_t at = 0; at < bytes.size(); at += kCdTextPackSize) {
        const auto pack = bytes.subspan(at, kCdTextPackSize);
        if (pack[0] < 0x80 || pack[0] > 0x8F ||
            CdTextCrc(pack.first(16)) != uint16_t(pack[16] << 8 | pack[17]))
            throw PlanError(name + ": pack " + std::to_string(at / kCdTextPackSize) +
                            " is no CD-TEXT pack (its type or CRC is wrong)");
    }
    return {bytes.begin(), bytes.end()};
}

} // namespace kilnar_cli
