// The rig the generated scenarios run on, in the test's own process: the driver image on the
// platform, a bus with one emulated recorder per scenario (its medium, speed, drive buffer and
// underrun protection as the scenario says) and a cache drive whose record every recorder's
// reader locks. The scenarios of a round run at once, each in a thread of its own, as a
// recording application drives its recorder: it prepares the drive through the pass-through,
// sizes the pool, starts each job, polls it (and aborts it, or others use the recorder
// meanwhile), closes the disc and records the next job after it. The test's own hands change
// the fault script, swap media, pull recorders out, change sources under their readers and
// read the discs back, and the judges say what each job did wrong.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_hands.h"
#include "drive_preparation.h"
#include "driver_fixture.h"
#include "generated_scenario.h"
#include "job_judge.h"
#include "targets/emulated_disk.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test {

// Long enough waits that a loaded machine never runs into the writer's data wait or the
// reader's refill wait; short enough recovery polls and drive times.
inline constexpr double kModelTimeScale = 0.02;
// Drives a round in fixed stages: a new bus, recorders plugged in one by one, a thread per
// scenario, then the results gathered and the recorders removed. Within a scenario the jobs run in
// order and pass on a DiscSoFar, which says what the disc holds and whether the next job needs a
// new medium. Scenario threads share the bus and plug-and-play manager under pnpMutex_, and the
// table of watched sources under watchMutex_. A fault is a text, and an empty string means that a
// step went as it should.
inline constexpr char kSourceLetter = 'S';

// A test calls runRound with generated scenarios, possibly several times on one loaded driver. The
// recorders and the bus belong to a round; the driver, the source directory and the cache drive's
// record outlast it.
class DiscModelRig : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        // The process id and the test's name keep test processes running side by side out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("kilnar-model-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Object names under this letter resolve into the directory, so writing a file there puts
        // a source where the driver's reader finds it.
        ASSERT_TRUE(sys().setVolume(kSourceLetter, dir_));
        sys().setTimeScale(kModelTimeScale);
        // The status sourceRead returns is how a scenario makes a chosen read fail.
        sys().setFileReadHook([this](std::string_view name, uint64_t, ULONG) {
            return sourceRead(std::string(name));
        });
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The hook captures this rig, so it is taken off before the fixture it works with is torn
        // down.
        sys().setFileReadHook(nullptr);
        DriverFixture::TearDown();
        // With an error code the removal does not throw, so a file left behind cannot fail the
        // test here.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // How the jobs ended, counted.
    struct JobTally {
        uint64_t jobs = 0;
        uint64_t complete = 0;
        uint64_t failed = 0;    // as one of their enders allows
        uint64_t certain = 0;   // of them, jobs that could end only one way, and did
        uint64_t pulledOut = 0; // the recorder was pulled out
        uint64_t closed = 0;    // a close after the job
        uint64_t appended = 0;  // recorded after an earlier session of the disc
        // Adds up the scenarios' separate counts. A new counter has to be added here as well, or a
        // round's total leaves it out.
        JobTally& operator+=(const JobTally& o) {
            jobs += o.jobs;
            complete += o.complete;
            failed += o.failed;
            certain += o.certain;
            pulledOut += o.pulledOut;
            closed += o.closed;
            appended += o.appended;
            return *this;
        }
        std::string text() const {
            return std::to_string(jobs) + " jobs: " + std::to_string(complete) + " complete, " +
                   std::to_string(failed) + " failed as allowed (" + std::to_string(certain) +
                   " the one way they could), " + std::to_string(pulledOut) + " pulled out; " +
                   std::to_string(closed) + " closings, " + std::to_string(appended) +
                   " recorded after an earlier session";
        }
    };

    struct RoundReport {
        std::vector<std::string> faults; // each with the scenario that found it
        JobTally tally;
    };

    // Runs the scenarios at once, each on a recorder of its own; with `lockHolds` the test
    // takes the cache drive's lock now and then while they run.
    RoundReport runRound(std::vector<GeneratedScenario>& scenarios, bool lockHolds) {
        RoundReport report;
        // The old bus and its nodes go before any recorder is plugged in, since the slots point to
        // nodes of the current manager.
        freshBus();
        std::vector<std::unique_ptr<Slot>> slots;
        // Plugging is done one after another before any scenario thread starts, because it changes
        // the target count and cacheDriveCreated_ without a lock.
        for (size_t i = 0; i < scenarios.size(); i++) {
            slots.push_back(plugRecorder(int(i), scenarios[i].drive));
            if (!slots.back())
                return {{"the recorder of scenario " + std::to_string(scenarios[i].seed) +
                         " did not start"},
                        {}};
        }
        std::unique_ptr<Slot> holder;
        if (lockHolds) {
            // The lock holder is one more recorder, with the next free index and no jobs; it
            // exists to compete for the cache drive's lock.
            holder = plugRecorder(int(scenarios.size()), DriveSetup{});
            if (!holder)
                return {{"the lock holder did not start"}, {}};
        }

        std::atomic<bool> roundDone{false};
        std::thread locker;
        if (holder)
            locker = std::thread([&] { holdLockNowAndThen(*holder, roundDone); });
        // One element per scenario, sized before the threads start: each thread writes only its
        // own, so no lock is needed and nothing moves under it.
        std::vector<std::string> found(scenarios.size());
        std::vector<JobTally> ran(scenarios.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < scenarios.size(); i++)
            threads.emplace_back(
                [&, i] { found[i] = runScenario(*slots[i], scenarios[i], ran[i]); });
        for (auto& t : threads)
            t.join();
        // Set only after the scenarios have been joined, so the lock is contended for as long as a
        // job may run.
        roundDone = true;
        if (locker.joinable())
            locker.join();

        for (size_t i = 0; i < scenarios.size(); i++) {
            // The tally counts a faulty scenario too; its fault is reported with the scenario's
            // description so that it can be run again.
            report.tally += ran[i];
            if (!found[i].empty())
                report.faults.push_back(found[i] + "\n" + scenarios[i].describe());
        }
        // Puts the holder with the others so that the loop below removes it as well.
        if (holder)
            slots.push_back(std::move(holder));
        for (auto& slot : slots)
            if (std::string fault = removeInOrder(*slot); !fault.empty())
                report.faults.push_back(fault);
        return report;
    }

private:
    // One recorder as a scenario's threads see it. The node and the writer extension are not owned
    // and belong to a device that can go away; the emulated recorder is shared, so its disc can be
    // read after a pull-out. It lives behind a pointer because threads keep references to it and
    // an atomic cannot be moved.
    struct Slot {
        int index = 0;
        std::shared_ptr<targets::EmulatedRecorder> recorder;
        pnp::DeviceNode* node = nullptr;
        PWRITER_EXTENSION writer = nullptr;
        std::string name;
        std::unique_ptr<nt::DeviceHandle> handle; // the application's
        std::unique_ptr<nt::DeviceHandle> second; // another client's, for side activities
        std::atomic<bool> removed{false};
    };

    // What a source's reads meet: the job whose event is due at its nth read.
    struct SourceWatch {
        // Not owned; runJob enters the job before starting it and erases the entry once it has
        // ended.
        const GeneratedJob* job = nullptr;
        std::filesystem::path path;
        uint32_t reads = 0;
    };

    // Each round on a bus of its own, with a cache drive.
    void freshBus() {
        // The manager goes before the bus whose devices it holds, and the new pair is made the
        // other way round.
        pnp_.reset();
        bus_.reset();
        bus_ = std::make_unique<scsiport::ScsiBus>(0);
        pnp_ = std::make_unique<pnp::PnpManager>();
        // Starting the count again gives the cache drive, plugged first, its usual address; its
        // record is made in the first round alone and keeps that address.
        nextTarget_ = 0;
        targets::DiskConfig disk;
        cacheDriveAddress_ = nextAddress();
        PDEVICE_OBJECT pdo =
            bus_->plug(std::make_shared<targets::EmulatedDisk>(disk), cacheDriveAddress_);
        (void)pnp_->enumerate(*bus_);
        if (pnp::DeviceNode* node = pnp_->findByPdo(pdo))
            (void)pnp_->addAndStart(*node, image_->driverObject());
    }

    // Returns null when a step fails. The index names the recorder's store file and, later, its
    // source files, so it must be unique within the round.
    std::unique_ptr<Slot> plugRecorder(int index, const DriveSetup& drive) {
        auto slot = std::make_unique<Slot>();
        slot->index = index;
        targets::RecorderConfig config;
        config.medium = drive.medium;
        config.speedBytesPerSecond = drive.speed;
        config.bufferBytes = drive.bufferBytes;
        config.underrunProtection = drive.underrunProtection;
        // The drive's clock uses the same scale as the system's, so drive times and the driver's
        // waits shrink together.
        config.clock = std::make_shared<targets::SteadyRecorderClock>(kModelTimeScale);
        if (drive.store)
            config.storePath = dir_ / ("disc" + std::to_string(index) + ".store");
        slot->recorder = std::make_shared<targets::EmulatedRecorder>(config);
        // Plugging puts the unit on the bus; the enumeration after it makes the node that is
        // looked up and started below.
        PDEVICE_OBJECT pdo = bus_->plug(slot->recorder, nextAddress());
        (void)pnp_->enumerate(*bus_);
        slot->node = pnp_->findByPdo(pdo);
        if (slot->node == nullptr ||
            pnp_->addAndStart(*slot->node, image_->driverObject()) != STATUS_SUCCESS)
            return nullptr;
        PDEVICE_OBJECT fdo = fdoOf(slot->node);
        // Kept so that jobRunning can look at the job's state directly, without sending a request.
        slot->writer = CdRecorderWriterExtension(fdo);
        // Uses the number the driver gave the device, which need not be the slot's index.
        // awaitGone looks for the device by this name.
        slot->name = "\\Device\\VeVaveru" + std::to_string(CdRecorderDeviceNumber(fdo));
        if (nt::DeviceHandle::open(slot->name, slot->handle) != STATUS_SUCCESS ||
            nt::DeviceHandle::open(slot->name, slot->second) != STATUS_SUCCESS)
            return nullptr;
        // The cache drive's record lives as long as the driver: made once, bound by each
        // recorder.
        if (!cacheDriveCreated_) {
            // The path goes in the high byte and the target in the low one: path 1, target 3 gives
            // 0x0103.
            const USHORT address = USHORT(cacheDriveAddress_.path << 8 | cacheDriveAddress_.target);
            if (CacheDriveRequest(*slot->handle, IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, kSourceLetter,
                                  address) != STATUS_SUCCESS)
                return nullptr;
            cacheDriveCreated_ = true;
        }
        if (CacheDriveRequest(*slot->handle, IOCTL_CDRECORDER_INIT_CACHE_LOCK, kSourceLetter) !=
            STATUS_SUCCESS)
            return nullptr;
        return slot;
    }

    // Takes a recorder away in good order and returns a fault if it refuses. A recorder pulled out
    // earlier only has its handles dropped.
    std::string removeInOrder(Slot& slot) {
        for (auto* h : {&slot.handle, &slot.second}) {
            if (*h)
                (void)(*h)->close();
            h->reset();
        }
        // pullOut has already had this node unplugged, so it must not be removed again.
        if (slot.removed)
            return {};
        std::lock_guard lock(pnpMutex_);
        // Remove is sent only if the recorder agreed to QueryRemove.
        if (pnp_->remove(*slot.node, pnp::RemovalStep::QueryRemove) != STATUS_SUCCESS ||
            pnp_->remove(*slot.node, pnp::RemovalStep::Remove) != STATUS_SUCCESS)
            return slot.name + " refused its removal after the round";
        return {};
    }

    void holdLockNowAndThen(Slot& holder, const std::atomic<bool>& done) {
        // Seeded by the index, so a round of the same size draws the same waits.
        std::mt19937 rng{uint32_t(holder.index)};
        while (!done) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
            // A refused lock is not held, so the unlock below must be skipped.
            if (CacheDriveRequest(*holder.handle, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE) !=
                STATUS_SUCCESS)
                continue;
            // Holds the lock for up to 10 ms. The end of the round is checked only at the top of
            // the loop, so a lock taken is always given back before the thread leaves.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
            (void)CacheDriveRequest(*holder.handle, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE);
        }
    }

    // A job counts as running until its status is final and jobSides is back to zero. Looking at
    // the status alone could end the polling while a side of the job is still at work. Both are
    // read under the driver's own lock, so they belong to the same moment.
    bool jobRunning(Slot& slot) {
        KIRQL irql = KfAcquireSpinLock(&slot.writer->statusLock);
        const bool running = slot.writer->jobSides != 0 ||
                             slot.writer->statusRecord.recordingStatus == RECSTAT_IN_PROCESS;
        KfReleaseSpinLock(&slot.writer->statusLock, irql);
        return running;
    }

    // Called for file reads while jobs run, so several threads may enter at once. STATUS_SUCCESS
    // lets the read go on; the lock is held during a change to the file, so no other watched read
    // is counted meanwhile.
    NTSTATUS sourceRead(const std::string& name) {
        std::lock_guard lock(watchMutex_);
        auto found = watches_.find(name);
        if (found == watches_.end())
            return STATUS_SUCCESS;
        SourceWatch& watch = found->second;
        const GeneratedJob& job = *watch.job;
        // Compares the count before this read: an event at 0 meets the first read and one at 3 the
        // fourth. The count moves on each time, so an event happens once.
        if (watch.reads++ != job.sourceEventRead)
            return STATUS_SUCCESS;
        switch (job.sourceEvent) {
        case SourceEvent::ReadFails:
            return STATUS_DEVICE_DATA_ERROR;
        case SourceEvent::Overwritten: {
            // Opening for both input and output does not truncate, so the bytes change in place in
            // the file the reader already has open.
            std::fstream file(watch.path, std::ios::in | std::ios::out | std::ios::binary);
            file.write(reinterpret_cast<const char*>(job.changedSource.kept().data()),
                       std::streamsize(job.changedSource.size()));
            break;
        }
        case SourceEvent::Replaced: {
            // The new file is written beside the old one and renamed over it. A reader that has
            // the old file open goes on reading the old bytes, which is what the model expects of
            // a replaced source.
            const auto other = watch.path.string() + ".new";
            if (job.changedSource.writeTo(other))
                std::filesystem::rename(other, watch.path);
            break;
        }
        case SourceEvent::None:
            break;
        }
        return STATUS_SUCCESS;
    }

    // The disc as the scenario's jobs left it so far: the complete jobs whose sessions it
    // holds, oldest first.
    struct DiscSoFar {
        // Pointers into the scenario's own list of jobs, which must not grow or shrink while they
        // are in use.
        std::vector<const GeneratedJob*> sessions;
        bool needsBlank = true;
    };

    // Runs the jobs in order on one disc and stops at the first fault. The scenario is not const
    // because a job is moved to where the disc can next be written.
    std::string runScenario(Slot& slot, GeneratedScenario& scenario, JobTally& tally) {
        DiscSoFar disc;
        for (GeneratedJob& job : scenario.jobs) {
            const std::string fault = runJob(slot, scenario.drive, job, disc, tally);
            ++tally.jobs;
            if (!fault.empty())
                return "job seed " + std::to_string(job.seed) + ": " + fault;
            // With the recorder gone, the remaining jobs have nothing to run on.
            if (slot.removed)
                break;
        }
        return {};
    }

    // The client's commands, through the driver's pass-through of the slot's own handle.
    static ScsiCall ScsiOf(nt::DeviceHandle& h) {
        // Holds the handle by reference, so the returned call must not be used after the slot's
        // handle is closed.
        return [&h](std::span<const uint8_t> cdb, std::span<uint8_t> data, bool dataOut,
                    uint16_t timeout) {
            const PassThroughAnswer a = PassThrough(h, cdb, dataOut, data, timeout);
            return ScsiAnswer{a.good(), a.srbStatus, a.senseCode(), a.dataLength};
        };
    }

    // Brings disc and drive to the state the job starts from. The medium comes first, since the
    // next writable address depends on it, and the job must be moved there before its write
    // parameters and cue sheet are sent.
    std::string prepareDrive(Slot& slot, const DriveSetup& drive, GeneratedJob& job,
                             DiscSoFar& disc) {
        const ScsiCall scsi = ScsiOf(*slot.handle);
        if (disc.needsBlank) {
            // The new medium takes the earlier sessions with it, so they are no longer judged.
            slot.recorder->insertMedium(drive.medium);
            disc.sessions.clear();
            disc.needsBlank = false;
        }
        // A changed medium makes the drive answer a command with a unit attention; it is taken
        // here so that it does not fail the commands that follow.
        TakeUnitAttention(scsi);
        const targets::RecorderState state = slot.recorder->state();
        if (state.discStatus == targets::DiscStatus::Closed)
            return "the disc is closed before the job";
        // The job's addresses were made for a blank disc. If the medium's first writable block is
        // 0 and the next one is now 11400, the job moves by 11400; on a blank disc it stays where
        // it is.
        job.moveBy(state.nextWritable - detail::FirstWritable(drive.medium));
        if (std::string fault = SelectWriteParameters(scsi, drive, job); !fault.empty())
            return fault;
        // Set after the write parameters, so a rule of the job cannot strike them, but before the
        // cue sheet, which may meet one.
        slot.recorder->setFaults(job.faults);
        if (job.sessionAtOnce)
            SendCueSheet(scsi, job);
        return {};
    }

    // Carries one job from preparation to verdict and leaves the disc's record ready for the next.
    // Once the side threads have started, each way out joins them first, because they use locals
    // of this call.
    std::string runJob(Slot& slot, const DriveSetup& drive, GeneratedJob& job, DiscSoFar& disc,
                       JobTally& tally) {
        if (!disc.needsBlank && !disc.sessions.empty())
            ++tally.appended;
        if (std::string fault = prepareDrive(slot, drive, job, disc); !fault.empty())
            return fault;
        // Each recorder reads sources of its own.
        job.fields.fileName =
            job.kind.nameSize == 32
                ? "\\??\\S:\\j" + std::to_string(slot.index) + ".bin"
                : "\\??\\S:\\model" + std::to_string(slot.index) + "\\source image.bin";
        // Drops the seven characters of the prefix, leaving a path under the rig's directory such
        // as "model3/source image.bin". The watch below keeps the full object name, which is what
        // the read hook is given.
        std::string relative = job.fields.fileName.substr(7);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const auto path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        if (!job.source.writeTo(path))
            return "the source could not be written";
        {
            // Entered before the job starts, with its count at zero, so that the first read is
            // already counted.
            std::lock_guard lock(watchMutex_);
            watches_[job.fields.fileName] = {&job, path, 0};
        }

        nt::DeviceHandle& h = *slot.handle;
        ULONG held = 0;
        // Success alone is not enough: the count the driver hands back must be the one asked for.
        if (AllocateCache(h, job.buffers, &held) != STATUS_SUCCESS || held != job.buffers)
            return "the pool was not allocated";
        const std::vector<uint8_t> request = BuildJob(job.kind, job.fields);
        const NTSTATUS started =
            h.control(job.kind.code, request.data(), ULONG(request.size()), nullptr, 0).status;
        if (started != STATUS_SUCCESS)
            return "the job request failed with " + std::to_string(started);

        std::atomic<bool> stop{false};
        std::vector<std::string> sideFaults;
        std::mutex sideMutex;
        // Side threads may report at the same time, hence the lock. After a pull-out their
        // commands are expected to fail, so those reports are dropped.
        const auto sideFault = [&](const std::string& text) {
            std::lock_guard lock(sideMutex);
            if (!slot.removed)
                sideFaults.push_back(text);
        };
        std::vector<std::thread> side = startSideActivities(slot, job, stop, sideFault);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        uint32_t poll = 0;
        JobEnd end;
        // Each pass asks for the status, with the abort on the chosen poll, then pulls the
        // recorder out if this is its poll, and only then looks whether the job still runs. So an
        // abort or removal at poll 0 comes before the first look.
        for (;; poll++) {
            (void)RecordingStatus(h, job.side.abortAtPoll == poll);
            if (job.side.removalAtPoll == poll) {
                pullOut(slot);
                break;
            }
            if (!jobRunning(slot))
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                // The threads must be joined before this return: they refer to locals here, and
                // destroying a running std::thread ends the process.
                stop = true;
                for (auto& t : side)
                    t.join();
                return "the job never ended";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // The side threads stop before anything is judged. This lets the list of side faults be
        // read without its lock and the second handle be closed in awaitGone.
        stop = true;
        for (auto& t : side)
            t.join();
        if (slot.removed) {
            // No status can be asked of a recorder that is gone, so the judge is told that it is
            // unknown.
            end.statusKnown = false;
            if (!awaitGone(slot))
                return "the recorder pulled out never went away";
        } else {
            // The polls' answers were thrown away; this one is taken after the job has ended and
            // is the one judged.
            end.status = RecordingStatus(h);
        }
        {
            std::lock_guard lock(watchMutex_);
            // The hook must not find a job that is over, or later reads of the same name would
            // count towards its event.
            watches_.erase(job.fields.fileName);
        }
        if (!sideFaults.empty())
            return sideFaults.front();

        // An unknown status never counts as complete, so a recorder pulled out at the last moment
        // is judged without that claim.
        const bool complete = end.statusKnown && end.status.recordingStatus == RECSTAT_COMPLETE;
        std::string closed;
        // A checksum-only job records nothing, so there is no session to close.
        if (complete && !job.checksumOnly() && job.closing != Closing::None) {
            closed = closeDisc(slot, drive, job);
            ++tally.closed;
        }
        // Cleared after the close, because a rule may be meant for the close itself.
        slot.recorder->clearFaults();
        if (!closed.empty())
            return closed;

        // Reads the emulated disc directly and not through the driver, so it works after a
        // pull-out and sends no further commands.
        const BlockReader read = [&slot](int64_t lba) { return slot.recorder->recordedBlock(lba); };
        if (std::string fault = JudgeJob(job, end, read); !fault.empty())
            return fault;
        // Earlier sessions are judged again after each job, since a new recording must not touch
        // them. Each answers for the blocks up to the next session's first address, the newest one
        // up to this job's.
        for (size_t i = 0; i < disc.sessions.size(); i++) {
            const int64_t later =
                i + 1 < disc.sessions.size() ? disc.sessions[i + 1]->firstLba() : job.firstLba();
            if (std::string fault = JudgeEarlierSession(*disc.sessions[i], read, later);
                !fault.empty())
                return fault;
        }
        if (complete) {
            if (std::string fault = judgeDiscState(slot, drive, job); !fault.empty())
                return fault;
        }

        tally.complete += complete ? 1 : 0;
        tally.pulledOut += slot.removed ? 1 : 0;
        // A pulled-out recorder's job has no known status and is counted under pulledOut, not
        // here.
        if (end.statusKnown && !complete) {
            ++tally.failed;
            tally.certain += job.enders.size() == 1 && job.enders[0].certain ? 1 : 0;
        }
        // After a failure or a pull-out the disc is not reused. A complete checksum-only job
        // leaves it as it was and adds no session.
        if (!complete || slot.removed)
            disc.needsBlank = true;
        else if (!job.checksumOnly())
            disc.sessions.push_back(&job);
        // prepareDrive rejects a closed disc, so the next job gets a new one.
        if (slot.recorder->state().discStatus == targets::DiscStatus::Closed)
            disc.needsBlank = true;
        return {};
    }

    // Starts a thread for each activity the job asks for and hands them to the caller, who must
    // set the stop flag and join them before the slot or the flag goes away.
    std::vector<std::thread> startSideActivities(Slot& slot, const GeneratedJob& job,
                                                 std::atomic<bool>& stop,
                                                 std::function<void(std::string)> fault) {
        std::vector<std::thread> threads;
        nt::DeviceHandle& second = *slot.second;
        if (job.side.passThroughs) {
            // The report function, rules and seed are copied, because the parameters they come
            // from may be gone while the thread still runs.
            threads.emplace_back([&, fault, faults = job.faults, seed = job.seed] {
                std::mt19937 rng{uint32_t(seed)};
                while (!stop) {
                    const SideCommand& c = kSideCommands[rng() % std::size(kSideCommands)];
                    // Passes over a command that a rule names, or any command if a rule has no
                    // opcode: it could fail by that rule or use up the fault meant for the job.
                    if (std::any_of(faults.begin(), faults.end(), [&](const auto& rule) {
                            return !rule.opcode || *rule.opcode == c.cdb[0];
                        }))
                        continue;
                    std::vector<uint8_t> data(c.length);
                    const PassThroughAnswer a =
                        PassThrough(second, {c.cdb, c.cdbLength}, false, data);
                    if (!a.good())
                        fault(std::string("the pass-through ") + c.name +
                              " failed during the job: srb " + std::to_string(a.srbStatus) +
                              ", sense " + SenseText(a.senseCode()));
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
                }
            });
        }
        if (job.side.poolChanges) {
            threads.emplace_back([&, fault, seed = job.seed] {
                // Shifted so that this thread's numbers differ from those of the pass-through
                // thread, which uses the same seed.
                std::mt19937 rng{uint32_t(seed >> 8)};
                while (!stop) {
                    // A change counts as a fault only if the job ran both before and after it. If
                    // the job ended in between, the pool was free to change; no new job can start
                    // meanwhile, as this thread is joined first.
                    const bool before = jobRunning(slot);
                    const NTSTATUS allocated = AllocateCache(second, 1 + rng() % 96);
                    const NTSTATUS freed = DeallocateCache(second);
                    if (before && jobRunning(slot) && (NT_SUCCESS(allocated) || NT_SUCCESS(freed)))
                        fault("the pool changed while the job ran");
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                }
            });
        }
        if (job.side.statusPolls) {
            threads.emplace_back([&, fault] {
                while (!stop) {
                    NTSTATUS status = STATUS_SUCCESS;
                    (void)RecordingStatus(second, false, &status);
                    if (!NT_SUCCESS(status))
                        fault("a status poll from a second handle failed");
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        return threads;
    }

    // The unit leaves the bus, and plug and play removes its stack.
    void pullOut(Slot& slot) {
        std::lock_guard lock(pnpMutex_);
        // Set before the unit leaves the bus, so that side commands failing because of it are not
        // reported as faults.
        slot.removed = true;
        bus_->unplug(slot.node->pdo);
        (void)pnp_->unplug(*slot.node);
    }

    // The clients let go, and the device object goes once the job's threads are done.
    bool awaitGone(Slot& slot) {
        for (auto* h : {&slot.handle, &slot.second}) {
            if (*h)
                (void)(*h)->close();
            h->reset();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Looks the device up by name, as its node may no longer exist. The name goes only with
        // the device object, which can outlast the unplug while the job winds down.
        while (sys().findDevice(slot.name) != nullptr) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Closes as the job asks; the pass-through must tell the first close's fault as it came.
    std::string closeDisc(Slot& slot, const DriveSetup& drive, const GeneratedJob& job) {
        ScsiAnswer first;
        if (std::string fault = CloseDisc(ScsiOf(*slot.handle), drive, job, first); !fault.empty())
            return fault;
        // Finds the first rule written for the close command. A rule without an opcode does not
        // compare equal and is not considered.
        const auto rule = std::find_if(job.faults.begin(), job.faults.end(), [](const auto& r) {
            return r.opcode == op::kCloseTrackSession;
        });
        if (rule == job.faults.end())
            return {};
        // A check condition must arrive as an SRB error with the very sense of the rule; another
        // failure must arrive as the SRB status that belongs to it. The mask removes the flag bits
        // first.
        const bool told =
            rule->action == targets::FaultRule::Action::CheckCondition
                ? (first.srbStatus & 0x3F) == SRB_STATUS_ERROR && first.sense == rule->sense
                : (first.srbStatus & 0x3F) == SrbStatusOf(rule->failure);
        if (!told)
            return "the pass-through did not tell the close's fault as it came: srb " +
                   std::to_string(first.srbStatus) + ", sense " + SenseText(first.sense);
        return {};
    }

    // Called for complete jobs alone. The expected state comes from the drive's setup and the
    // closing asked for; a checksum-only job is passed over, having recorded nothing.
    std::string judgeDiscState(Slot& slot, const DriveSetup& drive, const GeneratedJob& job) {
        if (job.checksumOnly())
            return {};
        const targets::DiscStatus now = slot.recorder->state().discStatus;
        const targets::DiscStatus expected = DiscStatusAfter(drive, job);
        if (now != expected)
            return std::string("after \"") + detail::ClosingName(job.closing) + "\" the disc is " +
                   std::to_string(int(now)) + ", not " + std::to_string(int(expected));
        return {};
    }

    // Commands a second client sends while a job runs: none changes the disc or the drive's
    // settings.
    struct SideCommand {
        // The CDB array has room for ten bytes, so cdbLength says how many are sent: six for
        // INQUIRY, ten for the others.
        const char* name;
        uint8_t cdb[10];
        uint8_t cdbLength;
        uint32_t length;
    };
    // The length at the end of each row repeats the allocation length inside its CDB, such as 36
    // in byte 4 of INQUIRY. The two must stay equal, since it sizes the buffer the answer goes
    // into.
    static constexpr SideCommand kSideCommands[] = {
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 6, 36},
        {"READ BUFFER CAPACITY", {0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 10, 12},
        {"GET CONFIGURATION", {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 10, 8},
        {"MODE SENSE(10)", {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 10, 255},
        {"READ DISC INFORMATION", {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 10, 34},
        {"GET EVENT STATUS NOTIFICATION", {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 10, 8},
    };

    std::filesystem::path dir_;
    scsiport::UnitAddress cacheDriveAddress_{};
    // Set once the first recorder has made the record and not reset by freshBus, so later rounds
    // only bind to it.
    bool cacheDriveCreated_ = false;
    std::mutex pnpMutex_;                        // one plug-and-play step at a time
    std::mutex watchMutex_;                      // guards watches_
    std::map<std::string, SourceWatch> watches_; // by the source's object name
};

} // namespace kilnar_test
