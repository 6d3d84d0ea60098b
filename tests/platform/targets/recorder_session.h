// Driving an emulated recorder directly, command by command, the way the port would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "targets/emulated_recorder.h"
#include "targets/sense_codes.h"

namespace targets_test {

// Execute() runs one command and returns an Answer, and In() and Out() wrap it for the two data
// directions. The CDB builders and Pattern() supply its input, while Be16() and Be32() pick fields
// out of the returned data.
struct Answer {
    scsiport::ScsiOutcome outcome;
    std::vector<uint8_t> data; // data-in bytes moved
    targets::SenseCode sense() const { return targets::SenseOf(outcome); }
    // Both parts are needed: a status of 0 means nothing if the transport failed.
    bool good() const {
        return outcome.status == 0 && outcome.failure == scsiport::TransportFailure::None;
    }
};

inline Answer Execute(scsiport::ScsiTarget& target, std::vector<uint8_t> cdb,
                      scsiport::DataDirection direction = scsiport::DataDirection::None,
                      std::vector<uint8_t> data = {}) {
    scsiport::ScsiCommand command;
    command.cdb = cdb;
    command.direction = direction;
    command.data = data;
    Answer answer{target.execute(command), {}};
    // The buffer is cut to what the target says it moved, which must not exceed the buffer's size.
    if (direction == scsiport::DataDirection::In)
        answer.data.assign(data.begin(), data.begin() + answer.outcome.bytesMoved);
    return answer;
}

// The 0xEE filling exposes bytes that a target counts as moved but never wrote.
inline Answer In(scsiport::ScsiTarget& target, std::vector<uint8_t> cdb, size_t length) {
    return Execute(target, std::move(cdb), scsiport::DataDirection::In,
                   std::vector<uint8_t>(length, 0xEE));
}

inline Answer Out(scsiport::ScsiTarget& target, std::vector<uint8_t> cdb,
                  std::vector<uint8_t> data) {
    return Execute(target, std::move(cdb), scsiport::DataDirection::Out, std::move(data));
}

// Takes the unit attention a recorder reports after power-on, as a host's first commands do;
// fails when the recorder reports none or another one.
inline void TakePowerOnAttention(scsiport::ScsiTarget& target) {
    std::vector<uint8_t> sense(18);
    // The buffer is passed by value, so the answer is in a.data and the local vector stays zero.
    const Answer a = Execute(target, {0x03, 0, 0, 0, 18, 0}, scsiport::DataDirection::In, sense);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(a.good());
    // Byte 13 is read below, so 14 bytes are needed.
    ASSERT_GE(a.data.size(), 14u);
    EXPECT_EQ((targets::SenseCode{uint8_t(a.data[2] & 0x0F), a.data[12], a.data[13]}),
              targets::sense::kPowerOnReset);
}

// CDBs.
inline std::vector<uint8_t> Cdb10(uint8_t opcode, int64_t lba, uint16_t count) {
    // Negative addresses go out in two's complement: -150 becomes 0xFFFFFF6A.
    const uint32_t a = uint32_t(int32_t(lba));
    return {opcode,     0, uint8_t(a >> 24),    uint8_t(a >> 16), uint8_t(a >> 8),
            uint8_t(a), 0, uint8_t(count >> 8), uint8_t(count),   0};
}
inline std::vector<uint8_t> Write10(int64_t lba, uint16_t count) {
    return Cdb10(0x2A, lba, count);
}
inline std::vector<uint8_t> Read10(int64_t lba, uint16_t count) {
    return Cdb10(0x28, lba, count);
}
// The CDB needs at least 9 bytes. A length of 512 gives 2 and 0.
inline std::vector<uint8_t> WithAllocation(std::vector<uint8_t> cdb, uint16_t length) {
    cdb[7] = uint8_t(length >> 8);
    cdb[8] = uint8_t(length);
    return cdb;
}

// at() throws on an answer that is too short, so the test fails instead of reading past the end.
inline uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 |
           b.at(at + 3);
}
inline uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b.at(at) << 8 | b.at(at + 1));
}

// Blocks whose bytes tell where they belong: every byte is (lba * 7 + index) & 0xFF.
inline std::vector<uint8_t> Pattern(int64_t lba, uint32_t count, uint32_t blockSize) {
    std::vector<uint8_t> bytes(size_t(count) * blockSize);
    // For LBA -150 the first byte is -1050 & 0xFF = 230, and the next block starts 7 higher at
    // 237. Neighbouring blocks therefore never look alike.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t((lba + int64_t(i / blockSize)) * 7 + int64_t(i % blockSize));
    return bytes;
}

} // namespace targets_test
