// Driver images: loading with fresh globals, a failing DriverEntry, message texts that outlive
// the image, and the pool check at unload. The image is tests/platform/nt/images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "build_locations.h"
#include "nt/ntddk.h"
#include "system_fixture.h"

namespace kilnar_test {
namespace {

constexpr ULONG kQueryLoads =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWriteEvent =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kStartThread =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

class DriverImageTest : public SystemFixture {
protected:
    void SetUp() override {
        // The environment wins over the image the build made.
        const char* path = std::getenv("KILNAR_TEST_DRIVER_IMAGE");
        path_ = path ? path : kilnar_build::kTestDriverImage;
        SystemFixture::SetUp();
    }
    ULONG queryLoads(const std::string& device) {
        std::unique_ptr<nt::DeviceHandle> handle;
        EXPECT_EQ(nt::DeviceHandle::open(device, handle), STATUS_SUCCESS);
        if (!handle)
            return 0;
        ULONG loads = 0;
        auto result = handle->control(kQueryLoads, nullptr, 0, &loads, sizeof(loads));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return loads;
    }
    std::string path_;
};

TEST_F(DriverImageTest, EachLoadStartsWithFreshGlobals) {
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<nt::DriverImage> image;
        ASSERT_EQ(nt::DriverImage::load(path_, "ImageA", image), STATUS_SUCCESS);
        EXPECT_EQ(nt::ToUtf8(image->driverObject()->DriverName), "\\Driver\\ImageA");
        EXPECT_NE(image->messageTable(), nullptr);
        EXPECT_NE(image->symbol("DriverEntry"), nullptr);
        EXPECT_FALSE(image->driverObject()->DeviceObject->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_EQ(queryLoads("\\Device\\ImageA"), 1u) << "round " << round;
        // A second image of the same file, loaded alongside, has globals of its own.
        std::unique_ptr<nt::DriverImage> second;
        ASSERT_EQ(nt::DriverImage::load(path_, "ImageB", second), STATUS_SUCCESS);
        EXPECT_EQ(queryLoads("\\Device\\ImageB"), 1u);
        second->unload();
        image->unload();
        EXPECT_EQ(sys().findDevice("\\Device\\ImageA"), nullptr);
    }
}

TEST_F(DriverImageTest, FailedDriverEntryUnloadsTheImage) {
    std::unique_ptr<nt::DriverImage> image;
    EXPECT_EQ(nt::DriverImage::load(path_, "ImageFail", image), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(nt::DriverImage::load("/nonexistent/image.so", "Nothing", image),
              STATUS_DRIVER_UNABLE_TO_LOAD);
    // The name is free again.
    ASSERT_EQ(nt::DriverImage::load(path_, "ImageFail2", image), STATUS_SUCCESS);
    image->unload();
}

TEST_F(DriverImageTest, MessageTextsOutliveTheImage) {
    std::unique_ptr<nt::DriverImage> image;
    ASSERT_EQ(nt::DriverImage::load(path_, "Logger", image), STATUS_SUCCESS);
    {
        std::unique_ptr<nt::DeviceHandle> handle;
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\Logger", handle), STATUS_SUCCESS);
        EXPECT_EQ(handle->control(kWriteEvent, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
    image->unload();
    auto records = sys().eventLog().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, "Logger");
    EXPECT_EQ(records[0].dumpData(), std::vector<ULONG>{0x1234});
    EXPECT_EQ(sys().eventLog().messageText(records[0]),
              "Test image event on \\Device\\Logger: disc");
}

// The unload checks report and go on: the reports are collected.
class DriverImageUnloadTest : public DriverImageTest {
protected:
    void SetUp() override {
        DriverImageTest::SetUp();
        if (!system_)
            return;
        system_.reset();
        nt::SystemOptions options;
        options.timeScale = kTestTimeScale;
        options.onViolation = [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            reports_ += message + "\n";
        };
        system_ = std::make_unique<nt::System>(options);
    }
    std::string reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::mutex mutex_;
    std::string reports_;
};

// A block the test itself holds is not the unloading driver's leak.
TEST_F(DriverImageUnloadTest, OnlyTheUnloadingDriversOwnBlocksAreItsLeaks) {
    PVOID mine = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Mine"));
    std::unique_ptr<nt::DriverImage> clean;
    ASSERT_EQ(nt::DriverImage::load(path_, "ImageClean", clean), STATUS_SUCCESS);
    clean->unload();
    EXPECT_EQ(reports(), "");
    std::unique_ptr<nt::DriverImage> leaky;
    ASSERT_EQ(nt::DriverImage::load(path_, "ImageLeak", leaky), STATUS_SUCCESS);
    leaky->unload();
    EXPECT_EQ(reports(), "pool leaked at driver unload: TdLk 1 blocks 32 bytes, allocated by "
                         "\\Driver\\ImageLeak\n");
    ExFreePool(mine);
    // The leaked block goes with the system; the test has seen its report.
    system_.reset();
}

// Unloading an image while a system thread still runs its code would pull the code from under
// the thread: the image stays loaded and the thread is named.
TEST_F(DriverImageUnloadTest, AThreadStillInTheImageKeepsItLoadedAndIsReported) {
    std::unique_ptr<nt::DriverImage> image;
    ASSERT_EQ(nt::DriverImage::load(path_, "ImageThread", image), STATUS_SUCCESS);
    auto stop = reinterpret_cast<void (*)()>(image->symbol("TestDriverStopThread"));
    ASSERT_NE(stop, nullptr);
    {
        std::unique_ptr<nt::DeviceHandle> handle;
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\ImageThread", handle), STATUS_SUCCESS);
        ASSERT_EQ(handle->control(kStartThread, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
    image->unload();
    EXPECT_NE(reports().find("\\Driver\\ImageThread unloaded while a system thread still runs "
                             "its code (the image stays loaded)"),
              std::string::npos)
        << reports();
    stop(); // still there to call: the image stayed
    EXPECT_TRUE(sys().joinSystemThreads(std::chrono::seconds(10)));
}

// What the driver's own code took and did not give back is reported at its unload, by the
// driver, before the final clean-up check would find it unnamed.
TEST_F(DriverImageUnloadTest, RequestsFilesAndThreadReferencesTheDriverKeepsAreReported) {
    const auto volume =
        std::filesystem::temp_directory_path() / ("kilnar-unload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(volume);
    std::ofstream(volume / "kept.bin") << "kept";
    ASSERT_TRUE(sys().setVolume('S', volume));
    std::unique_ptr<nt::DriverImage> image;
    ASSERT_EQ(nt::DriverImage::load(path_, "ImageKeeps", image), STATUS_SUCCESS);
    ASSERT_TRUE(sys().joinSystemThreads(std::chrono::seconds(10))); // its thread has ended
    image->unload();
    const std::string seen = reports();
    for (const char* expected :
         {"\\Driver\\ImageKeeps unloaded with a request packet it allocated still alive: "
          "request packet 0x",
          "\\Driver\\ImageKeeps unloaded with a file it opened still open: \\??\\S:\\kept.bin",
          "\\Driver\\ImageKeeps unloaded holding a reference to a thread object: "})
        EXPECT_NE(seen.find(expected), std::string::npos) << expected << "\n" << seen;
    // What it kept goes with the system; the test has seen the reports.
    system_.reset();
    std::filesystem::remove_all(volume);
}

using DriverImageDeathTest = DriverImageTest;

TEST_F(DriverImageDeathTest, PoolLeakedByTheDriverStopsTheSystemAtUnload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::unique_ptr<nt::DriverImage> image;
            if (nt::DriverImage::load(path_, "ImageLeak", image) == STATUS_SUCCESS)
                image->unload();
        },
        "VERIFIER: pool leaked at driver unload: TdLk 1 blocks 32 bytes");
}

} // namespace
} // namespace kilnar_test
