// What the host's recorders have done since kilnard started: the jobs running now and, per
// recorder, the discs recorded, failed and verified, the underruns and the lowest drive-buffer
// fill of the last job. The burn book tells it of each record as it changes; the service
// manager's status line and the metrics endpoint read it. It holds no name of a user, a file or
// a job, only the recorders' configured names and counts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kilnar_host {

class Activity {
public:
    struct Recorder {
        uint64_t recorded = 0;     // jobs that ended complete
        uint64_t failed = 0;       // jobs that ended any other way
        uint64_t verified = 0;     // verifies that found the disc as its source
        uint64_t verifyFailed = 0; // verifies that found it different, or could not read it
        uint64_t underruns = 0;    // of the jobs that ended
        uint64_t bytesWritten = 0; // ... recorded by them
        // Of the last job that ended with a reading of the drive's buffer, in percent.
        std::optional<uint32_t> lastLowestBufferFill;
    };
    struct Running {
        std::string recorder;
        uint64_t blocksWritten = 0;
        uint64_t blocks = 0; // of the whole job; 0 when not known
    };
    struct Snapshot {
        std::map<std::string, Recorder> recorders; // by configured name
        std::vector<Running> running;
    };

    // A running job's record changed (its progress).
    void sawProgress(uint64_t id, const nlohmann::json& record);
    // The job ended, its record has its outcome: counted once per record. A job that only
    // summed its source recorded no disc and counts as neither recorded nor failed.
    void sawEnd(uint64_t id, const nlohmann::json& record);
    // A verify's result was noted on the record.
    void sawVerify(const nlohmann::json& record);
    [[nodiscard]] Snapshot snapshot() const;

private:
    mutable std::mutex mutex_; // guards everything below; taken after the burn book's
    std::map<std::string, Recorder> recorders_;
    std::map<uint64_t, Running> running_; // by record id
    std::set<uint64_t> ended_;            // records counted as ended
};

} // namespace kilnar_host
