#include "error_texts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_lookup.h"
#include "hex.h"
#include "names.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;
constexpr uint32_t kStatusObjectNameInvalid = 0xC0000033;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusObjectPathNotFound = 0xC000003A;
constexpr uint32_t kStatusDeletePending = 0xC0000056;

std::string UserName(uid_t uid) {
    if (const passwd* entry = getpwuid(uid))
        return entry->pw_name;
    return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* entry = getgrgid(gid))
        return entry->gr_name;
    return "gid " + std::to_string(gid);
}

// "rec0 (\Device\VeVaveru0), cd0 (\Device\VeVaveru1)": the devices a user may name, recorders
// only when `recorders`.
std::string Listed(const std::vector<kilnar::DeviceInfo>& devices, bool recorders) {
    std::string listed;
    for (const auto& device : devices) {
        if (recorders && device.kind != "recorder")
            continue;
        const std::string name = device.target.empty() ? device.name : device.target;
        if (name.empty())
            continue;
        std::string about = device.name.empty() || device.name == name ? "" : device.name;
        if (device.state != "started")
            about += std::string(about.empty() ? "" : ", ") + device.state;
        if (!recorders && device.kind != "recorder")
            about += std::string(about.empty() ? "" : ", ") + device.kind;
        listed += (listed.empty() ? "" : ", ") + name + (about.empty() ? "" : " (" + about + ")");
    }
    return listed;
}

} // namespace

std::string StatusText(uint32_t status) {
    const std::string name = StatusName(status);
    return Hex32(status) + (name.empty() ? "" : " (" + name + ")");
}

Failure OpenFailure(kilnar::Client& client, const std::string& device, uint32_t status,
                    const std::string& what) {
    Failure failure;
    failure.status = status;
    const std::string cannot = "cannot open " + device + ": ";
    switch (status) {
    case kStatusObjectNameNotFound:
    case kStatusObjectPathNotFound:
    case kStatusObjectNameInvalid:
    case kStatusNoSuchDevice:
    case kStatusDeletePending: {
        const auto devices = client.devices();
        if (const auto listed = FindDevice(devices, device); listed && listed->state != "started") {
            failure.words =
                cannot + "it is " + listed->state + ", not started" +
                (kilnar::Succeeded(listed->startStatus)
                     ? std::string()
                     : " (its start failed with " + StatusText(listed->startStatus) + ")");
            return failure;
        }
        const std::string names = Listed(devices, what == "recorder");
        failure.words = cannot + "no such " + what + "; " +
                        (names.empty() ? "the host has none" : "the host has " + names);
        return failure;
    }
    case kStatusAccessDenied:
        failure.words = cannot + "permission denied: its owner, group and mode leave " +
                        UserName(geteuid()) +
                        " out (an administrator can give you its group, or open it for you)";
        return failure;
    default:
        failure.words = cannot + "the host refused with " + StatusText(status);
        return failure;
    }
}

Failure BusyFailure(kilnar::Client& client, const std::string& device) {
    Failure failure;
    const std::string next = "; follow it with `kilnar status " + device +
                             " --watch` and try again once it has ended; nothing was recorded";
    std::string id;
    std::string document;
    if (!kilnar::Succeeded(client.burnOf(device, id)) || id.empty() ||
        !kilnar::Succeeded(client.burn(id, document))) {
        failure.words = device +
                        " is busy: a recording job runs on it (its record is not open "
                        "to you)" +
                        next;
        return failure;
    }
    const auto record = nlohmann::json::parse(document, nullptr, false);
    std::string whose;
    if (record.is_object() && record.value("startedBy", nlohmann::json()).is_object()) {
        const auto& starter = record["startedBy"];
        whose = " started by " + UserName(starter.value("uid", uid_t(0)));
        if (starter.contains("pid"))
            whose += fmt::format(" (pid {})", starter.value("pid", 0));
    }
    std::string since;
    if (record.is_object() && record.value("started", nlohmann::json()).is_string())
        since = " at " + record["started"].get<std::string>();
    std::string source;
    if (record.is_object() && record.value("source", nlohmann::json()).is_object() &&
        record["source"].value("name", nlohmann::json()).is_string())
        source = ", recording " + record["source"]["name"].get<std::string>();
    failure.words = device + " is busy: a recording job" + whose + since + " is running" + source +
                    " (burn record " + id + ")" + next;
    return failure;
}

std::string NoHostText(const std::string& socket, const std::string& detail) {
    const std::string others = "--host SOCKET or $KILNAR_HOST names another";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0) {
        if (errno == EACCES)
            return "permission denied on the way to kilnard's socket " + socket +
                   ": a folder above it is closed to " + UserName(geteuid());
        return "no host answered at " + socket + ": there is no socket (is kilnard running? " +
               others + ")";
    }
    if (!S_ISSOCK(info.st_mode))
        return "no host at " + socket + ": it is no socket (" + others + ")";
    if (::access(socket.c_str(), W_OK) != 0 && errno == EACCES)
        return fmt::format("permission denied at kilnard's socket {}: it admits {} and the group "
                           "{} (mode {:04o}), not {} (ask to be added to the group {})",
                           socket, UserName(info.st_uid), GroupName(info.st_gid),
                           info.st_mode & 07777, UserName(geteuid()), GroupName(info.st_gid));
    return "no host answered at " + socket + ": the socket is there, but nothing listens (" +
           detail + "; kilnard has stopped, or left the socket behind)";
}

std::string SourceUnreadable(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int error = errno;
    if (error == ENOENT)
        return file + " does not exist; nothing was recorded";
    if (error != EACCES && error != EPERM)
        return "cannot read " + file + ": " + std::strerror(error) + "; nothing was recorded";
    struct stat info {};
    std::string whose;
    if (::stat(file.c_str(), &info) == 0)
        whose = fmt::format(" (its owner is {}, its group {}, its mode {:04o})",
                            UserName(info.st_uid), GroupName(info.st_gid), info.st_mode & 07777);
    return "permission denied: " + UserName(geteuid()) + " cannot read " + file + whose +
           ", and the job reads it as you; nothing was recorded";
}

std::string JobEndWords(const RECORDING_STATUS& status) {
    switch (status.recordingStatus) {
    case RECSTAT_WRITE_ERROR: {
        std::string words = "the drive failed a write";
        if (const auto sense = DecodeSense(status.senseData))
            words += " (" + SenseSummary(*sense) + ")";
        constexpr uint8_t kWrite10 = 0x2A;
        if (status.failedCdb[0] == kWrite10)
            words += fmt::format(" at LBA {}",
                                 int32_t(uint32_t(status.failedCdb[2]) << 24 |
                                         uint32_t(status.failedCdb[3]) << 16 |
                                         uint32_t(status.failedCdb[4]) << 8 | status.failedCdb[5]));
        return words;
    }
    case RECSTAT_OPEN_FAILED:
        return "the driver could not open the source: it opens it as you, so you must be able to "
               "read it, and it must still be there";
    case RECSTAT_READ_FAILED:
        return "reading the source failed part-way (it was shortened, or its disk failed)";
    case RECSTAT_QUEUE_EMPTY:
        return "the drive waited 30 s for data that did not come";
    case RECSTAT_REFILL_TIMEOUT:
        return "the drive took no data for 300 s: it stopped writing";
    case RECSTAT_INVALID_ACTION:
    case RECSTAT_QUEUE_FAILED:
        return "the driver's queue of packets failed";
    case RECSTAT_ABORTED:
        return "the job was aborted";
    default:
        return "the job ended with recording status " + std::to_string(status.recordingStatus);
    }
}

void Report(const Failure& failure, bool json) {
    std::cerr << "kilnar: " << failure.words << "\n";
    if (!json)
        return;
    nlohmann::json out = {{"ok", false}, {"error", failure.words}};
    if (failure.status) {
        out["status"] = Hex32(*failure.status);
        out["statusName"] = StatusName(*failure.status);
    }
    std::cout << out.dump(2) << "\n";
}

} // namespace kilnar_cli
