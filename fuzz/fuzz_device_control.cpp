// Device control as a client application sends it through the host: each record of the input
// becomes one control request with a code from the driver's list (its private codes, the SCSI
// pass-through and the standard storage codes it answers), an output length, input bytes and
// client memory regions at a few addresses that the input may embed as pointers (the
// pass-through's data buffer, a SCSI operation's buffer). The requests run on handles to the
// recorder and the cache drive that a local user opened once, through the same code that runs
// a connection's Control request (the regions' checks, the client's address space, the
// driver), on the fuzzer's thread: a request still waiting in the driver after a short bound
// (a cache drive's lock held by an earlier input, say) is cancelled there, as a client's
// cancel would.
//
// Input: [u8 device] then records of [u8 code][u16 output length][u16 input length][input]
// [u8 regions], each region [u8 address][u8 access][u32 length] and, when readable, its bytes
// from the input (zeros past its end).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_run.h"
#include "host_under_test.h"
#include "kilnar/KilnarIoctl.h"
#include "nt/scsi.h"
#include "nt/storage.h"
#include "region_address_space.h"

namespace {

namespace wire = kilnar::wire;

constexpr uint32_t kCodes[] = {
    IOCTL_CDRECORDER_EXEC_SCSI_OPERATION,
    IOCTL_CDRECORDER_QUERY_PARAMETERS,
    IOCTL_CDRECORDER_RECORD_DISC,
    IOCTL_CDRECORDER_RECORDING_STATUS,
    IOCTL_CDRECORDER_CACHE_DRIVE_CREATE,
    IOCTL_CDRECORDER_INIT_CACHE_LOCK,
    IOCTL_CDRECORDER_LOCK_CACHE_DRIVE,
    IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE,
    IOCTL_CDRECORDER_RECORD_DISC_EX,
    IOCTL_CDRECORDER_ALLOCATE_CACHE,
    IOCTL_CDRECORDER_DEALLOCATE_CACHE,
    IOCTL_CDRECORDER_RECORD_DISC_EX2,
    IOCTL_CDRECORDER_QUERY_PROPERTIES,
    IOCTL_SCSI_PASS_THROUGH,
    IOCTL_SCSI_GET_ADDRESS,
    IOCTL_STORAGE_QUERY_PROPERTY,
    IOCTL_STORAGE_CHECK_VERIFY,
    IOCTL_CDROM_READ_TOC,
    IOCTL_CDROM_GET_DRIVE_GEOMETRY,
};
// Where client memory may lie: low, typical heap and stack addresses, the top of the address
// space and the address that wraps.
constexpr uint64_t kAddresses[] = {0x10000, 0x7F0000001000, 0x7FFFFFFFF000, 0xFFFFFFFFFFFFF000, 0};

// Reads little-endian fields; past the end of the input everything reads as zero.
class Fields {
public:
    explicit Fields(std::span<const uint8_t> data) : data_(data) {}
    [[nodiscard]] bool more() const { return !data_.empty(); }
    uint64_t number(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= uint64_t(next()) << (8 * i);
        return value;
    }
    std::vector<uint8_t> bytes(size_t length) {
        std::vector<uint8_t> out(length);
        for (auto& byte : out)
            byte = next();
        return out;
    }

private:
    uint8_t next() {
        if (data_.empty())
            return 0;
        const uint8_t byte = data_.front();
        data_ = data_.subspan(1);
        return byte;
    }
    std::span<const uint8_t> data_;
};

// Cancels the request in flight once it has waited longer than its bound.
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void arm(nt::RequestCancel& cancel, std::chrono::milliseconds bound) {
        std::lock_guard lock(mutex_);
        cancel_ = &cancel;
        deadline_ = std::chrono::steady_clock::now() + bound;
        changed_.notify_all();
    }
    // After it, the cancel is no longer touched (a cancel in progress finishes first).
    void disarm() {
        std::lock_guard lock(mutex_);
        cancel_ = nullptr;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (cancel_ == nullptr) {
                changed_.wait(lock);
            } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout &&
                       cancel_ != nullptr && std::chrono::steady_clock::now() >= deadline_) {
                (void)std::exchange(cancel_, nullptr)->cancel();
            }
        }
    }

    std::mutex mutex_; // guards cancel_, deadline_ and stopping_
    std::condition_variable changed_;
    nt::RequestCancel* cancel_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    bool stopping_ = false;
    std::thread thread_;
};

// The host with a handle on each device, opened once by the local user.
class Devices {
public:
    Devices() {
        nt::TokenScope user(host_.stranger());
        for (const char* name : {"rec0", "cache"}) {
            std::unique_ptr<nt::DeviceHandle> handle;
            const NTSTATUS status =
                client([&] { return nt::DeviceHandle::open(host_.host().resolve(name), handle); });
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "%s did not open: 0x%08X\n", name, unsigned(status));
                abort();
            }
            handles_.emplace_back(std::move(handle));
        }
    }
    ~Devices() {
        nt::TokenScope user(host_.stranger());
        client([&] {
            handles_.clear();
            return STATUS_SUCCESS;
        });
    }

    // Runs one request as the connection's Control would, the host's limits included.
    void control(size_t device, const wire::ControlRequest& request) {
        uint64_t regionBytes = 0;
        for (const auto& region : request.regions)
            regionBytes += region.length;
        if (regionBytes > host_.host().config().limits.regionBytesPerRequest)
            return; // refused before anything runs
        nt::TokenScope user(host_.stranger());
        nt::RequestCancel cancel;
        // Short: once an input has locked the cache drive, every later lock request of every
        // input waits this long, and a run's inputs are mostly such waits at 50 ms.
        watchdog_.arm(cancel, std::chrono::milliseconds(5));
        const auto outcome = kilnar_host::detail::RunControl(request, handles_[device], &cancel,
                                                             nullptr, host_.stranger());
        watchdog_.disarm();
        // What goes back must fit the reply the connection would build.
        if (outcome.reply.output.size() > request.outputLength)
            abort();
    }

private:
    template <typename Call>
    static NTSTATUS client(Call call) {
        const kilnar_host::detail::RegionAddressSpace noMemory;
        nt::ClientScope scope(UserMode, &noMemory);
        return call();
    }

    kilnar_fuzz::HostUnderTest host_;
    std::vector<std::shared_ptr<nt::DeviceHandle>> handles_;
    Watchdog watchdog_; // before the handles close, nothing of it is left running
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Devices devices;
    if (size < 1)
        return 0;
    Fields fields({data, size});
    const size_t device = fields.number(1) & 1;
    while (fields.more()) {
        wire::ControlRequest request;
        request.handle = 1;
        request.code = kCodes[fields.number(1) % std::size(kCodes)];
        request.outputLength = uint32_t(fields.number(2));
        request.input = fields.bytes(fields.number(2) % 4096);
        const uint64_t regions = fields.number(1) % 4;
        for (uint64_t i = 0; i < regions; ++i) {
            wire::Region region;
            region.address = kAddresses[fields.number(1) % std::size(kAddresses)];
            region.access = uint8_t(fields.number(1) & 3);
            region.length = uint32_t(fields.number(4));
            // A readable region carries its bytes (kept small); others may claim any length.
            if (region.access & wire::kRegionRead) {
                region.length %= 8193;
                region.bytes = fields.bytes(region.length);
            }
            request.regions.push_back(std::move(region));
        }
        // As the connection's reader takes it: through the wire and its checks.
        wire::Writer body;
        wire::WriteControlRequest(body, request);
        wire::Reader reader(body.data());
        wire::ControlRequest decoded;
        if (!kilnar_host::detail::WellFormedControl(reader, decoded) || !reader.atEnd())
            continue; // the connection would close here
        devices.control(device, decoded);
    }
    return 0;
}
