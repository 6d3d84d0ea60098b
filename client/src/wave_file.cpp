/*
 * Finds where the samples lie in a WAVE file and how many bytes there are, accepting only the
 * format an audio CD holds. ReadWaveHeader() checks the RIFF header, then steps from chunk to
 * chunk until it reaches the data, which must come after the format chunk. The samples themselves
 * are not read. Content it does not accept ends in a PlanError that names the file.
 */
#include "wave_file.h"

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "source_plan.h"

namespace kilnar_cli {
namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kExtensible = 0xFFFE;
constexpr uint32_t kCdRate = 44100;
constexpr uint16_t kCdChannels = 2;
constexpr uint16_t kCdBits = 16;
// Chunks before "data" that a file may hold (LIST, fact, cue, ...): more is no WAVE file.
constexpr int kMostChunks = 64;

uint32_t Le32(const uint8_t* b) {
    // Each byte is widened before its shift; a top byte of 0x80 or more would not fit a signed int
    // when shifted by 24.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t Le16(const uint8_t* b) {
    return uint16_t(b[0] | b[1] << 8);
}

} // namespace

WaveData ReadWaveHeader(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw PlanError("cannot read the WAVE file " + file.string());
    const auto size = std::filesystem::file_size(file);
    const auto refuse = [&](const std::string& why) -> PlanError {
        return PlanError(file.string() + ": " + why);
    };
    // Zero-filled, so the comparisons have defined bytes even when the file is shorter than 12.
    std::array<uint8_t, 12> riff{};
    if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size()) ||
        std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        throw refuse(std::memcmp(riff.data(), "RIFX", 4) == 0
                         ? "a big-endian RIFX file, not a WAVE file a CD records"
                         : "not a RIFF/WAVE file");
    bool formatSeen = false;
    // The first chunk starts at byte 12, after "RIFF", the size and "WAVE".
    uint64_t at = riff.size();
    for (int chunk = 0; chunk < kMostChunks; ++chunk) {
        std::array<uint8_t, 8> head{};
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char*>(head.data()), head.size()))
            break;
        // Kept in 64 bits, so adding 32-bit lengths to the position cannot wrap and send the walk
        // backwards.
        const uint64_t length = Le32(head.data() + 4);
        const uint64_t body = at + head.size();
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            // 40 bytes hold the extensible form. A plain chunk of 16 fills only the front, and
            // anything past 40 is not read.
            std::array<uint8_t, 40> fmt{};
            if (length < 16 || !in.read(reinterpret_cast<char*>(fmt.data()),
                                        std::streamsize(std::min<uint64_t>(length, fmt.size()))))
                throw refuse("its format chunk is cut short");
            uint16_t format = Le16(&fmt[0]);
            // The extensible tag only says that the real format stands further on, so it is
            // replaced before the PCM check. A chunk too short to hold the sub-format keeps the
            // tag and is refused.
            if (format == kExtensible && length >= 40)
                format = Le16(&fmt[24]); // the sub-format GUID's first two bytes
            const uint16_t channels = Le16(&fmt[2]);
            const uint32_t rate = Le32(&fmt[4]);
            const uint16_t bits = Le16(&fmt[14]);
            if (format != kPcm)
                throw refuse("its samples are not PCM (format tag " + std::to_string(format) +
                             "): a CD records 16-bit PCM");
            if (rate != kCdRate || channels != kCdChannels || bits != kCdBits)
                throw refuse(std::to_string(rate) + " Hz, " + std::to_string(channels) +
                             " channel" + (channels == 1 ? "" : "s") + ", " + std::to_string(bits) +
                             "-bit PCM: a CD records 44100 Hz, 2 channels, 16-bit (sox " +
                             file.filename().string() + " -r 44100 -c 2 -b 16 out.wav)");
            formatSeen = true;
        } else if (std::memcmp(head.data(), "data", 4) == 0) {
            if (!formatSeen)
                throw refuse("its data chunk comes before its format chunk");
            // The stated length is cut to what the file holds: with data at byte 44 of a 1000-byte
            // file, at most 956 are reported, and none if the file ends there.
            return {body, std::min<uint64_t>(length, size > body ? size - body : 0)};
        }
        // A chunk at 12 with 5 bytes has its body at 20, so the next begins at 26. Without the
        // padding byte, every later header would be read one byte early.
        at = body + length + (length & 1); // chunks are padded to even lengths
    }
    throw refuse("it has no data chunk");
}

} // namespace kilnar_cli
