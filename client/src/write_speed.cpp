/*
 * Turns a speed typed as text into a number of kB/s, fits it to the drive's list, sends it to the
 * drive and words the result. Whatever form the request had, comparison is done in kB/s, with the
 * medium's profile supplying the 1x that factors are multiplied and divided by. A SpeedChoice
 * carries the outcome, either a speed with an optional remark or a refusal, and SpeedLine later
 * reads it back. No state is kept between calls.
 */
#include "write_speed.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace kilnar_cli {
namespace {

// Drives round a factor of 1x to whole kilobytes their own way: within this much of a listed
// speed, the speed asked for is that one.
constexpr double kSameSpeed = 0.01;

} // namespace

// On success exactly one member of the result is non-zero, which is how KilobytesOf tells the two
// forms apart.
std::optional<SpeedRequest> ParseSpeed(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    SpeedRequest speed;
    const bool factor = text.back() == 'x' || text.back() == 'X';
    const std::string number = factor ? text.substr(0, text.size() - 1) : text;
    if (factor) {
        const char* end = number.data() + number.size();
        double value = 0;
        const auto [at, error] = std::from_chars(number.data(), end, value);
        // The whole text must be consumed, so "8xx" fails, as does a bare "x". Written as !(value
        // > 0), the test also turns away NaN, and the upper bound stops infinity.
        if (error != std::errc() || at != end || !(value > 0) || value > 1000)
            return std::nullopt;
        speed.factor = value;
        return speed;
    }
    const char* end = number.data() + number.size();
    uint32_t value = 0;
    const auto [at, error] = std::from_chars(number.data(), end, value);
    if (error != std::errc() || at != end || value == 0)
        return std::nullopt;
    speed.kilobytes = value;
    return speed;
}

uint32_t KilobytesOf(const SpeedRequest& speed, uint16_t profile) {
    return speed.kilobytes != 0 ? speed.kilobytes
                                : uint32_t(std::lround(speed.factor * SpeedOf1x(profile)));
}

SpeedChoice ChooseWriteSpeed(const WriteSpeeds& speeds, uint16_t profile,
                             const std::optional<SpeedRequest>& asked, const std::string& name) {
    SpeedChoice choice;
    choice.current = speeds.current;
    const std::vector<uint32_t>& offered = speeds.offered;
    // For an empty list both iterators are end(), so neither may be dereferenced until offered is
    // known to hold something.
    const auto [slowest, fastest] = std::minmax_element(offered.begin(), offered.end());
    if (!asked) {
        choice.fastest = true;
        choice.chosen = offered.empty() ? 0 : *fastest;
        return choice;
    }
    choice.asked = KilobytesOf(*asked, profile);
    if (offered.empty()) {
        choice.chosen = choice.asked;
        choice.adjusted = "the drive lists no write speeds: asked for as given";
        return choice;
    }
    // Asked 22160 gives a tolerance of 221.6: a listed 22000 or 22300 counts as the same speed and
    // is chosen without a remark.
    const double tolerance = double(choice.asked) * kSameSpeed;
    // A refusal leaves chosen at 0, which SpeedLine would word as the drive's fastest, so refusal
    // has to be looked at first.
    const auto refuse = [&](const char* how) {
        std::string listed;
        for (const uint32_t speed : offered)
            listed += (listed.empty() ? "" : ", ") + SpeedText(speed, profile);
        choice.refusal = fmt::format(
            "--speed {} is {} than {} writes on its {}: it offers {}; give one of them, or leave "
            "--speed out for its fastest; nothing was recorded",
            SpeedText(choice.asked, profile), how, name, ProfileName(profile), listed);
    };
    if (double(choice.asked) > double(*fastest) + tolerance) {
        refuse("faster");
        return choice;
    }
    // The list may come in any order, so the scan keeps the largest match. With 11080 and 22160
    // listed, a request for 16620 gets 11080 and the remark below.
    std::optional<uint32_t> below;
    for (const uint32_t speed : offered)
        if (double(speed) <= double(choice.asked) + tolerance && (!below || speed > *below))
            below = speed;
    if (!below) {
        refuse("slower");
        return choice;
    }
    choice.chosen = *below;
    if (double(choice.asked) > double(*below) + tolerance)
        choice.adjusted =
            "rounded down to " + SpeedText(*below, profile) + ", the nearest the drive lists";
    return choice;
}

std::string SetWriteSpeed(kilnar::Device& device, uint16_t profile, uint32_t kilobytes,
                          bool fastest) {
    if (IsCdProfile(profile)) {
        // Read speed: the fastest; write speed in kB/s, at most 0xFFFE (0xFFFF asks for the
        // fastest).
        constexpr uint16_t kFastest = 0xFFFF;
        // The field has 16 bits: without the limit 70000 would wrap to 4464, and 65535 would turn
        // into the request for the fastest.
        const uint16_t write =
            fastest ? kFastest : uint16_t(std::min<uint32_t>(kilobytes, kFastest - 1));
        const uint8_t cdb[12] = {0xBB, 0, 0xFF, 0xFF, uint8_t(write >> 8), uint8_t(write), 0, 0,
                                 0,    0, 0,    0};
        const auto result = device.scsi(cdb, {}, false);
        return result.good() ? std::string() : CommandFailure("SET CD SPEED", result);
    }
    // One performance descriptor over the whole disc: `kilobytes` read and written per second.
    std::vector<uint8_t> descriptor(28, 0);
    // Fields are big-endian: 22160 goes out as 00 00 56 90.
    const auto put = [&descriptor](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            descriptor[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    put(8, 0x7FFFFFFF); // end LBA: the drive takes its last
    put(12, kilobytes);
    // The times are in milliseconds, so each size is an amount per second.
    put(16, 1000);
    put(20, kilobytes);
    put(24, 1000);
    const uint8_t cdb[12] = {0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(descriptor.size()), 0};
    const auto result = device.scsi(cdb, descriptor, true);
    return result.good() ? std::string() : CommandFailure("SET STREAMING", result);
}

std::string SpeedLine(const SpeedChoice& choice, bool set, const std::string& note,
                      const std::optional<uint32_t>& drive, uint16_t profile) {
    std::string line = choice.asked != 0 ? "asked " + SpeedText(choice.asked, profile)
                                         : std::string("none asked, the drive's fastest");
    if (!choice.adjusted.empty())
        line += ", " + choice.adjusted;
    if (!set)
        line += "; " + note;
    else if (choice.chosen != 0)
        line += "; set " + SpeedText(choice.chosen, profile);
    else
        line += "; set the drive's fastest";
    line += "; the drive reports " +
            (drive ? SpeedText(*drive, profile) : std::string("no current speed"));
    return line;
}

std::string SpeedText(uint32_t kilobytes, uint16_t profile) {
    // Rounding to a tenth would show a very slow speed as 0x. With a 1x of 1385, 50 kB/s reads
    // 0.036x and 11000 kB/s reads 7.9x.
    const double factor = double(kilobytes) / SpeedOf1x(profile);
    // Below 1x the first figures that are not zero.
    return factor < 1 ? fmt::format("{} kB/s ({:.2g}x)", kilobytes, factor)
                      : fmt::format("{} kB/s ({:g}x)", kilobytes, std::round(factor * 10) / 10);
}

} // namespace kilnar_cli
