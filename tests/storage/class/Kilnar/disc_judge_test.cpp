// The disc judge on discs made by hand: what it must let pass (a DVD's ECC pad after a complete
// or a failed job) and every near miss it must still catch.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "disc_judge.h"

namespace kilnar_test {
namespace {

// Runs the judge over a table of small discs, each built as a map from block address to block, and
// compares its verdict with the one the case expects. A case names its rules, its disc and, where
// needed, another model start or a zero pre-gap. The builders share one block pattern, so an
// untouched disc matches the model exactly and a case changes just the blocks it is about.
constexpr int64_t kFirst = 0;
// 40 is 8 past a multiple of 16, so a pad after a complete job covers blocks 40 to 47.
constexpr int64_t kBlocks = 40; // ends inside the third ECC block

// Starting values step by 7 from block to block, so no two of a model's 40 blocks are equal: block
// 0 begins 1, 2, 3 and block 1 begins 8, 9, 10. A block at the wrong address therefore shows as a
// difference.
ModelBlock DataBlock(int64_t lba) {
    ModelBlock block{2048, std::vector<uint8_t>(2048)};
    for (size_t i = 0; i < block.bytes.size(); i++)
        block.bytes[i] = uint8_t(lba * 7 + int64_t(i) + 1); // never a zero block
    return block;
}

// With `zeroPregap`, the model's first 24 blocks are zero blocks, as a pre-gap without headers.
ModelView Model(int64_t first = kFirst, bool zeroPregap = false) {
    return {{{first, first + kBlocks}}, [first, zeroPregap](int64_t lba) {
                // 24 lies inside the second ECC block, so a recording that stops at 13 still has
                // zero model blocks on both sides of the boundary at 16.
                if (zeroPregap && lba < first + 24)
                    return ModelBlock{2048, std::vector<uint8_t>(2048, 0)};
                return DataBlock(lba);
            }};
}

using FakeDisc = std::map<int64_t, RecordedBlock>;

// The model's blocks [from, to).
FakeDisc Recorded(int64_t from, int64_t to) {
    // An address absent from the map is a block not recorded.
    FakeDisc disc;
    for (int64_t lba = from; lba < to; lba++) {
        const ModelBlock block = DataBlock(lba);
        disc[lba] = {block.blockSize, block.bytes};
    }
    return disc;
}

// Overwrites blocks already there, and returns the caller's disc so that a case can go on to
// change one of the padded blocks.
FakeDisc& Pad(FakeDisc& disc, int64_t from, int64_t to) {
    for (int64_t lba = from; lba < to; lba++)
        disc[lba] = {2048, std::vector<uint8_t>(2048, 0)};
    return disc;
}

// One disc with its rules and the expected verdict. The disc is a function, so it is built anew
// when its case runs.
struct JudgeCase {
    const char* what;
    DiscRules rules;
    std::function<FakeDisc()> disc;
    bool passes;
    int64_t modelFirst = kFirst; // where the job's blocks begin
    bool zeroPregap = false;     // see Model()
};

// The rules of a job that ended so, with `more` changed.
DiscRules Rules(bool complete, bool dvd, const std::function<void(DiscRules&)>& more = {}) {
    DiscRules rules;
    rules.complete = complete;
    rules.dvd = dvd;
    if (more)
        more(rules);
    return rules;
}

// These stand before the table because its entries copy them, and constants of one source file are
// initialised in the order they are written.
const DiscRules kCompleteDvd = Rules(true, true);
const DiscRules kCompleteCd = Rules(true, false);
const DiscRules kFailedDvd = Rules(false, true);
const DiscRules kFailedCd = Rules(false, false);

const JudgeCase kCases[] = {
    {"a complete job, exact", kCompleteDvd, [] { return Recorded(0, 40); }, true},
    {"a complete DVD job and its flush's pad", kCompleteDvd,
     [] {
         FakeDisc d = Recorded(0, 40);
         return Pad(d, 40, 48);
     },
     true},
    {"a complete job with a block missing", kCompleteDvd,
     [] {
         FakeDisc d = Recorded(0, 40);
         // A gap ends a failed job's recording, but in a complete one it is a fault at once.
         d.erase(17);
         return d;
     },
     false},
    {"a complete job with a block that differs", kCompleteCd,
     [] {
         FakeDisc d = Recorded(0, 40);
         d[12].bytes[100] ^= 1;
         return d;
     },
     false},
    {"a complete job with a block of another size", kCompleteCd,
     [] {
         FakeDisc d = Recorded(0, 40);
         // Size and bytes change together, as in a real raw block; the judge compares the size
         // first.
         d[3].blockSize = 2352;
         d[3].bytes.resize(2352);
         return d;
     },
     false},
    {"zero blocks after a complete CD job", kCompleteCd,
     [] {
         // Without the DVD rule no pad is accepted, so the scan past the model's end stops at
         // block 40.
         FakeDisc d = Recorded(0, 40);
         return Pad(d, 40, 48);
     },
     false},
    {"a DVD pad with a byte that is not zero", kCompleteDvd,
     [] {
         FakeDisc d = Recorded(0, 40);
         Pad(d, 40, 48)[45].bytes[7] = 1;
         return d;
     },
     false},
    {"a DVD pad past the end of its ECC block", kCompleteDvd,
     [] {
         FakeDisc d = Recorded(0, 40);
         // The pad loop ends at 48, a multiple of 16; block 48 is then found as something past the
         // job's recording.
         return Pad(d, 40, 49);
     },
     false},
    {"a failed job, a beginning of the model", kFailedCd, [] { return Recorded(0, 21); }, true},
    {"a failed job that recorded nothing", kFailedDvd, [] { return FakeDisc{}; }, true},
    {"a failed DVD job and the pad of its last ECC block", kFailedDvd,
     [] {
         // Block 21 is zero where the model is not, it lies inside an ECC block (21 % 16 is 5) and
         // block 20 was recorded. So the recording ends at 21 and the pad must run through 31.
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 32);
     },
     true},
    {"a failed DVD job ending on an ECC block's end", kFailedDvd, [] { return Recorded(0, 32); },
     true},
    {"a failed DVD job whose flush pads the ECC block an earlier session left partial", kFailedDvd,
     [] {
         FakeDisc d = Recorded(20, 37); // the earlier session, in no model of this job
         return Pad(d, 37, 48);
     },
     true, 37},
    {"a failed DVD job whose flush pads a block nothing was recorded into", kFailedDvd,
     [] {
         // Block 36 is empty, so no pad may start at 37 and the zero block there is judged as a
         // wrong model block.
         FakeDisc d = Recorded(20, 30);
         return Pad(d, 37, 48);
     },
     false, 37},
    {"a failed DVD job whose pad stops short", kFailedDvd,
     [] {
         // Once a pad has begun it must reach block 31; block 30 is missing.
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 30);
     },
     false},
    {"a failed DVD job whose pad runs on", kFailedDvd,
     [] {
         // The pad is accepted up to 32, and then block 32 counts as recorded after the end.
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 33);
     },
     false},
    {"a failed DVD job whose pad is not zero", kFailedDvd,
     [] {
         FakeDisc d = Recorded(0, 21);
         Pad(d, 21, 32)[31].bytes[0] = 0x55;
         return d;
     },
     false},
    {"a failed DVD job and a pad where it recorded nothing", kFailedDvd,
     [] {
         // Address 0 is a multiple of 16, where no pad can start, so the zeros are compared with
         // the model and differ.
         FakeDisc d;
         return Pad(d, 0, 16);
     },
     false},
    {"a failed CD job followed by zero blocks", kFailedCd,
     [] {
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 32);
     },
     false},
    {"a failed job with a hole", kFailedCd,
     [] {
         // The recording is taken to end at 10, and block 11 is then one block too many.
         FakeDisc d = Recorded(0, 30);
         d.erase(10);
         return d;
     },
     false},
    {"a failed job with a block that differs", kFailedDvd,
     [] {
         FakeDisc d = Recorded(0, 21);
         // A pad could begin at 20, but this block is not all zeros, so it counts as a difference.
         d[20].bytes[2047] ^= 0x80;
         return d;
     },
     false},
    {"a failed DVD job with a zero block and then its own again", kFailedDvd,
     [] {
         // Block 21 passes as the start of a pad, which makes the job's own block 22 a pad block
         // that is not zero.
         FakeDisc d = Recorded(0, 30);
         return Pad(d, 21, 22);
     },
     false},
    {"a failed job with a block past the model", kFailedCd,
     [] {
         // Block 45 is beyond the model's end at 40 but within the 16 blocks the judge looks at
         // after it.
         FakeDisc d = Recorded(0, 21);
         d[45] = {2048, std::vector<uint8_t>(2048, 1)};
         return d;
     },
     false},
    {"garbled blocks where the failure allows them",
     Rules(false, false, [](DiscRules& r) { r.garbledFrom = 16; }),
     [] {
         // Both garbled blocks are at or after 16, so their contents are not compared; they still
         // count as recorded.
         FakeDisc d = Recorded(0, 24);
         d[16].bytes.assign(2048, 9);
         d[23].bytes.assign(2048, 9);
         return d;
     },
     true},
    {"garbled blocks before the failure's address",
     Rules(false, false, [](DiscRules& r) { r.garbledFrom = 16; }),
     [] {
         FakeDisc d = Recorded(0, 24);
         d[15].bytes.assign(2048, 9);
         return d;
     },
     false},
    {"a complete job may not be garbled",
     Rules(true, false, [](DiscRules& r) { r.garbledFrom = 16; }),
     [] {
         // The garbled address applies to failed jobs alone, so block 30 is compared as usual.
         FakeDisc d = Recorded(0, 40);
         d[30].bytes.assign(2048, 9);
         return d;
     },
     false},
    {"a failure that ends the recording where it must",
     Rules(false, true, [](DiscRules& r) { r.recordedEnd = 21; }),
     [] {
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 32);
     },
     true},
    {"a failure that must end the recording later",
     Rules(false, true, [](DiscRules& r) { r.recordedEnd = 24; }),
     [] {
         // The zeros from 21 on are taken for a pad, which puts the end at 21 and not at the
         // required 24.
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 32);
     },
     false},
    {"a failure inside a zero pre-gap, its pad zeros too",
     Rules(false, true, [](DiscRules& r) { r.recordedEnd = 13; }),
     [] {
         FakeDisc d;
         return Pad(d, 0, 16); // the pre-gap's zero blocks to 13, then the pad
     },
     true, kFirst, true},
    {"a failure inside a zero pre-gap that recorded on past it",
     Rules(false, true, [](DiscRules& r) { r.recordedEnd = 13; }),
     [] {
         // The end is fixed at 13 and the pad may fill 13 to 15, so the zero block at 16 is caught
         // although the model has zeros there too.
         FakeDisc d;
         Pad(d, 0, 24);
         return d;
     },
     false, kFirst, true},
    {"a failure that must end the recording earlier",
     Rules(false, false, [](DiscRules& r) { r.recordedEnd = 20; }), [] { return Recorded(0, 21); },
     false},
    {"a recording within the failure's bound",
     Rules(false, false, [](DiscRules& r) { r.endAtMost = 30; }), [] { return Recorded(0, 21); },
     true},
    {"a recording past the failure's bound",
     Rules(false, false, [](DiscRules& r) { r.endAtMost = 20; }), [] { return Recorded(0, 21); },
     false},
    {"a session with a later one right after it",
     Rules(true, true, [](DiscRules& r) { r.laterFrom = 40; }),
     [] {
         // With the later recording starting at 40, neither the pad check nor the scan past the
         // end looks at block 40.
         FakeDisc d = Recorded(0, 40);
         d[40] = {2048, std::vector<uint8_t>(2048, 1)};
         return d;
     },
     true},
    {"a session, its pad and a later one",
     Rules(true, true, [](DiscRules& r) { r.laterFrom = 48; }),
     [] {
         FakeDisc d = Recorded(0, 40);
         Pad(d, 40, 48)[48] = {2048, std::vector<uint8_t>(2048, 1)};
         return d;
     },
     true},
    {"a session and a stray block before the later one",
     Rules(true, false, [](DiscRules& r) { r.laterFrom = 11400; }),
     [] {
         // The later start is far off, so the blocks just after 40 are still the job's to answer
         // for and 41 is found.
         FakeDisc d = Recorded(0, 40);
         d[41] = {2048, std::vector<uint8_t>(2048, 1)};
         return d;
     },
     false},
    {"a session with a later one after it, a block differing",
     Rules(true, false, [](DiscRules& r) { r.laterFrom = 40; }),
     [] {
         // Block 39 is before the later recording, so that bound excuses nothing here.
         FakeDisc d = Recorded(0, 40);
         d[39].bytes[0] ^= 1;
         return d;
     },
     false},
};

TEST(DiscJudgeTest, LetsTheRecordersOwnWaysPassAndCatchesEveryOtherDisc) {
    for (const JudgeCase& c : kCases) {
        const FakeDisc disc = c.disc();
        const std::string verdict = JudgeDisc(Model(c.modelFirst, c.zeroPregap), c.rules,
                                              [&disc](int64_t lba) -> std::optional<RecordedBlock> {
                                                  // The reader answers nullopt for an address not in
                                                  // the map, which the judge takes as not recorded.
                                                  const auto found = disc.find(lba);
                                                  if (found == disc.end())
                                                      return std::nullopt;
                                                  return found->second;
                                              });
        // An EXPECT lets the remaining cases run after a failure, and the message carries the
        // case's name and the verdict.
        EXPECT_EQ(verdict.empty(), c.passes) << c.what << ": " << verdict;
    }
}

} // namespace
} // namespace kilnar_test
