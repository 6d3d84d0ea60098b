// A host booted on a temporary root at a small time scale, with a server that the tests reach
// over socket pairs as clients of their choosing. Each test ends with the host shut down and
// nothing left for the verifier to find.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "nt/scsi.h"
#include "wire_client.h"

namespace kilnar_test {

namespace fs = std::filesystem;

// A DVD+R recorder whose disc lives in the root, and a cache drive.
inline const char* const kServerDevices = R"(
[[device]]
name = "rec0"
kind = "emulated-recorder"
medium = "dvd+r"
store = "discs/rec0.disc"
[[device]]
name = "cache"
kind = "emulated-disk"
)";

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-server-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const auto config = kilnar_host::HostConfig::parse("[host]\nroot = \"" + root_.string() +
                                                               "\"\ntime_scale = 0.001\n" +
                                                               hostSettings() + kServerDevices,
                                                           "server-test.toml");
        host_ = std::make_unique<kilnar_host::Host>(config);
        server_ = std::make_unique<kilnar_host::Server>(*host_);
    }
    // More keys of the [host] table, one per line.
    [[nodiscard]] virtual std::string hostSettings() const { return {}; }

    void TearDown() override {
        if (server_)
            server_->stop();
        server_.reset();
        if (host_) {
            EXPECT_EQ(host_->shutdown(), std::vector<std::string>{}) << "verifier findings";
        }
        host_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A connection served for `token` (the host's own user by default: an administrator).
    std::unique_ptr<WireClient> connect(std::shared_ptr<const nt::AccessToken> token = nullptr) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        server_->serve(fds[0], token ? token : kilnar_host::Server::SelfToken());
        return std::make_unique<WireClient>(fds[1]);
    }

    // Someone who is neither root nor the host's own user, but in the socket's group (here the
    // host's own), which may open the devices by default.
    static std::shared_ptr<const nt::AccessToken> Stranger() {
        auto token = std::make_shared<nt::AccessToken>();
        token->uid = geteuid() + 4242;
        token->gid = getegid() + 4242;
        token->groups = {uint32_t(getegid())};
        return token;
    }

    // Opens DEVICE; the handle (0 when refused, with the status in `status`).
    uint32_t open(WireClient& client, const std::string& name, uint32_t* status = nullptr) {
        const auto reply = client.call(wire::Op::Open, StringBody(name));
        EXPECT_TRUE(reply.has_value());
        if (!reply)
            return 0;
        if (status)
            *status = reply->prefix.status;
        uint32_t handle = 0;
        auto r = reply->reader();
        if (reply->prefix.status != uint32_t(STATUS_SUCCESS) || !r.u32(handle) || !r.atEnd())
            return 0;
        return handle;
    }

    struct ControlOutcome {
        uint32_t status = 0;
        std::string error;
        bool driverSaw = false; // the reply carries the driver's result
        wire::ControlReply reply;
    };
    ControlOutcome control(WireClient& client, const wire::ControlRequest& request) {
        wire::Writer w;
        wire::WriteControlRequest(w, request);
        const auto reply = client.call(wire::Op::Control, w.data());
        ControlOutcome outcome;
        EXPECT_TRUE(reply.has_value()) << "the connection ended";
        if (!reply)
            return outcome;
        outcome.status = reply->prefix.status;
        outcome.error = reply->prefix.error;
        auto r = reply->reader();
        if (!r.atEnd()) {
            EXPECT_TRUE(wire::ReadControlReply(r, outcome.reply) && r.atEnd());
            outcome.driverSaw = true;
        }
        return outcome;
    }

    // Waits until the trace captured so far holds `needle` (bounded, as a guard against a hang).
    static bool awaitTrace(const nt::TraceCapture& trace, std::string_view needle) {
        nt::DebugTrace& log = nt::System::current().trace();
        for (int round = 0; round < 600 && !trace.contains(needle); round++)
            (void)log.waitFor(log.nextSequence(), std::chrono::milliseconds(100));
        return trace.contains(needle);
    }

    fs::path root_;
    std::unique_ptr<kilnar_host::Host> host_;
    std::unique_ptr<kilnar_host::Server> server_;
};

// --- SCSI pass-through records --------------------------------------------------------------

inline constexpr uint32_t kBlock = 2048;
// Where the tests' client keeps its data buffers: an address in user space the host never
// dereferences itself.
inline constexpr uint64_t kClientBuffer = 0x7F1200340000ULL;

inline std::vector<uint8_t> Cdb10(uint8_t opcode, int64_t lba, uint16_t blocks) {
    const auto a = uint32_t(int32_t(lba));
    return {opcode,     0, uint8_t(a >> 24),     uint8_t(a >> 16), uint8_t(a >> 8),
            uint8_t(a), 0, uint8_t(blocks >> 8), uint8_t(blocks),  0};
}

// Blocks whose bytes tell where they belong.
inline std::vector<uint8_t> Pattern(int64_t lba, uint16_t blocks) {
    std::vector<uint8_t> bytes(size_t(blocks) * kBlock);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t((lba + int64_t(i / kBlock)) * 13 + int64_t(i % kBlock) * 7);
    return bytes;
}

// `timeOut` in seconds of the host's time; the port ends the command when it passes.
inline SCSI_OPERATION_REQUEST Operation(const std::vector<uint8_t>& cdb, bool dataOut,
                                        uint64_t dataAddress, uint32_t dataLength,
                                        uint16_t timeOut = 30) {
    SCSI_OPERATION_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.cdb, cdb.data(), cdb.size());
    request.cdbLength = uint8_t(cdb.size());
    request.dataOut = dataOut ? 1 : 0;
    request.timeOut = timeOut;
    request.dataLength = dataLength;
    request.dataBuffer = uint32_t(dataAddress);
    request.dataBufferHigh = uint32_t(dataAddress >> 32);
    request.senseLength = 18;
    return request;
}

inline std::vector<uint8_t> BytesOf(const SCSI_OPERATION_REQUEST& request) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
    return {bytes, bytes + sizeof(request)};
}

inline SCSI_OPERATION_REQUEST RecordOf(const std::vector<uint8_t>& bytes) {
    SCSI_OPERATION_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(&request, bytes.data(), std::min(bytes.size(), sizeof(request)));
    return request;
}

// A pass-through control request whose data buffer is `region` (or none).
inline wire::ControlRequest PassThrough(uint32_t handle, const SCSI_OPERATION_REQUEST& record,
                                        std::optional<wire::Region> region) {
    wire::ControlRequest request;
    request.handle = handle;
    request.code = IOCTL_CDRECORDER_EXEC_SCSI_OPERATION;
    request.input = BytesOf(record);
    request.outputLength = sizeof(SCSI_OPERATION_REQUEST);
    if (region)
        request.regions.push_back(*region);
    return request;
}

inline wire::Region ReadableRegion(uint64_t address, std::vector<uint8_t> bytes) {
    wire::Region region;
    region.address = address;
    region.length = uint32_t(bytes.size());
    region.access = wire::kRegionRead;
    region.bytes = std::move(bytes);
    return region;
}

inline wire::Region WritableRegion(uint64_t address, uint32_t length) {
    wire::Region region;
    region.address = address;
    region.length = length;
    region.access = wire::kRegionWrite;
    return region;
}

} // namespace kilnar_test
