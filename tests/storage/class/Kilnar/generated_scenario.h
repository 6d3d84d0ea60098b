// A recorder and the jobs one disc sees, drawn from one seed: the drive (medium, write speed,
// drive buffer, underrun protection, whether the write-parameters page asks for a next
// session), and one to three jobs, each after the sessions the ones before it left (a job that
// failed, or a disc that was finalized, gets a blank disc for the next). Now and then the one
// job is an image larger than the medium, or the recorder is pulled out during the last job.
#pragma once

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "generated_faults.h"
#include "generated_job.h"

namespace kilnar_test {

struct DriveSetup {
    targets::MediumKind medium = targets::MediumKind::CdR;
    uint64_t speed = 0;       // bytes a second of the drive's own time; 0: unlimited
    uint32_t bufferBytes = 0; // 0: the medium's default
    bool underrunProtection = true;
    bool multiSession = false; // CD-R, DVD-R: closing a session leaves the disc appendable
    bool store = false;        // the disc is kept in a store file (else in memory)
};

struct GeneratedScenario {
    uint64_t seed = 0;
    DriveSetup drive;
    std::vector<GeneratedJob> jobs;

    std::string describe() const {
        std::ostringstream out;
        out << "scenario seed " << seed << ": " << detail::MediumName(drive.medium) << ", "
            << (drive.speed == 0 ? std::string("unlimited speed")
                                 : std::to_string(drive.speed) + " B/s")
            << ", buffer " << drive.bufferBytes << ", underrun protection "
            << (drive.underrunProtection ? "on" : "off") << ", multi-session page "
            << (drive.multiSession ? "on" : "off") << (drive.store ? ", disc in a store" : "")
            << ", " << jobs.size() << " job(s)";
        for (const GeneratedJob& job : jobs)
            out << "\n" << job.describe();
        return out.str();
    }
};

// The recorder's first writable block and one past its last, for a blank disc of `medium`.
inline int64_t MediumEnd(targets::MediumKind medium) {
    // CD-R 80 minutes; single-layer DVD-R and DVD+R.
    return medium == targets::MediumKind::CdR         ? 359'849
           : medium == targets::MediumKind::DvdMinusR ? 2'298'496
                                                      : 2'295'104;
}

// What a runner can do with a scenario: one that only reaches the recorder through kilnard
// has no hand on the source's reads and pulls recorders out of its own accord.
struct ScenarioLimits {
    bool sourceEvents = true;
    bool removal = true;
};

// A drive: its medium, and now and then a speed at which the host may not keep its buffer
// filled, with or without underrun protection.
inline DriveSetup DrawDrive(std::mt19937_64& rng) {
    const auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    const auto chance = [&](unsigned percent) { return below(100) < percent; };
    DriveSetup d;
    const uint64_t mediumDraw = below(10);
    d.medium = mediumDraw < 6   ? targets::MediumKind::CdR
               : mediumDraw < 8 ? targets::MediumKind::DvdPlusR
                                : targets::MediumKind::DvdMinusR;
    const bool cd = d.medium == targets::MediumKind::CdR;
    d.multiSession = d.medium != targets::MediumKind::DvdPlusR && chance(50);
    d.store = chance(30);
    if (chance(25)) {
        const uint64_t cdFactors[] = {1, 2, 4, 8, 16, 24, 48};
        const uint64_t dvdFactors[] = {1, 2, 4, 8, 16};
        d.speed = cd ? 176'400 * cdFactors[below(std::size(cdFactors))]
                     : 1'385'000 * dvdFactors[below(std::size(dvdFactors))];
        const uint32_t buffers[] = {0, 64 * 1024, 256 * 1024, 1024 * 1024};
        d.bufferBytes = buffers[below(std::size(buffers))];
        d.underrunProtection = chance(50);
    }
    return d;
}

// Without `withBytes` the scenario is only planned (see GenerateJob). With `drive` the
// scenario runs on that drive (a recorder already set up) instead of one of its own.
inline GeneratedScenario GenerateScenario(uint64_t seed, bool withBytes = true,
                                          const DriveSetup* drive = nullptr,
                                          ScenarioLimits limits = {}) {
    std::mt19937_64 rng(seed);
    const auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    const auto chance = [&](unsigned percent) { return below(100) < percent; };

    GeneratedScenario s;
    s.seed = seed;
    s.drive = drive != nullptr ? *drive : DrawDrive(rng);
    DriveSetup& d = s.drive;
    const bool tooLarge = below(1000) < 5;
    if (tooLarge && (drive == nullptr || (d.medium == targets::MediumKind::CdR && d.speed == 0))) {
        // One image larger than the whole medium, on a drive that writes as fast as it can.
        if (drive == nullptr) {
            d = DriveSetup{};
            d.store = true; // a disc that size is not kept in memory
        }
        s.jobs.push_back(GenerateTooLargeJob(rng(), MediumEnd(d.medium)));
        return s;
    }

    const uint32_t count = chance(70) ? 1 : chance(66) ? 2 : 3;
    for (uint32_t i = 0; i < count; i++) {
        GeneratedJob job = GenerateJob(rng(), d.medium, i > 0, withBytes);
        if (!limits.sourceEvents)
            job.withoutSourceEvent();
        DrawFaults(job);
        if (i > 0)
            job.cases.insert("a job after another on one disc");
        if (d.speed != 0) {
            job.cases.insert(d.underrunProtection ? "a slow drive, underrun protection on"
                                                  : "a slow drive, underrun protection off");
            // Without protection an underrun spoils the stream: the next WRITE or the flush
            // reports it.
            if (!d.underrunProtection && !job.checksumOnly())
                job.enders.push_back(
                    {"an underrun without protection", true, {RECSTAT_WRITE_ERROR}, {}, {}});
        }
        if (d.multiSession)
            job.cases.insert("multi-session page");
        s.jobs.push_back(std::move(job));
    }
    if (chance(3) && limits.removal) {
        s.jobs.back().side.removalAtPoll = uint32_t(below(10));
        s.jobs.back().cases.insert("the recorder pulled out during the job");
    }
    return s;
}

// Neighbouring indices give unrelated seeds.
inline uint64_t SeedOf(uint64_t base, uint64_t index) {
    return detail::Mix(base * 0x9E3779B97F4A7C15ULL + index + 1);
}

// Scenarios recorded at once, each on a recorder of its own, beside a shared cache drive whose
// lock the test takes now and then (`lockHolds`).
struct GeneratedRound {
    uint64_t seed = 0;
    std::vector<GeneratedScenario> scenarios;
    bool lockHolds = false;
};

inline GeneratedRound GenerateRound(uint64_t seed) {
    std::mt19937_64 rng(seed);
    GeneratedRound round;
    round.seed = seed;
    const uint64_t draw = rng() % 100;
    const size_t recorders = draw < 40 ? 1 : draw < 65 ? 2 : draw < 85 ? 3 : 4;
    round.lockHolds = rng() % 100 < 30;
    for (size_t i = 0; i < recorders; i++)
        round.scenarios.push_back(GenerateScenario(SeedOf(seed, i)));
    return round;
}

} // namespace kilnar_test
