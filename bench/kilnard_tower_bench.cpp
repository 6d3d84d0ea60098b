// A tower the way users run it: one kilnard process whose configuration holds only its root,
// its socket, one volume and N emulated DVD+R recorders (16x, no underrun protection, each
// disc in a store), every other setting kilnard's own default; N `kilnar record` processes
// started at once on one image of that volume (or one `kilnar tower` for them all); and a
// child process that keeps one core busy. The in-process tower_bench drives the same through
// the driver alone, for profiling.
//
// Per run it prints each recorder's outcome (the job's status and sense, the underruns the
// host's disc state counts, the lowest fill a WRITE found in the drive's buffer while it
// burnt), then one line: discs lost, underruns, the lowest fill of any recorder, and kilnard's
// processor time per GB recorded (every thread of the process, from the moment the commands
// start until the last has ended). After the last run, the totals.
//
//   kilnard_tower_bench [--recorders N] [--image-mib M] [--speed X] [--runs R] [--buffers B]
//                       [--protection] [--no-load] [--tower] [--against-dd] [--no-store]
//                       [--host-setting LINE]...
// --no-store keeps each disc in memory instead of a store file; --speed 0 records at the
// drive's unlimited speed; --against-dd copies the image with
// `dd bs=32k conv=fsync` beside it after each run (as durable as the recording, whose close
// syncs its store) and prints how fast the recording went against it; --host-setting adds a
// line to the [host] table ("real_time_priorities = false", "time_scale = 0.01").
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "build_locations.h"
#include "busy_core.h"
#include "child_process.h"
#include "image_directory.h"
#include "machine_figures.h"

namespace kilnar_bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kDvdSpeed1x = 1'385'000; // bytes per second

struct Options {
    int recorders = 16;
    uint32_t imageMiB = 48;
    uint32_t speedX = 16;
    int runs = 1;
    int buffers = 60;
    bool protection = false;
    bool load = true;
    bool tower = false; // one `kilnar tower` instead of a `kilnar record` per recorder
    bool againstDd = false;
    bool store = true; // each disc in a store file of the root, as a host keeps it
    std::vector<std::string> hostSettings;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    CLI::App app{"kilnard_tower_bench: a tower of recorders through kilnard and kilnar record"};
    app.add_option("--recorders", o.recorders)->check(CLI::PositiveNumber);
    app.add_option("--image-mib", o.imageMiB)->check(CLI::PositiveNumber);
    app.add_option("--speed", o.speedX, "the drives' speed in DVD 1x, 0: unlimited");
    app.add_option("--runs", o.runs)->check(CLI::PositiveNumber);
    app.add_option("--buffers", o.buffers)->check(CLI::Range(2, 1 << 16));
    app.add_flag("--protection", o.protection);
    app.add_flag("!--no-load", o.load);
    app.add_flag("--tower", o.tower);
    app.add_flag("--against-dd", o.againstDd);
    app.add_flag("!--no-store", o.store);
    app.add_option("--host-setting", o.hostSettings, "a line for the [host] table");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::exit(app.exit(error));
    }
    return o;
}

std::string RecorderName(int i) {
    return "rec" + std::to_string(i);
}

fs::path WriteConfig(const Options& o, const fs::path& dir, const fs::path& volume) {
    const fs::path file = dir / "kilnard.toml";
    std::ofstream out(file);
    out << "[host]\nroot = \"" << (dir / "root").string() << "\"\nsocket = \""
        << (dir / "kilnard.sock").string() << "\"\n";
    for (const auto& line : o.hostSettings)
        out << line << "\n";
    out << "[[volume]]\nletter = \"D\"\npath = \"" << volume.string() << "\"\n";
    for (int i = 0; i < o.recorders; i++) {
        out << "[[device]]\nname = \"" << RecorderName(i)
            << "\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\nspeed = \""
            << (o.speedX == 0 ? "unlimited" : std::to_string(o.speedX) + "x")
            << "\"\nunderrun_protection = " << (o.protection ? "true" : "false") << "\n";
        if (o.store)
            out << "store = \"discs/" << RecorderName(i) << ".disc\"\n";
    }
    return file;
}

struct RecorderOutcome {
    bool ok = false;
    std::string status = "?";           // the job's recordingStatus
    std::string sense;                  // KK/AA/QQ of a failed job
    std::optional<uint64_t> underruns;  // the host's count for the disc's last recording
    std::optional<uint64_t> lowestFill; // bytes, while the drive burnt
};

json ParseJson(const std::string& text) {
    // A command's JSON is its last object; anything before it is progress or admission.
    const size_t start = text.find('{');
    return start == std::string::npos ? json() : json::parse(text.substr(start), nullptr, false);
}

std::string SenseText(const json& status) {
    const json& sense = status.is_object() ? status.value("sense", json()) : json();
    if (!sense.is_object())
        return "";
    char text[16];
    std::snprintf(text, sizeof text, "%02X/%02X/%02X", sense.value("key", 0u),
                  sense.value("asc", 0u), sense.value("ascq", 0u));
    return text;
}

// "KiB (ms at the drive's speed)", or "-" when the host did not say.
std::string FillText(std::optional<uint64_t> bytes, double speed) {
    if (!bytes)
        return "-";
    if (speed == 0)
        return std::to_string(*bytes / 1024) + " KiB";
    char text[48];
    std::snprintf(text, sizeof text, "%llu KiB (%.1f ms)", (unsigned long long)(*bytes / 1024),
                  double(*bytes) * 1000 / speed);
    return text;
}

class Kilnar {
public:
    Kilnar(fs::path dir, std::string socket) : dir_(std::move(dir)), socket_(std::move(socket)) {}

    kilnar_test::Outcome run(std::vector<std::string> args, const std::string& label) const {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        const fs::path where = dir_ / label;
        fs::create_directories(where);
        return kilnar_test::RunToEnd(args, where);
    }

private:
    fs::path dir_;
    std::string socket_;
};

// Every recorder's job: one `kilnar record` each, all started at once, or one `kilnar tower`.
std::vector<RecorderOutcome> RecordAll(const Options& o, const Kilnar& kilnar,
                                       const fs::path& image) {
    std::vector<RecorderOutcome> outcomes(size_t(o.recorders));
    const std::string buffers = std::to_string(o.buffers);
    if (o.tower) {
        std::vector<std::string> args = {"tower", image.string(), "--json", "--buffers", buffers};
        for (int i = 0; i < o.recorders; i++)
            args.push_back(RecorderName(i));
        const json result = ParseJson(kilnar.run(args, "tower").out);
        for (const json& job : result.value("jobs", json::array())) {
            const std::string name = job.value("recorder", "");
            for (int i = 0; i < o.recorders; i++)
                if (name == RecorderName(i)) {
                    outcomes[size_t(i)].ok = job.value("ok", false);
                    outcomes[size_t(i)].status = job.value("recordingStatus", "?");
                    outcomes[size_t(i)].sense = job.value("why", "");
                }
        }
        return outcomes;
    }
    std::vector<std::thread> commands;
    for (int i = 0; i < o.recorders; i++)
        commands.emplace_back([&, i] {
            const json result = ParseJson(kilnar
                                              .run({"record", RecorderName(i), image.string(),
                                                    "--json", "--buffers", buffers},
                                                   RecorderName(i))
                                              .out);
            RecorderOutcome& outcome = outcomes[size_t(i)];
            if (!result.is_object())
                return;
            outcome.ok = result.value("ok", false);
            outcome.status = result.value("recordingStatus", "?");
            if (!outcome.ok)
                outcome.sense = SenseText(result.value("status", json()));
        });
    for (auto& command : commands)
        command.join();
    return outcomes;
}

void ReadDiscStates(const Options& o, const Kilnar& kilnar,
                    std::vector<RecorderOutcome>& outcomes) {
    for (int i = 0; i < o.recorders; i++) {
        const json state = ParseJson(
            kilnar.run({"disc", RecorderName(i), "info", "--json"}, RecorderName(i) + "-info").out);
        if (!state.is_object())
            continue;
        RecorderOutcome& outcome = outcomes[size_t(i)];
        if (state.contains("recordingUnderruns"))
            outcome.underruns = state.value("recordingUnderruns", uint64_t(0));
        if (state.contains("recordingLowestFill") && state["recordingLowestFill"].is_number())
            outcome.lowestFill = state.value("recordingLowestFill", uint64_t(0));
    }
}

struct RunFigures {
    int lost = 0;
    uint64_t underruns = 0;
    std::optional<uint64_t> lowestFill;
    double cpuPerGb = 0;
    double ddRatio = 0; // dd's time over the recording's
};

// How long `dd bs=32k conv=fsync` takes to copy the image into `dir`, durably.
double DdSeconds(const fs::path& image, const fs::path& dir) {
    const auto start = std::chrono::steady_clock::now();
    const kilnar_test::Outcome dd =
        kilnar_test::RunToEnd({"/bin/dd", "if=" + image.string(), "of=" + (dir / "dd.out").string(),
                               "bs=32k", "conv=fsync"},
                              dir);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (dd.exitCode != 0)
        throw std::runtime_error("dd failed: " + dd.err);
    fs::remove(dir / "dd.out");
    return seconds;
}

RunFigures Run(const Options& o, const ImageDirectory& files, int run) {
    const fs::path dir = files.dir() / ("run" + std::to_string(run));
    fs::create_directories(dir);
    const fs::path config = WriteConfig(o, dir, files.dir());
    const fs::path errors = dir / "kilnard.err";
    auto daemon = kilnar_test::StartKilnard(kilnar_build::kHost, config, errors);
    if (!daemon)
        throw std::runtime_error("kilnard did not start: " + kilnar_test::ReadFile(errors));
    if (const std::string said = kilnar_test::ReadFile(errors); run == 0 && !said.empty())
        std::printf("kilnard said at its start:\n%s", said.c_str());
    const Kilnar kilnar(dir, (dir / "kilnard.sock").string());

    std::unique_ptr<BusyCore> busy;
    if (o.load)
        busy = std::make_unique<BusyCore>();
    const double cpuBefore = ProcessCpuSeconds(daemon->pid()).value_or(0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<RecorderOutcome> outcomes = RecordAll(o, kilnar, files.image());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessCpuSeconds(daemon->pid()).value_or(0) - cpuBefore;
    busy.reset();
    ReadDiscStates(o, kilnar, outcomes);

    RunFigures figures;
    std::printf("run %d: %d recorders, %u MiB each at %s, underrun protection %s, %s\n", run + 1,
                o.recorders, o.imageMiB,
                o.speedX == 0 ? "unlimited speed" : (std::to_string(o.speedX) + "x").c_str(),
                o.protection ? "on" : "off", o.tower ? "one kilnar tower" : "a kilnar record each");
    std::printf("  rec    job                  sense     underruns  lowest fill\n");
    const double speed = kDvdSpeed1x * o.speedX;
    for (int i = 0; i < o.recorders; i++) {
        const RecorderOutcome& r = outcomes[size_t(i)];
        figures.lost += r.ok ? 0 : 1;
        figures.underruns += r.underruns.value_or(0);
        if (r.lowestFill)
            figures.lowestFill = std::min(figures.lowestFill.value_or(UINT64_MAX), *r.lowestFill);
        std::printf("  %-5s  %-19s  %-8s  %9s  %s\n", RecorderName(i).c_str(),
                    r.ok ? "complete" : r.status.c_str(), r.sense.empty() ? "-" : r.sense.c_str(),
                    r.underruns ? std::to_string(*r.underruns).c_str() : "?",
                    FillText(r.lowestFill, speed).c_str());
    }
    const double bytes = double(o.imageMiB) * double(1u << 20) * o.recorders;
    figures.cpuPerGb = cpu / (bytes / 1e9);
    std::printf("  lost %d of %d, underruns %llu, lowest drive-buffer fill %s; %.0f MB/s in all, "
                "%.2f s; kilnard CPU %.2f s per GB; %s\n",
                figures.lost, o.recorders, (unsigned long long)figures.underruns,
                FillText(figures.lowestFill, speed).c_str(), bytes / 1e6 / seconds, seconds,
                figures.cpuPerGb, LoadAverage().c_str());
    if (o.againstDd) {
        figures.ddRatio = DdSeconds(files.image(), dir) / seconds;
        std::printf("  against dd bs=32k conv=fsync of the image: %.2f x its rate\n",
                    figures.ddRatio);
    }

    daemon->signal(SIGTERM);
    if (const int status = daemon->wait(); status != 0)
        std::printf("  kilnard stopped with status %d: %s", status,
                    kilnar_test::ReadFile(errors).c_str());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return figures;
}

} // namespace
} // namespace kilnar_bench

int main(int argc, char** argv) {
    using namespace kilnar_bench;
    try {
        const Options o = ParseOptions(argc, argv);
        std::setvbuf(stdout, nullptr, _IOLBF, 0); // each run's lines as they come
        const ImageDirectory files("kilnard-tower-bench",
                                   o.imageMiB * (1u << 20) / ImageDirectory::kBlockSize);
        std::printf("%s before the runs; background load: %s\n", LoadAverage().c_str(),
                    o.load ? "one busy core" : "none");
        int lost = 0, runsWithLoss = 0;
        uint64_t underruns = 0;
        std::vector<double> cpu, dd;
        for (int run = 0; run < o.runs; run++) {
            const RunFigures figures = Run(o, files, run);
            lost += figures.lost;
            runsWithLoss += figures.lost > 0 ? 1 : 0;
            underruns += figures.underruns;
            cpu.push_back(figures.cpuPerGb);
            dd.push_back(figures.ddRatio);
        }
        std::sort(cpu.begin(), cpu.end());
        std::printf("runs %d: discs lost %d (in %d runs), underruns %llu; kilnard CPU per GB "
                    "%.2f-%.2f s, median %.2f\n",
                    o.runs, lost, runsWithLoss, (unsigned long long)underruns, cpu.front(),
                    cpu.back(), cpu[cpu.size() / 2]);
        if (o.againstDd) {
            std::sort(dd.begin(), dd.end());
            std::printf("against dd: %.2f-%.2f x, median %.2f\n", dd.front(), dd.back(),
                        dd[dd.size() / 2]);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kilnard_tower_bench: %s\n", e.what());
        return 2;
    }
}
