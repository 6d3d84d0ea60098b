// What the CLI tells a person when something a command needs fails: what happened, in words
// (no such recorder, and the names there are; permission denied; busy with whose job; no host
// at this socket), with the status code kept for --json, where a program reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

struct Failure {
    std::string words;              // for people, without the status code
    std::optional<uint32_t> status; // the request's status, when a request failed
};

// "0xC0000034 (STATUS_OBJECT_NAME_NOT_FOUND)"
[[nodiscard]] std::string StatusText(uint32_t status);

// Opening DEVICE failed with `status`. `what` names what the command wanted ("recorder",
// "device").
[[nodiscard]] Failure OpenFailure(kilnar::Client& client, const std::string& device,
                                  uint32_t status, const std::string& what = "device");

// DEVICE has a job in process: whose, since when and of which source, as far as its burn
// record tells this user.
[[nodiscard]] Failure BusyFailure(kilnar::Client& client, const std::string& device);

// Nothing answered at kilnard's socket: why, as the socket's path shows it, and what to do.
// `detail` is what the connection attempt said.
[[nodiscard]] std::string NoHostText(const std::string& socket, const std::string& detail);

// Whether this user can read `file`, as the driver's reader (which reads it with this user's
// identity) will. Empty when it can; otherwise why not, in words.
[[nodiscard]] std::string SourceUnreadable(const std::string& file);

// What ended a job that did not complete, in words (the status record's name and fields are
// shown beside it).
[[nodiscard]] std::string JobEndWords(const RECORDING_STATUS& status);

// "kilnar: WORDS" on stderr; with `json` also {"ok": false, "error": WORDS, "status": ...,
// "statusName": ...} on stdout, for a program.
void Report(const Failure& failure, bool json);

} // namespace kilnar_cli
