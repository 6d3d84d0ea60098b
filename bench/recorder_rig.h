// The driver as the benchmarks drive it: Kilnar.sys loaded on the kernel stand-in and
// started by plug and play on an emulated recorder behind a SCSI bus, the way the driver
// tests set it up, without a test framework.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "build_locations.h"
#include "classpnp/pnp.h"
#include "kilnar.h"
#include "nt/system.h"
#include "scsiport/bus.h"
#include "targets/emulated_recorder.h"

namespace kilnar_bench {

using ScsiRequestFn = BOOLEAN(PDEVICE_OBJECT, UCHAR, const UCHAR*, ULONG, PVOID, BOOLEAN, ULONG,
                              PSCSI_RESULT);

// Owns everything it starts and stops it in reverse order. Throws when the driver cannot be
// loaded or the recorder does not start.
class RecorderRig {
public:
    // On an emulated recorder.
    explicit RecorderRig(targets::RecorderConfig config)
        : RecorderRig(std::make_shared<targets::EmulatedRecorder>(std::move(config))) {}

    // On any unit: a recorder the benchmark reaches by some transport.
    explicit RecorderRig(std::shared_ptr<scsiport::ScsiTarget> unit) {
        system_ = std::make_unique<nt::System>();
        // As the host's adapter: idle units start a command on its sender's thread;
        // KILNAR_BENCH_QUEUE_THREAD=1 hands every command to the unit's queue thread instead.
        scsiport::AdapterLimits limits;
        limits.startOnSenderThread = std::getenv("KILNAR_BENCH_QUEUE_THREAD") == nullptr;
        bus_ = std::make_unique<scsiport::ScsiBus>(0, limits);
        pnp_ = std::make_unique<pnp::PnpManager>();
        if (nt::DriverImage::load(imagePath(), "Kilnar", image_) != STATUS_SUCCESS)
            throw std::runtime_error("cannot load " + imagePath());
        unit_ = std::move(unit);
        recorder_ = std::dynamic_pointer_cast<targets::EmulatedRecorder>(unit_);
        PDEVICE_OBJECT pdo = bus_->plug(unit_);
        (void)pnp_->enumerate(*bus_);
        pnp::DeviceNode* node = pdo ? pnp_->findByPdo(pdo) : nullptr;
        if (node == nullptr || pnp_->addAndStart(*node, image_->driverObject()) != STATUS_SUCCESS)
            throw std::runtime_error("the recorder did not start");
        fdo_ = pnp::PnpManager::topOf(*node);
        scsiRequest_ = reinterpret_cast<ScsiRequestFn*>(image_->symbol("ScsiRequest"));
        if (fdo_ == nullptr || scsiRequest_ == nullptr)
            throw std::runtime_error("the driver's device or ScsiRequest is missing");
    }
    ~RecorderRig() {
        pnp_->removeAll();
        image_->unload();
        image_.reset();
        pnp_.reset();
        bus_.reset();
        (void)system_->joinSystemThreads(std::chrono::seconds(10));
    }
    RecorderRig(const RecorderRig&) = delete;
    RecorderRig& operator=(const RecorderRig&) = delete;

    // One command through the driver's ScsiRequest.
    [[nodiscard]] bool send(const UCHAR* cdb, UCHAR cdbLength, void* data, ULONG length,
                            bool dataOut) {
        return scsiRequest_(fdo_, cdbLength, cdb, length, data, dataOut ? TRUE : FALSE, 300,
                            nullptr) != FALSE;
    }
    // The emulated recorder, when the rig runs on one.
    targets::EmulatedRecorder& recorder() { return *recorder_; }
    nt::System& system() { return *system_; }
    PDEVICE_OBJECT fdo() const { return fdo_; }

private:
    static std::string imagePath() {
        if (const char* path = std::getenv("KILNAR_DRIVER_IMAGE"))
            return path;
        return kilnar_build::kDriverImage;
    }

    std::unique_ptr<nt::System> system_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<nt::DriverImage> image_;
    std::shared_ptr<scsiport::ScsiTarget> unit_;
    std::shared_ptr<targets::EmulatedRecorder> recorder_; // null on other units
    PDEVICE_OBJECT fdo_ = nullptr;
    ScsiRequestFn* scsiRequest_ = nullptr;
};

} // namespace kilnar_bench
