// A bus with one scripted unit, inside a fresh system.
#pragma once

#include <memory>

#include "port_client.h"
#include "scripted_target.h"
#include "scsiport/bus.h"

namespace scsiport_test {

inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;

class PortTest : public kilnar_test::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        target_ = std::make_shared<kilnar_test::ScriptedTarget>();
        // limits() is virtual and called here, not in a constructor, so a derived fixture's
        // override decides the limits of the bus.
        bus_ = std::make_unique<scsiport::ScsiBus>(2, limits());
        pdo_ = bus_->plug(target_, {0, 1, 3, 0});
        ASSERT_NE(pdo_, nullptr);
    }
    void TearDown() override {
        // The bus must go while the system its devices were created in still exists.
        bus_.reset();
        SystemFixture::TearDown();
    }
    virtual scsiport::AdapterLimits limits() const {
        scsiport::AdapterLimits l;
        l.maximumTransferLength = 0x20000;
        l.maximumPhysicalPages = 33;
        l.alignmentMask = FILE_QUAD_ALIGNMENT;
        return l;
    }

    // Shared with the bus, so a test can script replies and inspect commands while the unit is
    // plugged in.
    std::shared_ptr<kilnar_test::ScriptedTarget> target_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    // Not owned here: it is no longer valid once a test destroys the unit or the bus goes.
    PDEVICE_OBJECT pdo_ = nullptr;
};

} // namespace scsiport_test
