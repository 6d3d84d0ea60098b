/*
 * Turns a device's configuration into a live SCSI target in two steps: open the transport (an
 * iSCSI session or an sg node), then let the target class build a unit on it. Both steps report
 * through the same `error` string, so one check for a null unit covers either failure and becomes
 * a HostError.
 */
#include "transport_units.h"

#include "kilnar_host/host.h"
#include "targets/iscsi_target.h"
#include "targets/sg_target.h"

namespace kilnar_host {
namespace {

std::shared_ptr<scsiport::ScsiTarget> MakeIscsiUnit(const DeviceConfig& config) {
    targets::IscsiConfig iscsi;
    iscsi.url = config.url;
    iscsi.initiatorName = config.initiatorName;
    iscsi.timeoutSeconds = config.timeoutSeconds;
    std::string error;
    // Without a CHAP file the user and secret keep their defaults and no file is read.
    if (!config.chapFile.empty() &&
        !targets::ReadChapFile(config.chapFile.string(), iscsi.chapUser, iscsi.chapSecret, error))
        throw HostError("device " + config.name + ": " + error);
    auto session = targets::MakeLibiscsiSession(iscsi, error);
    std::shared_ptr<targets::IscsiTarget> unit =
        session ? targets::IscsiTarget::create(std::move(session), config.timeoutSeconds, error)
                : nullptr;
    if (!unit)
        throw HostError("device " + config.name + ": " + error);
    return unit;
}

std::shared_ptr<scsiport::ScsiTarget> MakeSgUnit(const DeviceConfig& config) {
    std::string error;
    auto node = targets::OpenSgDevice(config.path.string(), error);
    std::shared_ptr<targets::SgTarget> unit =
        node ? targets::SgTarget::create(std::move(node), error) : nullptr;
    if (!unit)
        throw HostError("device " + config.name + ": " + config.path.string() + ": " + error);
    return unit;
}

} // namespace

std::shared_ptr<scsiport::ScsiTarget> MakeTransportUnit(const DeviceConfig& config) {
    // Any kind other than Iscsi is opened as an sg node, so callers must pass only configurations
    // of these two kinds.
    return config.kind == DeviceKind::Iscsi ? MakeIscsiUnit(config) : MakeSgUnit(config);
}

} // namespace kilnar_host
