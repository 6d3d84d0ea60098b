// A burn record's JSON: what a job request, the driver's final status, the file layer's
// summary of the source's reads and the book's list say, each in the record's own fields.
// Nothing here decides who may see or change a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "kilnar/KilnarIoctl.h"
#include "nt/system.h"

namespace kilnar_host::detail {

// The time now, as a record writes it (UTC, milliseconds).
[[nodiscard]] std::string BurnTimeNow();

// True for the requests that start a recording job.
[[nodiscard]] bool StartsJob(uint32_t code);

// The job record of a job request as JSON, and the source as its client named it; false for
// input that holds no job record (the driver refuses it too).
[[nodiscard]] bool JobJson(uint32_t code, std::span<const uint8_t> input, nlohmann::json& job,
                           std::string& source);

// The host file behind a file object name (\??\X:\a\b or \DosDevices\X:\a\b), or "".
[[nodiscard]] std::string HostPathOf(const std::string& objectName,
                                     const std::map<char, std::filesystem::path>& volumes);

// The blocks a job record asks for: its pre-gap's and its tracks'.
[[nodiscard]] uint64_t JobBlocks(const nlohmann::json& job);

// RECSTAT_... for a status record's recordingStatus.
[[nodiscard]] std::string OutcomeText(uint32_t recordingStatus);

// Notes the driver's final status in `record`: the outcome, the blocks written, the checksum
// of a checksum-only job and the command a failed job ended on.
void NoteFinalStatus(nlohmann::json& record, const RECORDING_STATUS& status);

// Makes a job whose source changed while it read it a failure (SOURCE_CHANGED), whatever the
// driver said: once the digest and the final status have both come.
void JudgeSource(nlohmann::json& record);

// Notes what the file layer said of the job's reads of its source.
void NoteDigest(nlohmann::json& record, const nt::System::FileReadSummary& summary);

// Whose record it is: its job's starter's uid; none for a job the host started itself.
[[nodiscard]] std::optional<uint32_t> OwnerOf(const nlohmann::json& record);

// A record as the book's list shows it.
[[nodiscard]] nlohmann::json SummaryJson(uint64_t id, const nlohmann::json& record);

} // namespace kilnar_host::detail
