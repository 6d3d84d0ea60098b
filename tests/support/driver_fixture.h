// A test that runs the Kilnar driver image on the platform: a SCSI bus with scripted
// targets, the plug-and-play manager, and the image loaded fresh for each test.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "build_locations.h"
#include "classpnp/pnp.h"
#include "scripted_target.h"
#include "scsiport/bus.h"
#include "system_fixture.h"

namespace kilnar_test {

inline std::shared_ptr<ScriptedTarget> MakeTarget(const std::string& vendor,
                                                  const std::string& product,
                                                  const std::string& revision = "1.00",
                                                  uint8_t peripheralType = 5) {
    scsiport::InquiryIdentity identity;
    identity.vendor = vendor;
    identity.product = product;
    identity.revision = revision;
    identity.peripheralType = peripheralType;
    identity.removable = peripheralType == 5;
    return std::make_shared<ScriptedTarget>(identity);
}

class DriverFixture : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        bus_ = std::make_unique<scsiport::ScsiBus>(0);
        pnp_ = std::make_unique<pnp::PnpManager>();
    }

    void TearDown() override {
        if (pnp_)
            pnp_->removeAll();
        if (image_)
            image_->unload();
        image_.reset();
        pnp_.reset();
        bus_.reset();
        SystemFixture::TearDown();
    }

    static std::string driverImagePath() {
        if (const char* path = std::getenv("KILNAR_DRIVER_IMAGE"))
            return path;
        return kilnar_build::kDriverImage;
    }

    // Loads Kilnar.sys and calls its entry; the entry's status is returned.
    NTSTATUS loadDriver() { return nt::DriverImage::load(driverImagePath(), "Kilnar", image_); }

    template <typename T>
    T* symbol(const char* name) {
        return reinterpret_cast<T*>(image_->symbol(name));
    }

    // Plugs a scripted unit into the bus and, unless it is left alone, hands it to the driver
    // and starts it. Returns the unit's node.
    pnp::DeviceNode* plug(std::shared_ptr<ScriptedTarget> target, bool bind = true) {
        PDEVICE_OBJECT pdo = bus_->plug(target, nextAddress());
        (void)pnp_->enumerate(*bus_);
        pnp::DeviceNode* node = pnp_->findByPdo(pdo);
        if (node != nullptr && bind)
            lastAddStatus_ = pnp_->addAndStart(*node, image_->driverObject());
        return node;
    }

    pnp::DeviceNode* plugRecorder(const std::string& vendor = "KILNAR",
                                  const std::string& product = "TEST RECORDER") {
        return plug(MakeTarget(vendor, product));
    }

    scsiport::UnitAddress nextAddress() {
        scsiport::UnitAddress address;
        address.target = nextTarget_++;
        return address;
    }

    static PDEVICE_OBJECT fdoOf(const pnp::DeviceNode* node) {
        return node ? pnp::PnpManager::topOf(*node) : nullptr;
    }

    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<nt::DriverImage> image_;
    NTSTATUS lastAddStatus_ = STATUS_SUCCESS;
    uint8_t nextTarget_ = 0;
};

} // namespace kilnar_test
