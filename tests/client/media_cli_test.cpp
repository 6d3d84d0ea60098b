// Every medium through a running kilnard and the CLI as a user types it: each one recorded,
// read back and verified; CD-RW and DVD-RW blanked and DVD±RW, BD-RE and BD-R formatted by the
// drive through the pass-through, followed to their end state; a disc written in place; test
// writes; and what `kilnar info` tells of free capacity and the next ISO session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media_daemon_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Medium {
    const char* device;
    const char* medium;     // as the host configuration names it
    const char* profile;    // as `kilnar info` names it once prepared
    const char* prepare;    // the command that readies it: "", "format", "format --quick"
    uint64_t freeWhenReady; // blocks free before the recording
};

void PrintTo(const Medium& m, std::ostream* os) {
    *os << m.device;
}

// Free blocks from the first writable block: a CD from LBA -150, a DVD-RW formatted to
// restricted overwrite 2,297,888, a BD-RE with the default spare areas 11,826,176.
const Medium kMedia[] = {
    {"cdr", "cd-r", "CD-R", "", 359'849 + 150},
    {"cdrw", "cd-rw", "CD-RW", "", 359'849 + 150},
    {"dvdr", "dvd-r", "DVD-R", "", 2'298'496},
    {"dvdrw", "dvd-rw", "DVD-RW", "", 2'298'496},
    {"dvdrwo", "dvd-rw", "DVD-RW (restricted overwrite)", "format --quick", 2'297'888},
    {"dvdpr", "dvd+r", "DVD+R", "", 2'295'104},
    {"dvdprw", "dvd+rw", "DVD+RW", "format --quick", 2'295'104},
    {"dvdprdl", "dvd+r-dl", "DVD+R DL", "", 4'173'824},
    {"dvdrdl", "dvd-r-dl", "DVD-R DL", "", 4'171'712},
    {"bdr", "bd-r", "BD-R", "", 12'219'392},
    {"bdre", "bd-re", "BD-RE", "format", 11'826'176},
};

class MediaCliTest : public MediaDaemonFixture {
protected:
    void SetUp() override {
        MediaDaemonFixture::SetUp();
        std::vector<std::pair<std::string, std::string>> recorders;
        for (const Medium& m : kMedia)
            recorders.emplace_back(m.device, m.medium);
        ASSERT_NO_FATAL_FAILURE(startHost(recorders));
    }

    // `kilnar WORDS...` split at blanks, which must succeed.
    void ok(const std::string& words) {
        std::vector<std::string> args;
        for (size_t at = 0; at < words.size();) {
            const size_t blank = std::min(words.find(' ', at), words.size());
            args.push_back(words.substr(at, blank - at));
            at = blank + 1;
        }
        const Outcome r = kilnar(args);
        ASSERT_EQ(r.exitCode, 0) << words << "\n" << r.out << r.err;
    }

    json disc(const std::string& device) {
        const Outcome r = kilnar({"info", device, "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return json::parse(r.out, nullptr, false).value("disc", json::object());
    }

    // An image of `blocks` blocks whose bytes say which block they are.
    fs::path image(const std::string& name, size_t blocks, uint8_t seed) {
        std::vector<uint8_t> bytes(blocks * 2048);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i / 2048 * 13 + i * 5 + seed);
        const fs::path path = volume() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        fs::permissions(path, fs::perms(0644));
        return path;
    }
};

class EveryMediumCliTest : public MediaCliTest, public ::testing::WithParamInterface<Medium> {};

// An image of 323 blocks: not a whole number of ECC blocks or clusters, so every medium pads
// or (a restricted-overwrite DVD-RW) takes its last blocks apart.
TEST_P(EveryMediumCliTest, RecordsReadsBackAndVerifiesWithItsFreeCapacityTold) {
    const Medium& m = GetParam();
    if (*m.prepare) {
        ASSERT_NO_FATAL_FAILURE(ok(std::string(m.prepare) + " " + m.device));
    }
    json before = disc(m.device);
    EXPECT_EQ(before.value("medium", ""), m.profile) << before.dump();
    EXPECT_EQ(before.value("freeBlocks", uint64_t(0)), m.freeWhenReady) << before.dump();
    EXPECT_EQ(before.value("freeBytes", uint64_t(0)), m.freeWhenReady * 2048);

    const fs::path source = image("a.iso", 323, 1);
    const Outcome recorded = kilnar({"record", m.device, source.string(), "--buffers", "16"});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    const Outcome verified = kilnar({"verify", m.device, source.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("verified 323 blocks"), std::string::npos) << verified.out;

    const json after = disc(m.device);
    EXPECT_EQ(after.value("medium", ""), m.profile) << after.dump();
    const Outcome plain = kilnar({"info", m.device});
    EXPECT_NE(plain.out.find("  free: "), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Media, EveryMediumCliTest, ::testing::ValuesIn(kMedia),
                         [](const auto& info) { return std::string(info.param.device); });

TEST_F(MediaCliTest, BlankLeavesARecordedRewritableDiscBlankAndRecordableAgain) {
    for (const std::string device : {"cdrw", "dvdrw"}) {
        SCOPED_TRACE(device);
        const fs::path source = image("a.iso", 64, 2);
        ASSERT_NO_FATAL_FAILURE(
            ok("record " + device + " " + source.string() + " --buffers 16 --multi"));
        EXPECT_EQ(disc(device).value("status", ""), "appendable");
        for (const char* kind : {"--fast", "--all"}) {
            const Outcome blanked = kilnar({"blank", device, kind});
            ASSERT_EQ(blanked.exitCode, 0) << blanked.out << blanked.err;
            EXPECT_NE(blanked.out.find("is blank"), std::string::npos) << blanked.out;
            const json d = disc(device);
            EXPECT_EQ(d.value("status", ""), "blank") << d.dump();
            EXPECT_EQ(d.value("tracks", json::array()).size(), 0u);
        }
        ASSERT_NO_FATAL_FAILURE(ok("record " + device + " " + source.string() + " --buffers 16"));
        EXPECT_EQ(kilnar({"verify", device, source.string()}).exitCode, 0);
    }
}

TEST_F(MediaCliTest, MediaThatTakeNoBlankOrNoFormatAreRefusedWithTheReason) {
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    const Refusal refusals[] = {
        {{"blank", "dvdpr"}, "cannot be blanked"},
        {{"blank", "bdre", "--all"}, "cannot be blanked"},
        {{"format", "cdrw"}, "takes no format (a CD-RW is blanked"},
        {{"format", "dvdpr"}, "takes no format"},
        {{"format", "dvdprw", "--spare", "256M"}, "has no spare areas"},
        {{"format", "bdre", "--spare", "100M"}, "spare areas take 256 MiB to 1280 MiB"},
    };
    for (const Refusal& r : refusals) {
        const Outcome refused = kilnar(r.args);
        EXPECT_EQ(refused.exitCode, 1) << r.args[0] << " " << r.args[1];
        EXPECT_NE(refused.err.find(r.says), std::string::npos) << refused.err;
    }
    EXPECT_EQ(kilnar({"format", "bdre", "--spare", "many"}).exitCode, 2);
    // Nothing changed: the BD-RE is still unformatted, the DVD+R blank.
    EXPECT_EQ(disc("dvdpr").value("status", ""), "blank");
    EXPECT_EQ(kilnar({"record", "bdre", image("a.iso", 32, 3).string()}).exitCode, 1);
}

TEST_F(MediaCliTest, FormatsMakeTheCapacitiesTheDriveOffers) {
    struct Case {
        std::vector<std::string> args;
        const char* device;
        uint64_t blocks; // formatted
    };
    const Case cases[] = {
        // 512 MiB of spare areas (8,192 clusters) off 12,219,392 blocks.
        {{"format", "bdre", "--spare", "512M", "--json"}, "bdre", 12'219'392 - 262'144},
        {{"format", "bdre", "--no-spare", "--quick", "--json"}, "bdre", 12'219'392},
        {{"format", "bdr", "--json"}, "bdr", 11'826'176},
        {{"format", "dvdrw", "--json"}, "dvdrw", 2'297'888},
    };
    for (const Case& c : cases) {
        const Outcome formatted = kilnar(c.args);
        ASSERT_EQ(formatted.exitCode, 0) << formatted.out << formatted.err;
        EXPECT_EQ(json::parse(formatted.out).value("blocks", uint64_t(0)), c.blocks)
            << formatted.out;
    }
    // A BD-R takes its spare areas once; a BD-R without them needs no format.
    EXPECT_EQ(kilnar({"format", "bdr"}).exitCode, 1);
    const Outcome none = kilnar({"format", "bdr", "--no-spare"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_NE(none.out.find("needs no format"), std::string::npos) << none.out;
    EXPECT_EQ(disc("dvdrw").value("medium", ""), "DVD-RW (restricted overwrite)");
}

TEST_F(MediaCliTest, ATestWriteLeavesTheDiscBlankAndMediaWithoutOneAreRefused) {
    const fs::path source = image("a.iso", 100, 4);
    for (const std::string device : {"cdr", "cdrw", "dvdr", "dvdrw", "dvdrdl"}) {
        SCOPED_TRACE(device);
        const Outcome dummy = kilnar({"record", device, source.string(), "--dummy"});
        ASSERT_EQ(dummy.exitCode, 0) << dummy.out << dummy.err;
        EXPECT_NE(dummy.out.find("Test write done"), std::string::npos) << dummy.out;
        EXPECT_EQ(disc(device).value("status", ""), "blank");
        // The bit is cleared again: the next recording is real.
        ASSERT_NO_FATAL_FAILURE(ok("record " + device + " " + source.string()));
        EXPECT_EQ(disc(device).value("status", ""), "complete");
    }
    for (const std::string device : {"dvdpr", "dvdprdl", "bdr"}) {
        const Outcome refused = kilnar({"record", device, source.string(), "--dummy"});
        EXPECT_EQ(refused.exitCode, 1) << device;
        EXPECT_NE(refused.err.find("has no test write"), std::string::npos) << refused.err;
        EXPECT_EQ(disc(device).value("status", ""), "blank") << "nothing was recorded";
    }
}

TEST_F(MediaCliTest, MsinfoNeedsASessionToGrowFrom) {
    const Outcome blank = kilnar({"info", "dvdpr", "--msinfo"});
    EXPECT_EQ(blank.exitCode, 1);
    EXPECT_NE(blank.err.find("the disc is blank"), std::string::npos) << blank.err;
    ASSERT_NO_FATAL_FAILURE(ok("record dvdpr " + image("a.iso", 40, 5).string() + " --multi"));
    const Outcome grown = kilnar({"info", "dvdpr", "--msinfo"});
    EXPECT_EQ(grown.exitCode, 0) << grown.err;
    EXPECT_EQ(grown.out, "0,48\n") << "after 40 blocks padded to 48";
    ASSERT_NO_FATAL_FAILURE(ok("record dvdpr " + image("b.iso", 40, 6).string()));
    const Outcome closed = kilnar({"info", "dvdpr", "--msinfo"});
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_NE(closed.err.find("complete (closed)"), std::string::npos) << closed.err;
    // A disc written in place grows from the file system at LBA 0, which this image is not.
    ASSERT_NO_FATAL_FAILURE(ok("format bdre --quick"));
    const Outcome noIso = kilnar({"info", "bdre", "--msinfo"});
    EXPECT_EQ(noIso.exitCode, 1);
    EXPECT_NE(noIso.err.find("no ISO 9660 file system"), std::string::npos) << noIso.err;
}

} // namespace
} // namespace kilnar_test
