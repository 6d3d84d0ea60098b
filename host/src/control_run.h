// One device-control request of a remote client run on an open handle: its memory regions
// checked and copied into a client address space of their own, the request sent to the driver
// in that space, and what the client gets back. The connection's Control op runs it on a
// request thread; the device-control fuzz target runs it directly.
#pragma once

#include <memory>
#include <string>

#include "kilnar/protocol.h"
#include "nt/system.h"

namespace kilnar_host::detail {

class ControlObserver;

struct ControlOutcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::string refusal; // set when the host refused the request before the driver saw it
    kilnar::wire::ControlReply reply;
};

// Reads a control request's fields; false when they or its regions are malformed (unknown
// access bits, bytes that do not match a region's access and length).
[[nodiscard]] bool WellFormedControl(kilnar::wire::Reader& reader,
                                     kilnar::wire::ControlRequest& request);

// The request runs as the client (`token`) and holds `handle` only while the driver has it.
// `cancel` (may be null) cancels the request in the driver. `observer` (may be null) sees the
// request go by and may give it an identity of its own.
[[nodiscard]] ControlOutcome RunControl(const kilnar::wire::ControlRequest& request,
                                        std::shared_ptr<nt::DeviceHandle> handle,
                                        nt::RequestCancel* cancel, ControlObserver* observer,
                                        const std::shared_ptr<const nt::AccessToken>& token);

} // namespace kilnar_host::detail
