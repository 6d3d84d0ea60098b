// `kilnar tower IMAGE RECORDER... | --all`: one image onto several recorders at once, a job
// each on a thread of its own, optionally verified, with a live view of them all. Before any
// job starts, the admission check weighs the recorders' speeds against the source.
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "admission_check.h"
#include "commands.h"
#include "error_texts.h"
#include "names.h"
#include "tower_job.h"
#include "tower_view.h"

namespace kilnar_cli {
namespace {

// How long Tower's watch loop rests between two pictures; a stop or the last job's end is noticed
// up to about this much late.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

// One recorder as the job will open and show it. A name that matches no listed device keeps an
// empty target and a time scale of 1.0.
struct Recorder {
    std::string name;   // as the command line or the device list names it
    std::string target; // the configured device's name, or ""
    double timeScale = 1.0;
};

// Turns the arguments into recorders, in the device list's order for --all and otherwise in the
// command line's. A name the host does not list is kept rather than dropped, so that opening it
// fails later and its row can say why.
std::vector<Recorder> Resolve(kilnar::Client& client, const TowerArgs& args) {
    const auto devices = client.devices();
    std::vector<Recorder> recorders;
    if (args.all) {
        for (const auto& device : devices)
            if (device.kind == "recorder" && device.state == "started")
                recorders.push_back({device.target.empty() ? device.name : device.target,
                                     device.target, device.timeScale});
        return recorders;
    }
    for (const auto& name : args.recorders) {
        Recorder recorder{name, "", 1.0};
        for (const auto& device : devices) {
            // A name may be the target, the full device name, the link, the number in decimal or
            // the last part of the device name. The backslash put before it demands a whole part:
            // CdRom0 matches a name ending in \CdRom0, while Rom0 does not.
            const bool named = device.target == name || device.name == name ||
                               device.link == name ||
                               (device.number && std::to_string(*device.number) == name) ||
                               (!device.name.empty() && device.name.ends_with("\\" + name));
            if (named) {
                recorder.target = device.target;
                recorder.timeScale = device.timeScale;
            }
        }
        recorders.push_back(recorder);
    }
    return recorders;
}

// Each row is a copy taken under its own job's lock, so a row is consistent in itself, but two
// rows may come from slightly different moments.
std::vector<TowerRow> Rows(const std::vector<std::unique_ptr<TowerJob>>& jobs) {
    std::vector<TowerRow> rows;
    for (const auto& job : jobs)
        rows.push_back(job->row());
    return rows;
}

// Builds what --json prints. Fields with nothing to say are left out instead of being written
// empty: a job without "verified" had no verify result, which is not the same as false.
nlohmann::json ResultsJson(const std::vector<std::unique_ptr<TowerJob>>& jobs,
                           const Admission& admission, bool allOk) {
    auto list = nlohmann::json::array();
    for (const auto& job : jobs) {
        const TowerRow row = job->row();
        const TowerJobResult result = job->result();
        nlohmann::json entry = {{"recorder", row.name},
                                {"ok", row.ok},
                                {"state", row.state},
                                {"recordingStatus", result.recordingStatus},
                                {"blocksWritten", result.blocksWritten},
                                {"totalBlocks", result.totalBlocks},
                                {"closed", result.closed}};
        if (result.verified)
            entry["verified"] = *result.verified;
        if (!result.burnRecord.empty())
            entry["burnRecord"] = result.burnRecord;
        if (!result.burnVerify.empty())
            entry["burnVerify"] = result.burnVerify;
        if (!row.why.empty())
            entry["why"] = row.why;
        // Speeds use 0 for unknown, which becomes JSON null here: 0 gives null, 11080 gives 11080.
        const auto known = [](uint32_t kilobytes) {
            return kilobytes != 0 ? nlohmann::json(kilobytes) : nlohmann::json();
        };
        entry["writeSpeed"] = {{"asked", known(row.speedAsked)},
                               {"set", known(row.speedSet)},
                               {"drive", known(row.driveSpeed.value_or(0))}};
        if (!result.speedAdjusted.empty())
            entry["writeSpeed"]["adjusted"] = result.speedAdjusted;
        list.push_back(std::move(entry));
    }
    nlohmann::json out = {{"jobs", list}, {"ok", allOk}, {"forced", admission.forced}};
    // A check that failed has no verdict to show, so the key is then missing altogether.
    if (admission.failure.empty())
        out["admission"] = {{"fits", admission.verdict.fits},
                            {"demandBytesPerSecond", admission.verdict.demandBytesPerSecond},
                            {"text", admission.verdict.text}};
    return out;
}

// Works in stages: arguments, source plan, opening, disc checks, admission, and only then the
// threads. An early return therefore happens before any job has started. A PlanError on the way is
// left to TowerCommand.
int Tower(kilnar::Client& client, const TowerArgs& args, std::stop_token stop) {
    const auto speed = args.speed.empty() ? std::nullopt : ParseSpeed(args.speed);
    if (!args.speed.empty() && !speed) {
        std::cerr << "kilnar: --speed \"" << args.speed << "\" is no speed (8x, or kB/s)\n";
        return kExitUsage;
    }
    // True when both or neither were given: --all with one name compares true with true, no --all
    // and no names compares false with false. Exactly one of the two passes.
    if (args.all == !args.recorders.empty()) {
        std::cerr << "kilnar: name the recorders, or --all\n";
        return kExitUsage;
    }
    const SourcePlan plan = PlanSource(args.source, "");
    // Each TowerJob keeps a reference to these settings, not a copy. They must outlive the jobs,
    // hence their place above them, and the changes made further down still reach jobs already
    // built.
    TowerJobSettings settings;
    settings.objectName = ObjectNameFor(plan.file, client.volumes());
    settings.buffers = args.buffers;
    settings.speed = speed;
    settings.verify = args.verify;
    settings.job.unbuffered = args.unbuffered;
    settings.overburn = args.overburn;

    const auto recorders = Resolve(client, args);
    if (recorders.empty()) {
        std::cerr << "kilnar: the host has no started recorder\n";
        return kExitFailed;
    }
    // Held by pointer because a TowerJob contains a mutex and cannot be moved when the vector
    // grows.
    std::vector<std::unique_ptr<TowerJob>> jobs;
    for (const auto& recorder : recorders) {
        kilnar::Device device;
        const uint32_t opened = client.open(recorder.name, device);
        // Asked before the device is moved into the job, since afterwards this variable no longer
        // tells.
        const bool isOpen = device.isOpen();
        jobs.push_back(std::make_unique<TowerJob>(client, std::move(device), recorder.name,
                                                  recorder.target, recorder.timeScale, plan,
                                                  settings));
        // A recorder that did not open still gets a job, already ended, so its reason is reported
        // together with those of the others.
        if (!isOpen)
            jobs.back()->fail(OpenFailure(client, recorder.name, opened, "recorder").words);
    }

    // The image on a cache drive: read through the drive's lock, and measured there.
    kilnar::Device cacheDrive;
    double cacheDriveScale = 1.0;
    if (!args.cacheDrive.empty()) {
        const uint32_t opened = client.open(args.cacheDrive, cacheDrive);
        if (!cacheDrive.isOpen()) {
            Report(OpenFailure(client, args.cacheDrive, opened, "cache drive"), args.json);
            return kExitFailed;
        }
        for (const auto& device : client.devices())
            if (device.target == args.cacheDrive || device.name == args.cacheDrive)
                cacheDriveScale = device.timeScale;
        const char letter = VolumeLetterOf(settings.objectName);
        if (letter == 0) {
            std::cerr << "kilnar: " << plan.file.string() << " lies under no volume of the host\n";
            return kExitFailed;
        }
        // All of this comes before the first prepare, which plans with settings.job: the request
        // kind set below has to be in place by then.
        if (const std::string failure = RegisterCacheDrive(cacheDrive, letter); !failure.empty()) {
            std::cerr << "kilnar: " << failure << "\n";
            return kExitFailed;
        }
        // Of the job requests only the disc request reads through a cache drive's lock.
        settings.job.kind = RequestKind::Disc;
    }
    // Every disc is checked before any job starts: one recorder that cannot take the image
    // stops the tower while no disc is spent.
    std::vector<std::string> refused;
    std::vector<RecorderDemand> demands;
    for (auto& job : jobs) {
        // A job that failed to open is not prepared: that would ask a device that is not open and
        // replace the reason already in the row.
        if (job->row().ended || !job->prepare())
            refused.push_back(job->row().why);
        else
            demands.push_back(job->demand());
    }
    if (!refused.empty()) {
        for (const std::string& why : refused)
            std::cerr << "kilnar: " << why << "\n";
        std::cerr << "kilnar: no job started: " << refused.size() << " of " << jobs.size()
                  << " recorders cannot take " << plan.file.string() << "\n";
        if (args.json)
            std::cout << ResultsJson(jobs, Admission{}, false).dump(2) << "\n";
        return kExitFailed;
    }
    // Holds plain pointers to the plan and the cache drive, both locals that outlive the check.
    AdmissionSource source;
    source.plan = &plan;
    source.cacheDrive = cacheDrive.isOpen() ? &cacheDrive : nullptr;
    source.cacheDriveTimeScale = cacheDriveScale;
    // The check takes a single time scale for the recorders, the first one's. front() is valid
    // because an empty list has already returned.
    source.recorderTimeScale = recorders.front().timeScale;
    source.realTimeNote = RealTimeNoteOf(client.devices());
    const Admission admission = CheckAdmission(source, demands, args.force);
    ReportAdmission(admission, args.json);
    if (!admission.admitted)
        return kExitFailed;
    settings.admission = NoteOf(admission); // read by the jobs' threads, which start below

    // Ctrl-C aborts every job; each still waits for its job's final status.
    std::stop_source towerStop;
    // If the stop was requested earlier, the callback runs right here, and the jobs started next
    // find their token already stopped and end without touching their drives.
    std::stop_callback forward(stop, [&towerStop] { towerStop.request_stop(); });
    // Declared after the jobs, the settings and towerStop: on an exception too, the threads are
    // joined before anything they use is destroyed. From here on the jobs vector must not change,
    // as each thread refers to its element.
    std::vector<std::jthread> threads;
    for (auto& job : jobs)
        if (!job->row().ended)
            threads.emplace_back([&job, token = towerStop.get_token()] { job->run(token); });

    // With --json, standard output carries only the final document, so there is no view.
    const bool terminal = !args.json && isatty(STDOUT_FILENO) != 0;
    std::optional<TowerView> view;
    if (!args.json)
        view.emplace(std::cout, terminal);
    std::mutex mutex; // only for the wait between two pictures
    std::condition_variable_any tick;
    bool stopNoted = false;
    // Only ended rows leave this loop, a stop does not. It relies on every way out of
    // TowerJob::run setting the row's ended flag.
    for (;;) {
        const auto rows = Rows(jobs);
        const bool allEnded =
            std::all_of(rows.begin(), rows.end(), [](const TowerRow& r) { return r.ended; });
        if (allEnded)
            break;
        if (view)
            view->draw(rows);
        // Said once. On a terminal the rows themselves show the aborting state.
        if (stop.stop_requested() && !stopNoted) {
            stopNoted = true;
            if (!terminal)
                std::cerr << "kilnar: aborting every job; waiting for their final status\n";
        }
        // Nobody notifies tick and the condition is always false, so this is a plain pause that
        // early wake-ups cannot shorten.
        std::unique_lock lock(mutex);
        (void)tick.wait_for(lock, kRedrawInterval, [] { return false; });
    }
    // A row is marked ended from inside its thread, slightly before the thread returns; clearing
    // joins them, and the rows read next are final.
    threads.clear(); // each has ended its job
    const auto rows = Rows(jobs);
    const bool allOk =
        std::all_of(rows.begin(), rows.end(), [](const TowerRow& r) { return r.ok; });
    if (view)
        view->finish(rows);
    if (args.json)
        std::cout << ResultsJson(jobs, admission, allOk).dump(2) << "\n";
    // A stop that came too late to spoil any job still counts as success.
    if (!allOk && stop.stop_requested())
        return kExitInterrupted;
    return allOk ? kExitOk : kExitFailed;
}

} // namespace

// Only a PlanError from the preparation is turned into a report here; other exceptions go on to
// the caller. Errors inside the jobs do not arrive here, since prepare and run keep them in the
// rows.
int TowerCommand(kilnar::Client& client, const TowerArgs& args, std::stop_token stop) {
    try {
        return Tower(client, args, stop);
    } catch (const PlanError& error) {
        Report({error.what(), std::nullopt}, args.json);
        return kExitFailed;
    }
}

} // namespace kilnar_cli
