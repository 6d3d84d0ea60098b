// Test writes (simulation): with the write-parameters page's Test Write set on a medium that
// has it (CD-R, CD-RW, DVD-R, DVD-RW in sequential recording, DVD-R DL), the drive takes
// WRITEs at a simulated next writable address, fills and drains its buffer at the write speed,
// pads and closes as it would, and records nothing: the disc stays as it was. A medium
// without test write refuses the bit in MODE SELECT, and a WRITE while the bit is still set
// from an earlier disc (so that nothing is recorded for real by mistake).
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

bool Impl::simulating() const {
    return testWriteSelected() && disc && disc->geometry().testWrite && !disc->overwriting();
}

int64_t Impl::simulatedNextWritable() const {
    return simulation ? simulation->next : disc->nextWritable().value_or(-1);
}

void Impl::simulateBlocks(int64_t lba, uint32_t blocks) {
    if (!simulation) {
        const auto& tracks = disc->tracks();
        simulation = Simulation{lba, tracks.empty() ? 1 : tracks.back().number + 1};
    } else if (simulation->trackClosed) {
        ++simulation->track;
        simulation->trackClosed = false;
    }
    simulation->next = lba + blocks;
}

void Impl::padSimulatedUnit() {
    if (!simulation)
        return;
    const int64_t unit = disc->geometry().recordingUnit;
    simulation->next = (simulation->next + unit - 1) / unit * unit;
}

ScsiOutcome Impl::closeSimulated(detail::CloseAction action, uint32_t track, bool immediate,
                                 Lock& lock, const scsiport::CommandAbort* abort) {
    using detail::CloseAction;
    if (!simulation || (action == CloseAction::CloseTrack && simulation->trackClosed))
        return Check(sense::kCommandSequenceError);
    if (action == CloseAction::CloseTrack && track != simulation->track)
        return Check(sense::kInvalidFieldInCdb);
    DeviceDuration burning{0};
    if (auto failed = burnBeforeClose(immediate, lock, burning, abort))
        return *failed;
    padSimulatedUnit();
    if (action == CloseAction::CloseTrack)
        simulation->trackClosed = true;
    else
        simulation.reset(); // the disc is as it was before the test
    if (immediate)
        longWriteEnd =
            clock->now() + burning + detail::CloseDuration(action != CloseAction::CloseTrack);
    return scsiport::Good();
}

} // namespace targets
