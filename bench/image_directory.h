// A patterned image (blocks of 2048 bytes that differ from block to block) in a directory of
// its own under KILNAR_BENCH_DIR or the temporary directory, on the disk before the run and
// removed at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kilnar_bench {

class ImageDirectory {
public:
    static constexpr uint32_t kBlockSize = 2048;

    ImageDirectory(const std::string& purpose, uint32_t blocks) {
        const char* base = std::getenv("KILNAR_BENCH_DIR");
        dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
               ("kilnar-" + purpose + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::vector<char> block(kBlockSize);
        {
            std::ofstream out(image(), std::ios::binary);
            for (uint32_t b = 0; b < blocks; b++) {
                for (uint32_t i = 0; i < kBlockSize; i++)
                    block[i] = char(b * 7 + i);
                out.write(block.data(), std::streamsize(block.size()));
            }
        }
        // On the disk before the run: an unbuffered read of a dirty page waits for its
        // write-back, which an image that has been lying there does not.
        const int fd = ::open(image().c_str(), O_RDONLY);
        if (fd < 0 || ::fsync(fd) != 0)
            throw std::runtime_error("cannot write the image");
        ::close(fd);
    }
    ~ImageDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ImageDirectory(const ImageDirectory&) = delete;
    ImageDirectory& operator=(const ImageDirectory&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path image() const { return dir_ / "image.iso"; }

private:
    std::filesystem::path dir_;
};

} // namespace kilnar_bench
