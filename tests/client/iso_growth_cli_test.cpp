// A two-session ISO 9660 file system as users make one: genisoimage writes the first session,
// `kilnar record --multi` records it, `kilnar info --msinfo` gives the two numbers, genisoimage
// -C -M writes the second from them, `kilnar record` and `kilnar verify` record and check it,
// and isoinfo reads both sessions' files from the disc. On CD-R, DVD+R and BD-R the sessions
// are the disc's own; on a BD-RE, DVD+RW and restricted-overwrite DVD-RW, written in place,
// the second session's superblock goes to LBA 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_daemon_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGenisoimage = "/usr/bin/genisoimage";
constexpr const char* kIsoinfo = "/usr/bin/isoinfo";

struct Growth {
    const char* device;
    const char* medium;
    const char* prepare; // "format ..." for a medium written in place, else ""
    bool inPlace;
};

void PrintTo(const Growth& g, std::ostream* os) {
    *os << g.device;
}

const Growth kGrowths[] = {
    {"cdr", "cd-r", "", false},
    {"dvdpr", "dvd+r", "", false},
    {"bdr", "bd-r", "", false},
    {"bdre", "bd-re", "--quick", true},
    {"dvdprw", "dvd+rw", "--quick", true},
    {"dvdrw", "dvd-rw", "--quick", true},
};

class IsoGrowthCliTest : public MediaDaemonFixture, public ::testing::WithParamInterface<Growth> {
protected:
    void SetUp() override {
        MediaDaemonFixture::SetUp();
        if (!fs::exists(kGenisoimage) || !fs::exists(kIsoinfo)) {
            if (::geteuid() != 0)
                GTEST_SKIP() << "genisoimage and isoinfo are not installed (./run installs them)";
            FAIL() << "genisoimage and isoinfo are not installed: ./run installs them";
        }
        std::vector<std::pair<std::string, std::string>> recorders;
        for (const Growth& g : kGrowths)
            recorders.emplace_back(g.device, g.medium);
        ASSERT_NO_FATAL_FAILURE(startHost(recorders));
    }

    // A program of the distribution, which must succeed.
    Outcome tool(const std::vector<std::string>& args) {
        const Outcome r = RunToEnd(args, dir_);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
        return r;
    }

    // A folder of files for one session: their names and contents.
    fs::path files(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& contents) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        for (const auto& [file, text] : contents)
            std::ofstream(folder / file, std::ios::binary) << text;
        return folder;
    }

    // The disc as an ISO image, exported by the host.
    fs::path exported(const std::string& device, const std::string& name) {
        const fs::path path = volume() / name;
        fs::remove(path);
        const Outcome r = kilnar({"disc", device, "export", "--iso", path.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return path;
    }
};

TEST_P(IsoGrowthCliTest, TheSecondSessionMadeFromMsinfoHoldsBothSessionsFiles) {
    const Growth& g = GetParam();
    std::string big(300'000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 % 251);
    const fs::path first = files("a", {{"first.txt", "one\n"}, {"data1.bin", big}});
    const fs::path second = files("b", {{"second.txt", "two\n"}});
    const fs::path s1 = volume() / "s1.iso";
    tool({kGenisoimage, "-quiet", "-R", "-o", s1.string(), first.string()});
    fs::permissions(s1, fs::perms(0644));

    if (*g.prepare) {
        const Outcome formatted = kilnar({"format", g.device, g.prepare});
        ASSERT_EQ(formatted.exitCode, 0) << formatted.err;
    }
    const Outcome one = kilnar({"record", g.device, s1.string(), "--multi", "--buffers", "16"});
    ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
    const Outcome msinfo = kilnar({"info", g.device, "--msinfo"});
    ASSERT_EQ(msinfo.exitCode, 0) << msinfo.err;
    const std::string numbers = msinfo.out.substr(0, msinfo.out.find('\n'));
    const std::string next = numbers.substr(numbers.find(',') + 1);
    ASSERT_GT(std::stoll(next), 0) << numbers;

    const fs::path s2 = volume() / "s2.iso";
    tool({kGenisoimage, "-quiet", "-R", "-C", numbers, "-M", exported(g.device, "old.iso").string(),
          "-o", s2.string(), second.string()});
    fs::permissions(s2, fs::perms(0644));
    const Outcome two = kilnar({"record", g.device, s2.string(), "--buffers", "16"});
    ASSERT_EQ(two.exitCode, 0) << two.out << two.err;
    const Outcome verified = kilnar({"verify", g.device, s2.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    // isoinfo reads the newest session: at its own start on a disc of sessions, at LBA 0 on a
    // disc written in place. Its tree holds both sessions' files, each with its bytes.
    const fs::path disc = exported(g.device, "final.iso");
    std::vector<std::string> at;
    if (!g.inPlace)
        at = {"-T", next};
    const auto isoinfo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {kIsoinfo, "-i", disc.string()});
        args.insert(args.end(), at.begin(), at.end());
        return tool(args).out;
    };
    const std::string listing = isoinfo({"-l"});
    for (const char* name : {"FIRST.TXT;1", "DATA1.BIN;1", "SECOND.TXT;1"})
        EXPECT_NE(listing.find(name), std::string::npos) << listing;
    EXPECT_EQ(isoinfo({"-x", "/FIRST.TXT;1"}), "one\n");
    EXPECT_EQ(isoinfo({"-x", "/SECOND.TXT;1"}), "two\n");
    EXPECT_TRUE(isoinfo({"-x", "/DATA1.BIN;1"}) == big) << "the first session's large file";
}

// A session made for another address than the disc's next one is refused before any job:
// recorded there it would be a file system whose pointers miss.
TEST_P(IsoGrowthCliTest, ASessionMadeForAnotherAddressIsRefused) {
    const Growth& g = GetParam();
    const fs::path first = files("a", {{"first.txt", "one\n"}});
    const fs::path s1 = volume() / "s1.iso";
    tool({kGenisoimage, "-quiet", "-R", "-o", s1.string(), first.string()});
    const fs::path stale = volume() / "stale.iso";
    tool({kGenisoimage, "-quiet", "-R", "-C", "0,40000", "-M", s1.string(), "-o", stale.string(),
          files("b", {{"second.txt", "two\n"}}).string()});
    fs::permissions(s1, fs::perms(0644));
    fs::permissions(stale, fs::perms(0644));
    if (*g.prepare) {
        const Outcome formatted = kilnar({"format", g.device, g.prepare});
        ASSERT_EQ(formatted.exitCode, 0) << formatted.err;
    }
    // On a blank disc, or one without a file system to grow, it has nothing to grow from.
    const Outcome onBlank = kilnar({"record", g.device, stale.string(), "--buffers", "16"});
    EXPECT_EQ(onBlank.exitCode, 1);
    EXPECT_NE(onBlank.err.find("record a first session"), std::string::npos) << onBlank.err;
    const Outcome one = kilnar({"record", g.device, s1.string(), "--multi", "--buffers", "16"});
    ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
    if (g.inPlace)
        return; // past the file system any address will do on a disc written in place
    const Outcome wrong = kilnar({"record", g.device, stale.string(), "--buffers", "16"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("make it again with -C"), std::string::npos) << wrong.err;
}

INSTANTIATE_TEST_SUITE_P(Media, IsoGrowthCliTest, ::testing::ValuesIn(kGrowths),
                         [](const auto& info) { return std::string(info.param.device); });

} // namespace
} // namespace kilnar_test
