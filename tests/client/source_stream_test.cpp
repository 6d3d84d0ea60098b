// A stream's spool on its own: the sizes --size takes, and a copy whose name another user made
// lead to a file of theirs before the driver opened it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "source_plan.h"
#include "source_stream.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

TEST(SourceStreamTest, SizesAreBytesOrUnitsOfThem) {
    const struct {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"4096", 4096},
        {"2s", 4096},
        {"1K", 1024},
        {"3m", 3u << 20},
        {"1G", 1ull << 30},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"12x", std::nullopt},
        {"-1", std::nullopt},
        {"1.5M", std::nullopt},
        {"99999999999999999999G", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kilnar_cli::ParseSize(c.text), c.bytes) << c.text;
}

TEST(SourceStreamTest, ASpoolReplacedUnderItsNameIsNoLongerOurs) {
    std::string pattern = (fs::temp_directory_path() / "kilnar-stream-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "source.bin", std::ios::binary) << std::string(4096, 's');
    {
        kilnar_cli::SpooledStream spool((dir / "source.bin").string(), dir, 4096);
        EXPECT_EQ(fs::file_size(spool.path()), 4096u) << "sized before it is filled";
        spool.fill({});
        EXPECT_TRUE(spool.stillOurs());
        std::ofstream(dir / "theirs.iso", std::ios::binary) << std::string(4096, 't');
        fs::rename(dir / "theirs.iso", spool.path());
        EXPECT_FALSE(spool.stillOurs());
    }
    // The spool goes with its owner, whatever its name leads to by then.
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        left += entry.path().filename().string().starts_with(".kilnar-spooled-") ? 1 : 0;
    EXPECT_EQ(left, 0u);
    fs::remove_all(dir);
}

} // namespace
} // namespace kilnar_test
