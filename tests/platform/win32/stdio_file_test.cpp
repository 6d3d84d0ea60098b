// Text files read line by line: line ends, a last line without one, and a read error part-way
// that gives up the lines read before it and the system's text for the error.
#include <gtest/gtest.h>

#include <cerrno>

#include "win32/stdio_file.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

using win32::StdioFile;

class StdioFileTest : public Win32EnvironmentFixture {
protected:
    std::vector<std::string> readAll(const std::filesystem::path& path) {
        std::unique_ptr<StdioFile> file;
        EXPECT_EQ(StdioFile::open(Win32Path(path).c_str(), file), ERROR_SUCCESS);
        std::vector<std::string> lines;
        std::string line;
        while (file && file->readString(line))
            lines.push_back(line);
        return lines;
    }
};

TEST_F(StdioFileTest, ReadsLinesWithoutTheirLineEnds) {
    createEnvironment();
    WriteFile(dir_ / "a.txt", "one\r\ntwo\n\n  three  \r\nlast");
    EXPECT_EQ(readAll(dir_ / "a.txt"),
              (std::vector<std::string>{"one", "two", "", "  three  ", "last"}));
    WriteFile(dir_ / "b.txt", "");
    EXPECT_TRUE(readAll(dir_ / "b.txt").empty());
    // Lines longer than a piece of the file come whole.
    const std::string longLine(StdioFile::kBufferSize * 2 + 17, 'x');
    WriteFile(dir_ / "c.txt", longLine + "\nend\n");
    EXPECT_EQ(readAll(dir_ / "c.txt"), (std::vector<std::string>{longLine, "end"}));
}

TEST_F(StdioFileTest, OpenFailuresAreTheSystemsErrors) {
    createEnvironment();
    std::unique_ptr<StdioFile> file;
    EXPECT_EQ(StdioFile::open(Win32Path(dir_ / "missing.inf").c_str(), file), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(StdioFile::open(Win32Path(dir_).c_str(), file), ERROR_ACCESS_DENIED);
    EXPECT_EQ(StdioFile::open(Win32Path(dir_ / "missing" / "x.inf").c_str(), file),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(file, nullptr);
}

TEST_F(StdioFileTest, AReadErrorPartWayRaisesAfterTheLinesBeforeIt) {
    const auto path = dir_ / "big.txt";
    std::string text = "first\n";
    while (text.size() < StdioFile::kBufferSize + 100)
        text += "filler line\n";
    text += "unreachable\n";
    WriteFile(path, text);
    // The disk fails every read past the first piece.
    createEnvironment([path](const std::filesystem::path& file, uint64_t offset, size_t) {
        return file == path && offset >= StdioFile::kBufferSize ? EIO : 0;
    });
    std::unique_ptr<StdioFile> file;
    ASSERT_EQ(StdioFile::open(Win32Path(path).c_str(), file), ERROR_SUCCESS);
    std::string line;
    ASSERT_TRUE(file->readString(line));
    EXPECT_EQ(line, "first");
    size_t lines = 1;
    try {
        while (file->readString(line)) {
            EXPECT_NE(line, "unreachable");
            ++lines;
        }
        FAIL() << "the read error was not raised";
    } catch (const win32::FileException& error) {
        EXPECT_EQ(error.osError(), ERROR_READ_FAULT);
        EXPECT_EQ(error.errorMessage(), "The system cannot read from the specified device.");
        EXPECT_EQ(error.errorMessage(10), "The system");
    }
    // "first\n" and then every whole "filler line\n" of the first piece.
    EXPECT_EQ(lines, 1 + (StdioFile::kBufferSize - 6) / 12);
}

} // namespace
} // namespace kilnar_test
