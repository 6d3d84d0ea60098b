// The judge of a generated job's end: its final status record against the ways the job may
// end (its enders), then its disc against the model. The rule: the job ends RECSTAT_COMPLETE
// with exactly the model's disc, or it ends with a failure one of its enders allows, and what
// it did record is a beginning of the model's disc. A job that can end only one way must end
// that way, with the status, the SCSI answer and the failed command the status record reports,
// and its recording must stop where that failure stops it.
#pragma once

#include <algorithm>
#include <string>

#include "disc_judge.h"
#include "disc_model.h"
#include "generated_faults.h"
#include "generated_job.h"

namespace kilnar_test {

// How the job ended, as a client reads it. Without a status (the recorder was pulled out)
// the disc alone is judged.
struct JobEnd {
    bool statusKnown = true;
    RECORDING_STATUS status{};
    // Others sent the recorder commands after the job's failure (their answers are then the
    // status record's SCSI result).
    bool othersCommands = false;
};

namespace judge_detail {

inline std::string StatusText(const RECORDING_STATUS& s) {
    return "status " + std::to_string(s.recordingStatus) + " (srb 0x" +
           [&] {
               char hex[8];
               std::snprintf(hex, sizeof hex, "%02X", s.srbStatus);
               return std::string(hex);
           }() +
           ", sense " +
           SenseText({uint8_t(s.senseData[2] & 0x0F), s.senseData[12], s.senseData[13]}) + ")";
}

// `othersAnswers`: commands of other clients may have run after the failure; the SCSI result
// of the status record is the last command's of the device, whoever sent it.
inline std::string CheckCertain(const CertainEnd& certain, const RECORDING_STATUS& s,
                                bool othersAnswers) {
    if (s.recordingStatus != certain.status)
        return "ended with " + StatusText(s) + ", its one way to end is status " +
               std::to_string(certain.status);
    if (othersAnswers)
        return {};
    if (certain.srbStatus != 0 && (s.srbStatus & 0x3F) != certain.srbStatus)
        return "ended with " + StatusText(s) + ", the failure's SRB status is " +
               std::to_string(certain.srbStatus);
    if (certain.sense) {
        const targets::SenseCode got{uint8_t(s.senseData[2] & 0x0F), s.senseData[12],
                                     s.senseData[13]};
        if (!(got == *certain.sense))
            return "ended with " + StatusText(s) + ", the failure's sense is " +
                   SenseText(*certain.sense);
    }
    return {};
}

// The command the writer reports failed is its own to report: nothing else writes it.
inline std::string CheckFailedCommand(const CertainEnd& certain, const RECORDING_STATUS& s) {
    if (certain.failed) {
        const FailedCommand& f = *certain.failed;
        const uint8_t* cdb = s.failedCdb;
        const int64_t lba = int32_t(uint32_t(cdb[2]) << 24 | uint32_t(cdb[3]) << 16 |
                                    uint32_t(cdb[4]) << 8 | cdb[5]);
        const uint32_t blocks = uint32_t(cdb[7]) << 8 | cdb[8];
        if (cdb[0] != f.opcode || lba != f.lba || blocks != f.blocks)
            return "the failed command is " + std::to_string(cdb[0]) + " at " +
                   std::to_string(lba) + " for " + std::to_string(blocks) + ", the failure's " +
                   std::to_string(f.opcode) + " at " + std::to_string(f.lba) + " for " +
                   std::to_string(f.blocks);
    }
    return {};
}

} // namespace judge_detail

// `laterFrom`: where the disc's next recording begins, if one follows (see DiscRules).
inline std::string JudgeJob(const GeneratedJob& job, const JobEnd& end, const BlockReader& read,
                            std::optional<int64_t> laterFrom = std::nullopt) {
    const DiscModel model(job);
    const RECORDING_STATUS& s = end.status;
    const bool complete = end.statusKnown && s.recordingStatus == RECSTAT_COMPLETE;
    const bool completeAllowed = std::all_of(job.enders.begin(), job.enders.end(),
                                             [](const Ender& e) { return e.completeAllowed; });
    DiscRules rules;
    rules.complete = complete;
    rules.dvd = job.medium != targets::MediumKind::CdR;
    rules.laterFrom = laterFrom;
    if (end.statusKnown) {
        if (complete && !completeAllowed)
            return "completed although it must not: " + [&] {
                for (const Ender& e : job.enders)
                    if (!e.completeAllowed)
                        return e.what;
                return std::string();
            }();
        const uint32_t status = s.recordingStatus; // the record is packed: a copy to compare
        if (!complete && std::none_of(job.enders.begin(), job.enders.end(), [&](const Ender& e) {
                return e.statuses.count(status) != 0;
            }))
            return "ended with " + judge_detail::StatusText(s) +
                   ", which nothing in the job allows";
        if (complete && s.blocksWritten != model.blocksWrittenAtEnd())
            return "blocksWritten is " + std::to_string(s.blocksWritten) + ", the model says " +
                   std::to_string(model.blocksWrittenAtEnd());
        if (job.enders.size() == 1 && job.enders[0].certain && !complete) {
            const CertainEnd& certain = *job.enders[0].certain;
            if (std::string fault = judge_detail::CheckCertain(
                    certain, s, job.side.passThroughs || end.othersCommands);
                !fault.empty())
                return fault;
            if (std::string fault = judge_detail::CheckFailedCommand(certain, s); !fault.empty())
                return fault;
            rules.recordedEnd = certain.recordedEnd;
        }
        if (job.enders.size() == 1 && job.enders[0].certain && complete)
            return "completed although " + job.enders[0].what;
        // A failure stops the recording no later than where the last of the enders would.
        const bool bounded = !job.enders.empty() &&
                             std::all_of(job.enders.begin(), job.enders.end(),
                                         [](const Ender& e) { return e.endAtMost.has_value(); });
        if (!complete && bounded) {
            int64_t most = INT64_MIN;
            for (const Ender& e : job.enders)
                most = std::max(most, *e.endAtMost);
            rules.endAtMost = most;
        }
    }
    if (!complete)
        rules.garbledFrom = job.garbledFrom;

    if (job.checksumOnly()) {
        for (const LbaRange& r : model.view().ranges)
            for (int64_t lba = r.first; lba < r.end; lba++)
                if (read(lba))
                    return "a checksum-only job wrote block " + std::to_string(lba);
        if (complete && s.queueCapacity != model.checksum())
            return "checksum " + std::to_string(s.queueCapacity) + ", the model says " +
                   std::to_string(model.checksum());
        return {};
    }
    return JudgeDisc(model.view(), rules, read);
}

// A session the disc held before: still whole, whatever came after it.
inline std::string JudgeEarlierSession(const GeneratedJob& job, const BlockReader& read,
                                       int64_t laterFrom) {
    DiscRules rules;
    rules.complete = true;
    rules.dvd = job.medium != targets::MediumKind::CdR;
    rules.laterFrom = laterFrom;
    const std::string fault = JudgeDisc(DiscModel(job).view(), rules, read);
    return fault.empty()
               ? fault
               : "an earlier session (job seed " + std::to_string(job.seed) + "): " + fault;
}

} // namespace kilnar_test
