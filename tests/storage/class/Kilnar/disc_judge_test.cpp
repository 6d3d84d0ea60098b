// The disc judge on discs made by hand: what it must let pass (a DVD's ECC pad after a complete
// or a failed job) and every near miss it must still catch.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "disc_judge.h"

namespace kilnar_test {
namespace {

constexpr int64_t kFirst = 0;
constexpr int64_t kBlocks = 40; // ends inside the third ECC block

ModelBlock DataBlock(int64_t lba) {
    ModelBlock block{2048, std::vector<uint8_t>(2048)};
    for (size_t i = 0; i < block.bytes.size(); i++)
        block.bytes[i] = uint8_t(lba * 7 + int64_t(i) + 1); // never a zero block
    return block;
}

DiscModel Model() {
    DiscModel model;
    for (int64_t lba = kFirst; lba < kFirst + kBlocks; lba++)
        model.blocks[lba] = DataBlock(lba);
    return model;
}

using FakeDisc = std::map<int64_t, RecordedBlock>;

// The model's blocks [from, to).
FakeDisc Recorded(int64_t from, int64_t to) {
    FakeDisc disc;
    for (int64_t lba = from; lba < to; lba++) {
        const ModelBlock block = DataBlock(lba);
        disc[lba] = {block.blockSize, block.bytes};
    }
    return disc;
}

FakeDisc& Pad(FakeDisc& disc, int64_t from, int64_t to) {
    for (int64_t lba = from; lba < to; lba++)
        disc[lba] = {2048, std::vector<uint8_t>(2048, 0)};
    return disc;
}

struct JudgeCase {
    const char* what;
    DiscRules rules;
    std::function<FakeDisc()> disc;
    bool passes;
};

const DiscRules kCompleteDvd{true, true, std::nullopt};
const DiscRules kCompleteCd{true, false, std::nullopt};
const DiscRules kFailedDvd{false, true, std::nullopt};
const DiscRules kFailedCd{false, false, std::nullopt};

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
         d[3].blockSize = 2352;
         d[3].bytes.resize(2352);
         return d;
     },
     false},
    {"zero blocks after a complete CD job", kCompleteCd,
     [] {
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
         return Pad(d, 40, 49);
     },
     false},
    {"a failed job, a beginning of the model", kFailedCd, [] { return Recorded(0, 21); }, true},
    {"a failed job that recorded nothing", kFailedDvd, [] { return FakeDisc{}; }, true},
    {"a failed DVD job and the pad of its last ECC block", kFailedDvd,
     [] {
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 32);
     },
     true},
    {"a failed DVD job ending on an ECC block's end", kFailedDvd, [] { return Recorded(0, 32); },
     true},
    {"a failed DVD job whose pad stops short", kFailedDvd,
     [] {
         FakeDisc d = Recorded(0, 21);
         return Pad(d, 21, 30);
     },
     false},
    {"a failed DVD job whose pad runs on", kFailedDvd,
     [] {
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
         FakeDisc d = Recorded(0, 30);
         d.erase(10);
         return d;
     },
     false},
    {"a failed job with a block that differs", kFailedDvd,
     [] {
         FakeDisc d = Recorded(0, 21);
         d[20].bytes[2047] ^= 0x80;
         return d;
     },
     false},
    {"a failed DVD job with a zero block and then its own again", kFailedDvd,
     [] {
         FakeDisc d = Recorded(0, 30);
         return Pad(d, 21, 22);
     },
     false},
    {"a failed job with a block past the model", kFailedCd,
     [] {
         FakeDisc d = Recorded(0, 21);
         d[45] = {2048, std::vector<uint8_t>(2048, 1)};
         return d;
     },
     false},
    {"garbled blocks where the failure allows them", DiscRules{false, false, 16},
     [] {
         FakeDisc d = Recorded(0, 24);
         d[16].bytes.assign(2048, 9);
         d[23].bytes.assign(2048, 9);
         return d;
     },
     true},
    {"garbled blocks before the failure's address", DiscRules{false, false, 16},
     [] {
         FakeDisc d = Recorded(0, 24);
         d[15].bytes.assign(2048, 9);
         return d;
     },
     false},
    {"a complete job may not be garbled", DiscRules{true, false, 16},
     [] {
         FakeDisc d = Recorded(0, 40);
         d[30].bytes.assign(2048, 9);
         return d;
     },
     false},
};

TEST(DiscJudgeTest, LetsTheRecordersOwnWaysPassAndCatchesEveryOtherDisc) {
    const DiscModel model = Model();
    for (const JudgeCase& c : kCases) {
        const FakeDisc disc = c.disc();
        const std::string verdict =
            JudgeDisc(model, c.rules, [&disc](int64_t lba) -> std::optional<RecordedBlock> {
                const auto found = disc.find(lba);
                if (found == disc.end())
                    return std::nullopt;
                return found->second;
            });
        EXPECT_EQ(verdict.empty(), c.passes) << c.what << ": " << verdict;
    }
}

} // namespace
} // namespace kilnar_test
