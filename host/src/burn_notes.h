// What a client adds to a burn record: a verify's result and the admission check its job
// started after. Each note is checked here and turned into the record's field; the book decides
// who may add it and when.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "nt/system.h"

namespace kilnar_host::detail {

// A client's verify note, checked: its result, digest, source and the tracks it read back;
// null, with `why`, when it is not well formed.
[[nodiscard]] nlohmann::json ParseVerifyNote(const std::string& note, std::string& why);

// Why a checked verify note is not one of record `id`'s: the job wrote nothing, recorded other
// tracks, or another source (neither its name nor its digest); "" when it is the job's.
[[nodiscard]] std::string VerifyBelongsElsewhere(const nlohmann::json& note,
                                                 const nlohmann::json& record,
                                                 const std::string& id);

// The record's "verify" field from a checked verify note. `source` is the record's source,
// whose digest the verify's is compared with.
[[nodiscard]] nlohmann::json VerifyField(const nlohmann::json& note, const nlohmann::json& source,
                                         const nt::AccessToken* token);

// Whether `token` is the user who started the record's job.
[[nodiscard]] bool StartedBy(const nlohmann::json& record, const nt::AccessToken* token);

// What tells one verify run from another: its process (id and start time); "" for the host.
[[nodiscard]] std::string VerifyRunOf(const nt::AccessToken* token);

// The record's "closing" field from a client's closing note: what the close asked and why it
// failed, if it did; null, with `why`, when the note is not well formed.
[[nodiscard]] nlohmann::json ClosingField(const std::string& note, const nt::AccessToken* token,
                                          std::string& why);

// Judges a closing noted on `record` by the disc's state read after it (`medium`, null when it
// could not be read): the record's outcome, and why it is not the driver's COMPLETE.
void JudgeClosing(nlohmann::json& record, const nlohmann::json& medium);

// The record's "admission" field from a client's admission note; null, with `why`, when the
// note is not well formed.
[[nodiscard]] nlohmann::json AdmissionField(const std::string& note, std::string& why);

} // namespace kilnar_host::detail
