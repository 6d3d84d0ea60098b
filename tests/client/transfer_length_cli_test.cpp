// Short transfers as the CLI shows them: `kilnar scsi --json` reports the bytes that moved, and
// `kilnar verify` fails on a READ that moved fewer than it asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Gives an embedded host one emulated recorder whose reads are cut short, then runs the CLI
// against it. One test sends a raw INQUIRY and checks the count and the data printed; the other
// records an image and expects its verify to fail. The config must be on disk before any command
// runs, because embedded() passes its path with each one.
class TransferLengthCliTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(dir_ / "vol");
        // Every READ(10) of the recorder moves 4096 bytes at most.
        std::ofstream(dir_ / "host.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 0.001\n"
            << "[[volume]]\nletter = \"S\"\npath = \"" << (dir_ / "vol").string() << "\"\n"
            << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
            << "store = \"discs/rec0.disc\"\n"
            << "faults = [ { op = \"READ10\", short = 4096, times = 1000 } ]\n";
    }
    Outcome embedded(std::vector<std::string> args) {
        args.insert(args.begin(), {"--embedded", (dir_ / "host.toml").string()});
        return run(std::move(args));
    }
};

TEST_F(TransferLengthCliTest, ScsiShowsTheBytesThatMoved) {
    // Byte 4 of the INQUIRY is its allocation length, 0x60 = 96, the same as --read, yet only 36
    // bytes come back.
    const Outcome inquiry =
        embedded({"scsi", "rec0", "12 00 00 00 60 00", "--read", "96", "--json"});
    ASSERT_EQ(inquiry.exitCode, 0) << inquiry.out << inquiry.err;
    const auto answer = nlohmann::json::parse(inquiry.out);
    EXPECT_EQ(answer.at("data_length"), 36);
    EXPECT_EQ(answer.at("data").get<std::string>().size(), 2u * 36);
}

TEST_F(TransferLengthCliTest, VerifyFailsOnAShortRead) {
    std::vector<uint8_t> image(32 * 2048);
    // The term i * 3 repeats every 256 bytes, so without the block number all 32 blocks would be
    // alike.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 3 + i / 2048);
    const fs::path source = dir_ / "vol" / "a.iso";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const Outcome recorded = embedded({"record", "rec0", source.string(), "--buffers", "16"});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;

    const Outcome verified = embedded({"verify", "rec0", source.string()});
    EXPECT_EQ(verified.exitCode, 1) << verified.out;
    // The verify's first read asks for the whole image, 32 * 2048 = 65536 bytes, and the fault
    // lets 4096 through.
    EXPECT_NE(verified.err.find("READ(10) at LBA 0 returned 4096 of 65536 bytes"),
              std::string::npos)
        << verified.out << verified.err;
}

} // namespace
} // namespace kilnar_test
