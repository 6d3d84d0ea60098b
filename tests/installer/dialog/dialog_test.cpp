// The installer's dialog on a real X display (Xvfb): it opens with OK disabled, runs the
// sequence on its timer, ends with OK enabled and the whole log shown, and leaves a
// screenshot in the test's output folder. Skipped where Xvfb is not installed.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "build_locations.h"
#include "dialog_layout.h"
#include "fltk_dialog.h"
#include "sequence_fixture.h"

extern char** environ;

// X11 and its font libraries keep caches for the life of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libX11\nleak:libfontconfig\nleak:libXft\nleak:libfltk\nleak:libxcb\n";
}

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// An X server of the test's own, found on the PATH.
class VirtualDisplay {
public:
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    static std::string FindServer() {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const auto candidate = fs::path(dirs.substr(start, end - start)) / "Xvfb";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
            start = end + 1;
        }
        return "";
    }
    // Starts the server and returns its display name (":N"), or "" when it did not start.
    std::string start(const std::string& server) {
        int ready[2];
        if (pipe(ready) != 0)
            return "";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {server,      "-displayfd", std::to_string(ready[1]),
                                         "-screen",   "0",          "640x480x24",
                                         "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        std::string number;
        char c;
        // The server writes its display number once it accepts clients; it closes the pipe
        // (end of file) if it fails.
        while (spawned == 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        return number.empty() ? "" : ":" + number;
    }

private:
    pid_t pid_ = -1;
};

// Writes the window's pixels as a PNG; returns the number of distinct colours seen.
size_t SaveScreenshot(Fl_Window& window, const fs::path& file) {
    window.make_current();
    const int width = window.w(), height = window.h();
    std::unique_ptr<uchar[]> pixels(fl_read_image(nullptr, 0, 0, width, height));
    if (!pixels)
        return 0;
    std::set<uint32_t> colours;
    for (int i = 0; i < width * height; ++i)
        colours.insert(pixels[i * 3] << 16 | pixels[i * 3 + 1] << 8 | pixels[i * 3 + 2]);

    fs::create_directories(file.parent_path());
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr)
        return 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, out);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y)
            png_write_row(png, pixels.get() + static_cast<size_t>(y) * width * 3);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return colours.size();
}

TEST_F(SequenceFixture, DialogRunsToItsEndWithOkEnabledOnAVirtualDisplay) {
    const std::string server = VirtualDisplay::FindServer();
    if (server.empty())
        GTEST_SKIP() << "Xvfb is not installed";
    VirtualDisplay display;
    const std::string name = display.start(server);
    ASSERT_FALSE(name.empty()) << "Xvfb did not start";
    setenv("DISPLAY", name.c_str(), 1);

    createEnvironment();
    WriteFile(programDir_ / "Kilnar.inf", "[Kilnar_Models]\r\n"
                                          "%A% = Kilnar_install, SCSI\\CdRomA\r\n"
                                          "%B% = Kilnar_install, SCSI\\CdRomB\r\n");
    installer_->answers["SCSI\\CdRomB"] = {ERROR_SUCCESS, false};

    Fl::scheme("base");
    installer::FltkDialog dialog(Win32Path(programDir_), nullptr);
    dialog.show();
    EXPECT_FALSE(dialog.okEnabled()) << "OK is disabled while the installation runs";
    const auto size = installer::ToPixels(installer::kDialogUnits);
    EXPECT_EQ(dialog.w(), size.width);
    EXPECT_EQ(dialog.h(), size.height);
    EXPECT_STREQ(dialog.label(), "Kilnar Driver Installer");

    // The sequence runs on the dialog's timer; each wait delivers what is due.
    for (int waits = 0; !dialog.finished() && dialog.shown() && waits < 10000; ++waits)
        Fl::wait(1.0);
    ASSERT_TRUE(dialog.finished());
    Fl::flush();
    EXPECT_TRUE(dialog.okEnabled());
    EXPECT_EQ(dialog.shownLog(), "Kilnar Driver Installation...\n\n"
                                 "Update for 'SCSI\\CdRomB' succeeded\n"
                                 "The Kilnar.sys driver has been successfully installed.\n");

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path shot = fs::path(kilnar_build::kTestOutputDir) / "installer_dialog" /
                          (std::string(test->name()) + ".png");
    EXPECT_GT(SaveScreenshot(dialog, shot), 3u) << "the window shows more than a blank";
    EXPECT_TRUE(fs::exists(shot));
    dialog.hide();
    Fl::flush();
}

} // namespace
} // namespace kilnar_test
