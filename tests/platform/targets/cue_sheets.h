// Session-at-once cue sheets and the write-parameters page for the tests that drive an
// emulated CD recorder command by command.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "recorder_session.h"

namespace targets_test {

inline constexpr uint8_t kTrackAtOnce = 1;
inline constexpr uint8_t kSessionAtOnce = 2;
inline constexpr uint8_t kData = 0x41;  // CTL data track, ADR 1
inline constexpr uint8_t kAudio = 0x01; // CTL audio, ADR 1
inline constexpr uint8_t kMode1 = 0x10;
inline constexpr uint8_t kAudioForm = 0x00;

// MODE SELECT(10) of the write-parameters page as MODE SENSE reports it, changed by `edit`
// (given the page's bytes).
inline Answer SelectWriteParameters(targets::EmulatedRecorder& r,
                                    const std::function<void(uint8_t* page)>& edit) {
    Answer sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    EXPECT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    edit(&list[8]);
    return Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list);
}

// The same with another write type.
inline Answer SelectWriteType(targets::EmulatedRecorder& r, uint8_t writeType) {
    return SelectWriteParameters(
        r, [writeType](uint8_t* page) { page[2] = uint8_t((page[2] & 0xF0) | writeType); });
}

// One cue sheet entry at `lba` (MSF = LBA + 150, binary).
inline std::vector<uint8_t> Entry(uint8_t ctlAdr, uint8_t track, uint8_t index, uint8_t form,
                                  int64_t lba) {
    const int64_t frames = lba + 150;
    return {ctlAdr,
            track,
            index,
            form,
            0,
            uint8_t(frames / 4500),
            uint8_t(frames / 75 % 60),
            uint8_t(frames % 75)};
}

inline std::vector<uint8_t> Sheet(const std::vector<std::vector<uint8_t>>& entries) {
    std::vector<uint8_t> bytes;
    for (const auto& e : entries)
        bytes.insert(bytes.end(), e.begin(), e.end());
    return bytes;
}

inline Answer SendCueSheet(targets::EmulatedRecorder& r, const std::vector<uint8_t>& sheet,
                           size_t length = SIZE_MAX) {
    if (length == SIZE_MAX)
        length = sheet.size();
    return Out(
        r, {0x5D, 0, 0, 0, 0, 0, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0},
        sheet);
}

} // namespace targets_test
