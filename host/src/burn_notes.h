// What a client adds to a burn record: a verify's result and the admission check its job
// started after. Each note is checked here and turned into the record's field; the book decides
// who may add it and when.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "nt/system.h"

namespace kilnar_host::detail {

// The record's "verify" field from a client's verify note; null, with `why`, when the note is
// not well formed. `source` is the record's source, whose digest the verify's is compared with.
[[nodiscard]] nlohmann::json VerifyField(const std::string& note, const nlohmann::json& source,
                                         const nt::AccessToken* token, std::string& why);

// Whether `token` is the user who started the record's job.
[[nodiscard]] bool StartedBy(const nlohmann::json& record, const nt::AccessToken* token);

// What tells one verify run from another: its process (id and start time); "" for the host.
[[nodiscard]] std::string VerifyRunOf(const nt::AccessToken* token);

// The record's "admission" field from a client's admission note; null, with `why`, when the
// note is not well formed.
[[nodiscard]] nlohmann::json AdmissionField(const std::string& note, std::string& why);

} // namespace kilnar_host::detail
