// Boot and shutdown of the in-process host.
#include "kilnar_host/host.h"
#include "build_driver_image.h"

#include <system_error>

#include "device_security.h"
#include "event_texts.h"
#include "lower_name.h"
#include "real_time_setting.h"
#include "registry/system_root.h"
#include "rootfiles/rootfiles.h"
#include "transport_units.h"

namespace kilnar_host {
namespace {

// Limits of the adapter the host presents: 64 KiB per transfer in at most 17 pages. A command
// that finds its unit idle runs on the thread that sent it: every sender waits for its
// command anyway (the driver's write thread, a client's request thread), and handing each
// WRITE to the queue thread and back cost a recording half its CPU.
scsiport::AdapterLimits HostAdapterLimits() {
    scsiport::AdapterLimits limits;
    limits.maximumTransferLength = 64 * 1024;
    limits.maximumPhysicalPages = 17;
    limits.startOnSenderThread = true;
    return limits;
}

// The driver this project builds; a root without it installed loads the build's copy.
const std::string kBuiltService = "Kilnar";

std::string Hex(NTSTATUS status) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

} // namespace

std::filesystem::path ResolveDriverImage(const HostConfig& config) {
    if (!config.driver.empty())
        return config.driver.is_absolute() ? config.driver : config.root / config.driver;
    const auto installed = config.root / "System32" / "drivers" / (config.service + ".sys");
    std::error_code error;
    if (std::filesystem::exists(installed, error) ||
        LowerName(config.service) != LowerName(kBuiltService))
        return installed;
    // An installed program finds the image installed with it; one in the build tree, the
    // image the build made.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto beside = (program.parent_path() / KILNAR_INSTALLED_DRIVER_IMAGE).lexically_normal();
        if (std::filesystem::exists(beside, error))
            return beside;
    }
    return kBuildDriverImage;
}

Host::Host(HostConfig config)
    : config_(std::move(config)), eventTexts_(std::make_unique<EventTexts>(config_.root)) {
    try {
        boot();
    } catch (...) {
        (void)tearDown();
        throw;
    }
}

Host::~Host() {
    if (!down_)
        (void)tearDown();
}

std::string Host::eventText(const nt::EventLog& log, const nt::EventRecord& record) {
    return eventTexts_->text(log, record);
}

std::vector<std::string> Host::shutdown() {
    if (down_)
        return {};
    return tearDown();
}

std::filesystem::path Host::traceLogPath() const {
    return config_.root / "log" / "trace.log";
}
std::filesystem::path Host::eventLogPath() const {
    return config_.root / "log" / "events.log";
}
std::filesystem::path Host::storePath(const DeviceConfig& device) const {
    return device.store.empty() ? std::filesystem::path() : config_.root / device.store;
}
std::filesystem::path Host::scratchPath() const {
    return config_.root / "tmp";
}
std::filesystem::path Host::burnRecordsPath() const {
    return config_.root / "burns";
}

PDEVICE_OBJECT Host::deviceObject(const Device& device) const {
    return device.node != nullptr ? pnp::PnpManager::topOf(*device.node) : nullptr;
}

void Host::createRoot() {
    if (const auto error = rootfiles::MakeRoot(config_.root))
        throw HostError("cannot make the system root " + config_.root.string() +
                        " private: " + error.message());
    // The folders of the host's own files; what a root made before held in them, readable by
    // the socket's group, becomes the owner's alone. Scratch files (disc exports on their way
    // to a client) lie in tmp.
    const std::filesystem::path folders[] = {config_.root / "System32",
                                             config_.root / "System32" / "drivers",
                                             registry::RegistryFileOf(config_.root).parent_path(),
                                             config_.root / "inf",
                                             config_.root / "discs",
                                             traceLogPath().parent_path(),
                                             scratchPath(),
                                             burnRecordsPath()};
    for (const auto& folder : folders) {
        if (const auto error = rootfiles::MakeTreePrivate(folder))
            throw HostError("cannot make " + folder.string() + " private: " + error.message());
    }
}

bool Host::reopenLogs() {
    const bool trace = system_->trace().reopenLogFile();
    const bool events = system_->eventLog().reopenStore();
    system_->trace().append(std::string("kilnard: logs reopened") +
                            (trace && events ? "" : ", but one cannot be opened") + "\n");
    return trace && events;
}

void Host::boot() {
    createRoot();
    nt::SystemOptions options;
    options.timeScale = config_.timeScale;
    const RealTimeSetting realTime = DecideRealTime(config_.realTimePriorities);
    realTimeOn_ = realTime.on;
    realTimeRefused_ = realTime.refused;
    realTimeNote_ = realTime.note;
    options.realTimePriorities = realTimeOn_;
    // A violation is collected and reported by shutdown(), not a reason to abort the host.
    options.onViolation = [this](const std::string& message) {
        std::lock_guard lock(violationsMutex_);
        violations_.push_back(message);
    };
    system_ = std::make_unique<nt::System>(options);
    const uint64_t rotateBytes = config_.limits.logRotateBytes;
    if (!system_->trace().openLogFile(traceLogPath().string(), rotateBytes))
        throw HostError("cannot open the trace log " + traceLogPath().string());
    if (!realTimeNote_.empty())
        system_->trace().append("kilnard: " + realTimeNote_ + "\n");
    if (!system_->eventLog().openStore(eventLogPath().string(), rotateBytes))
        throw HostError("cannot open the event log " + eventLogPath().string());

    for (const VolumeConfig& volume : config_.volumes) {
        if (!system_->setVolume(volume.letter, volume.path))
            throw HostError(std::string("volume ") + volume.letter + ": " + volume.path.string() +
                            " is not a directory");
    }

    if (config_.registryBinding) {
        openRegistry();
        std::lock_guard admin(adminMutex_);
        loadBootDriversLocked();
    } else {
        // The shortcut: one image under the configured service, every device bound to it.
        driverImage_ = ResolveDriverImage(config_);
        const std::string& service = config_.service;
        std::unique_ptr<nt::DriverImage> image;
        const NTSTATUS status = nt::DriverImage::load(driverImage_.string(), service, image);
        if (status != STATUS_SUCCESS)
            throw HostError("cannot load the driver image " + driverImage_.string() + " of " +
                            service + ": status " + Hex(status));
        DbgPrint("HOST: service %s loaded from %s\n", service.c_str(), driverImage_.c_str());
        std::scoped_lock lock(adminMutex_, devicesMutex_);
        images_[LowerName(service)] = {service, std::move(image)};
    }

    bus_ = std::make_unique<scsiport::ScsiBus>(0, HostAdapterLimits());
    pnp_ = std::make_unique<pnp::PnpManager>();
    plugDevices();
}

Host::Device Host::makeDevice(const DeviceConfig& config) const {
    Device device;
    device.config = config;
    device.security = DeviceSecurityOf(config_, config);
    if (config.kind == DeviceKind::EmulatedRecorder) {
        targets::RecorderConfig recorder;
        recorder.vendor = config.vendor.value_or(recorder.vendor);
        recorder.product = config.product.value_or(recorder.product);
        recorder.revision = config.revision.value_or(recorder.revision);
        recorder.serial = targets::DerivedSerial(config.name); // one per device, stable
        recorder.medium = config.medium;
        recorder.speedBytesPerSecond = config.speedBytesPerSecond;
        recorder.bufferBytes = config.bufferBytes;
        recorder.underrunProtection = config.underrunProtection;
        recorder.storePath = storePath(config);
        recorder.faults = config.faults;
        // The drive's burn time runs on the host's time scale, like every kernel wait.
        recorder.clock = std::make_shared<targets::SteadyRecorderClock>(config_.timeScale);
        try {
            device.recorder = std::make_shared<targets::EmulatedRecorder>(recorder);
        } catch (const std::system_error& error) {
            throw HostError("device " + config.name + ": cannot open its store " +
                            recorder.storePath.string() + ": " + error.what());
        }
    } else if (config.kind == DeviceKind::Iscsi || config.kind == DeviceKind::Sg) {
        device.transport = MakeTransportUnit(config);
    } else {
        targets::DiskConfig disk;
        disk.vendor = config.vendor.value_or(disk.vendor);
        disk.product = config.product.value_or(disk.product);
        disk.revision = config.revision.value_or(disk.revision);
        disk.readBytesPerSecond = config.readBytesPerSecond;
        disk.clock = std::make_shared<targets::SteadyRecorderClock>(config_.timeScale);
        device.disk = std::make_shared<targets::EmulatedDisk>(disk);
    }
    return device;
}

std::vector<std::string> Host::attachLocked(std::vector<Device> made, bool booting) {
    const size_t first = devices_.size();
    std::vector<std::string> unplaced;
    for (Device& device : made) {
        std::shared_ptr<scsiport::ScsiTarget> unit = device.recorder;
        if (!unit)
            unit = device.disk;
        if (!unit)
            unit = device.transport;
        // The bus moves on from a taken address to the next free target id.
        device.pdo = bus_->plug(unit, scsiport::UnitAddress{});
        if (device.pdo == nullptr) {
            if (booting)
                throw HostError("device " + device.config.name + ": the bus has no unit for it");
            unplaced.push_back(device.config.name);
            continue;
        }
        // Every stack built on the unit is opened under the unit's security.
        system_->setDeviceSecurity(device.pdo, device.security);
        std::lock_guard lock(devicesMutex_);
        devices_.push_back(std::move(device));
    }
    (void)pnp_->enumerate(*bus_);
    for (size_t i = first; i < devices_.size(); i++) {
        Device& device = devices_[i];
        pnp::DeviceNode* node = pnp_->findByPdo(device.pdo);
        {
            std::lock_guard lock(devicesMutex_);
            device.node = node;
        }
        if (node == nullptr) {
            if (booting)
                throw HostError("device " + device.config.name + ": plug and play did not find it");
            std::lock_guard lock(devicesMutex_);
            device.startStatus = STATUS_NO_SUCH_DEVICE;
            continue;
        }
        // A unit the driver refuses, or one no driver is for, stays on the bus without a
        // stack; the host still runs.
        const NTSTATUS status = startBoundLocked(device);
        std::lock_guard lock(devicesMutex_);
        device.startStatus = status;
        publishNodesLocked();
    }
    return unplaced;
}

Host::Device Host::failedDevice(const DeviceConfig& config, const std::string& why) const {
    Device device;
    device.config = config;
    device.error = why;
    device.startStatus = STATUS_NO_SUCH_DEVICE;
    DbgPrint("HOST: device %s is left out: %s\n", config.name.c_str(), why.c_str());
    return device;
}

void Host::plugDevices() {
    std::vector<Device> made, failed;
    for (const DeviceConfig& config : config_.devices) {
        try {
            made.push_back(makeDevice(config));
        } catch (const HostError& error) {
            failed.push_back(failedDevice(config, error.what()));
        }
    }
    std::lock_guard admin(adminMutex_);
    {
        std::lock_guard lock(devicesMutex_);
        for (Device& device : failed)
            devices_.push_back(std::move(device));
    }
    (void)attachLocked(std::move(made), true);
}

void Host::publishNodesLocked() {
    for (Device& device : devices_) {
        device.seen = {};
        if (device.node == nullptr)
            continue;
        device.seen.added = device.node->added;
        device.seen.started = device.node->started;
        device.seen.removed = device.node->removed;
        device.seen.hardwareIds = device.node->hardwareIds;
    }
}

std::vector<Host::Device> Host::devices() const {
    std::lock_guard lock(devicesMutex_);
    return devices_;
}

void Host::visitDevices(const std::function<void(const std::vector<Device>&)>& visit) const {
    std::scoped_lock lock(adminMutex_, devicesMutex_);
    visit(devices_);
}

std::vector<std::string> Host::tearDown() {
    std::unique_lock admin(adminMutex_);
    {
        std::lock_guard lock(devicesMutex_);
        down_ = true;
    }
    // The removals wait for the requests still in the driver; clients meanwhile see the
    // host going down instead of waiting for it.
    if (pnp_)
        pnp_->removeAll();
    std::map<std::string, LoadedDriver> images;
    {
        std::lock_guard lock(devicesMutex_);
        for (Device& device : devices_)
            device.node = nullptr;
        publishNodesLocked();
        images.swap(images_);
    }
    for (auto& [key, loaded] : images)
        loaded.image->unload();
    images.clear();
    pnp_.reset();
    bus_.reset();
    std::vector<std::string> problems;
    if (system_) {
        if (!system_->joinSystemThreads(std::chrono::seconds(10)))
            problems.push_back("system threads still running after 10 s");
        for (auto& problem : system_->checkClean())
            problems.push_back(std::move(problem));
    }
    {
        std::lock_guard lock(violationsMutex_);
        problems.insert(problems.begin(), violations_.begin(), violations_.end());
        violations_.clear();
    }
    {
        std::lock_guard lock(devicesMutex_);
        devices_.clear();
    }
    system_.reset();
    return problems;
}

} // namespace kilnar_host
