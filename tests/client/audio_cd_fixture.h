// kilnard as a process with one emulated CD recorder (cd0, a blank CD-R) and a volume S, and
// the CLI against it: one host for the whole test, as on a machine, so that what one command
// leaves in the drive meets the next. For the tests of audio CDs and CUE sheets, and the helpers
// they share: files made byte by byte, raw sectors, tones as CD audio, and the tools of the
// distribution.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace kilnar_test {

class AudioCdFixture : public CliFixture {
public:
    void SetUp() override {
        CliFixture::SetUp();
        std::filesystem::create_directories(volume());
        socket_ = (dir_ / "kilnard.sock").string();
        std::ofstream(dir_ / "cd.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\ntime_scale = 0.001\n"
            << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n"
            << "[[device]]\nname = \"cd0\"\nkind = \"emulated-recorder\"\nmedium = \"cd-r\"\n"
            << "store = \"discs/cd0.disc\"\n";
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "cd.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }

    void TearDown() override {
        if (daemon_) {
            // Whatever the test did, the host stops cleanly and its verifier finds nothing.
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
            daemon_.reset();
        }
        CliFixture::TearDown();
    }

    std::filesystem::path volume() const { return dir_ / "vol"; }

    // The CLI against the host.
    Outcome onCd(std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", socket_});
        return run(std::move(args));
    }

    void blankDisc() {
        const Outcome r = onCd({"disc", "cd0", "blank"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    static std::filesystem::path Write(const std::filesystem::path& path,
                                       const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    static std::vector<uint8_t> Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Blocks whose bytes say which block they are, so a misplaced block shows.
    static std::vector<uint8_t> Pattern(size_t blocks, size_t blockSize, uint8_t seed) {
        std::vector<uint8_t> bytes(blocks * blockSize);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i / blockSize * 13 + i * 5 + seed);
        return bytes;
    }

    // `frames` stereo frames of 16-bit little-endian PCM: a tone of `hertz` on the left, a
    // third above on the right, as CD audio lies in a BIN file.
    static std::vector<uint8_t> Tone(size_t frames, double hertz) {
        std::vector<uint8_t> pcm(frames * 4);
        for (size_t i = 0; i < frames; ++i) {
            const double t = double(i) / 44100.0;
            const auto left = int16_t(std::lround(12000 * std::sin(2 * M_PI * hertz * t)));
            const auto right = int16_t(std::lround(9000 * std::sin(2 * M_PI * hertz * 1.25 * t)));
            pcm[i * 4] = uint8_t(left);
            pcm[i * 4 + 1] = uint8_t(uint16_t(left) >> 8);
            pcm[i * 4 + 2] = uint8_t(right);
            pcm[i * 4 + 3] = uint8_t(uint16_t(right) >> 8);
        }
        return pcm;
    }

    // Raw mode-1 sectors for LBA `firstLba` on: sync, header (BCD MSF, mode 1), the user data
    // of `user` (2048 bytes a block); the rest zero.
    static std::vector<uint8_t> RawModeOne(const std::vector<uint8_t>& user, int firstLba) {
        const size_t blocks = user.size() / 2048;
        std::vector<uint8_t> raw(blocks * 2352, 0);
        const auto bcd = [](int v) { return uint8_t(v / 10 << 4 | v % 10); };
        for (size_t i = 0; i < blocks; ++i) {
            uint8_t* sector = &raw[i * 2352];
            std::fill(sector + 1, sector + 11, 0xFF);
            const int frames = firstLba + int(i) + 150;
            sector[12] = bcd(frames / 4500);
            sector[13] = bcd(frames / 75 % 60);
            sector[14] = bcd(frames % 75);
            sector[15] = 1;
            std::copy_n(user.begin() + long(i * 2048), 2048, sector + 16);
        }
        return raw;
    }

    // True when the distribution's tool is on this machine (./run installs them).
    static bool Have(const char* tool) {
        return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
    }

    // A shell command in the test's folder; its exit code.
    int Shell(const std::string& command) {
        const int status = std::system(("cd '" + dir_.string() + "' && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace kilnar_test
