// Which driver a device binds to when the registry decides. At boot the host loads every
// kernel-driver service that starts with the system. A device's installation record,
// HKLM\SYSTEM\CurrentControlSet\Enum\<instance path> with its Service value, binds it to that
// service's driver; a device without a record is matched, most specific hardware ID first,
// against the models of the INFs in <root>/inf, and the service its model adds is loaded on
// demand (when its key exists), recorded and started. A device nothing matches stays bare.
// A record may also say who may open its device (Owner, Group, Mode), over the configuration.
#include <cstdio>
#include <system_error>

#include "device_security.h"
#include "inf_models.h"
#include "kilnar_host/host.h"
#include "lower_name.h"
#include "registry/registry.h"
#include "registry/services.h"
#include "registry/system_root.h"

namespace kilnar_host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnumPath = "SYSTEM\\CurrentControlSet\\Enum\\";

std::string Hex(NTSTATUS status) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

// `file` as a path beneath `root` ("inf\oem0.inf"), or nullopt when it lies outside (links
// followed, so none leads out).
std::optional<std::string> BeneathRoot(const fs::path& root, const fs::path& file) {
    std::error_code error;
    const fs::path base = fs::weakly_canonical(root, error);
    if (error)
        return std::nullopt;
    const fs::path full = fs::weakly_canonical(file, error);
    if (error)
        return std::nullopt;
    const fs::path relative = full.lexically_relative(base);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::nullopt;
    std::string text = relative.generic_string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// The INFs of the store, in name order so that the choice between two is the same each boot;
// a link that leads out of the root is passed over, as an update refuses it.
std::vector<fs::path> StoreInfs(const fs::path& root) {
    std::vector<fs::path> infs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "inf", error))
        if (LowerName(entry.path().extension().string()) == ".inf" &&
            BeneathRoot(root, entry.path()))
            infs.push_back(entry.path());
    std::sort(infs.begin(), infs.end());
    return infs;
}

} // namespace

void Host::openRegistry() {
    const fs::path file = registry::RegistryFileOf(config_.root);
    if (const auto error = registry::Registry::open(file, registry_); error != registry::Error::Ok)
        throw HostError("cannot open the registry " + file.string() + ": " +
                        registry::ErrorName(error));
}

void Host::loadBootDriversLocked() {
    std::vector<registry::ServiceEntry> services;
    if (const auto error = registry::ReadServices(*registry_, services);
        error != registry::Error::Ok)
        throw HostError(std::string("cannot read the services from the registry: ") +
                        registry::ErrorName(error));
    for (const auto& service : services) {
        if (!service.loadsWithSystem())
            continue;
        // A driver that does not load is in the trace; the host runs without it.
        NTSTATUS status = STATUS_SUCCESS;
        (void)loadServiceLocked(service.name, status);
    }
}

nt::DriverImage* Host::loadServiceLocked(const std::string& name, NTSTATUS& status) {
    status = STATUS_SUCCESS;
    if (const auto found = images_.find(LowerName(name)); found != images_.end())
        return found->second.image.get();
    status = STATUS_DRIVER_UNABLE_TO_LOAD;
    if (!registry_)
        return nullptr;
    std::vector<registry::ServiceEntry> services;
    if (registry::ReadServices(*registry_, services) != registry::Error::Ok)
        return nullptr;
    const registry::ServiceEntry* service = nullptr;
    for (const auto& entry : services)
        if (SameId(entry.name, name))
            service = &entry;
    if (service == nullptr) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
        DbgPrint("HOST: no service key for %s\n", name.c_str());
        return nullptr;
    }
    if (service->type != registry::kServiceKernelDriver ||
        service->start == registry::kStartDisabled) {
        DbgPrint("HOST: service %s is no kernel driver that may start\n", name.c_str());
        return nullptr;
    }
    const auto image = registry::ResolveRootPath(config_.root, service->imagePath);
    if (!image) {
        DbgPrint("HOST: service %s: ImagePath \"%s\" names no file beneath the root\n",
                 service->name.c_str(), service->imagePath.c_str());
        return nullptr;
    }
    std::unique_ptr<nt::DriverImage> loaded;
    status = nt::DriverImage::load(image->string(), service->name, loaded);
    if (status != STATUS_SUCCESS) {
        DbgPrint("HOST: service %s: the driver image %s did not load: %s\n", service->name.c_str(),
                 image->c_str(), Hex(status).c_str());
        return nullptr;
    }
    DbgPrint("HOST: service %s loaded from %s\n", service->name.c_str(), image->c_str());
    std::lock_guard lock(devicesMutex_);
    auto& slot = images_[LowerName(service->name)];
    slot = {service->name, std::move(loaded)};
    return slot.image.get();
}

PDRIVER_OBJECT Host::driverForLocked(const pnp::DeviceNode& node, std::string& service) {
    service.clear();
    if (!registry_) {
        // The configured image binds everything.
        const LoadedDriver& only = images_.begin()->second;
        service = only.service;
        return only.image->driverObject();
    }
    NTSTATUS status = STATUS_SUCCESS;
    registry::KeyId record = 0;
    registry::Value value;
    if (registry_->openKey(registry_->hive(registry::Hive::LocalMachine),
                           std::string(kEnumPath) + node.instancePath,
                           record) == registry::Error::Ok &&
        registry_->queryValue(record, "Service", value) == registry::Error::Ok) {
        const std::string recorded = registry::StringOf(value);
        nt::DriverImage* image = loadServiceLocked(recorded, status);
        if (image == nullptr)
            return nullptr;
        service = images_[LowerName(recorded)].service;
        return image->driverObject();
    }
    const auto infs = StoreInfs(config_.root);
    std::vector<std::pair<fs::path, std::vector<InfModel>>> store;
    for (const auto& inf : infs)
        if (auto models = ReadInfModels(inf))
            store.emplace_back(inf, std::move(*models));
    for (const auto& id : node.hardwareIds) {
        for (const auto& [inf, models] : store) {
            for (const auto& model : models) {
                if (model.service.empty() || !SameId(model.hardwareId, id))
                    continue;
                nt::DriverImage* image = loadServiceLocked(model.service, status);
                if (image == nullptr)
                    continue;
                service = images_[LowerName(model.service)].service;
                writeRecordLocked(node, service, "inf\\" + inf.filename().string());
                return image->driverObject();
            }
        }
    }
    return nullptr;
}

void Host::writeRecordLocked(const pnp::DeviceNode& node, const std::string& service,
                             const std::string& inf) {
    registry::KeyId record = 0;
    bool created = false;
    auto error = registry_->createKey(registry_->hive(registry::Hive::LocalMachine),
                                      std::string(kEnumPath) + node.instancePath, record, created);
    if (error == registry::Error::Ok)
        error = registry_->setValue(record, "Service", uint32_t(registry::ValueType::String),
                                    registry::StringData(service));
    if (error == registry::Error::Ok)
        error =
            registry_->setValue(record, "HardwareID", uint32_t(registry::ValueType::MultiString),
                                registry::MultiStringData(node.hardwareIds));
    if (error == registry::Error::Ok)
        error = registry_->setValue(record, "InfPath", uint32_t(registry::ValueType::String),
                                    registry::StringData(inf));
    // The device runs bound all the same; the next boot matches it again.
    if (error != registry::Error::Ok)
        DbgPrint("HOST: cannot record %s as bound to %s: %s\n", node.instancePath.c_str(),
                 service.c_str(), registry::ErrorName(error));
}

void Host::applyRecordedSecurityLocked(Device& device) {
    registry::KeyId record = 0;
    if (registry_->openKey(registry_->hive(registry::Hive::LocalMachine),
                           std::string(kEnumPath) + device.node->instancePath,
                           record) != registry::Error::Ok)
        return;
    RecordedSecurity recorded;
    registry::Value value;
    if (registry_->queryValue(record, "Owner", value) == registry::Error::Ok)
        recorded.owner = registry::StringOf(value);
    if (registry_->queryValue(record, "Group", value) == registry::Error::Ok)
        recorded.group = registry::StringOf(value);
    uint32_t mode = 0;
    if (registry_->queryValue(record, "Mode", value) == registry::Error::Ok) {
        // A mode that is no number must not leave the device open by the configuration's.
        recorded.mode = registry::DwordOf(value, mode) ? mode : 0;
    }
    if (recorded.empty())
        return;
    nt::DeviceSecurity security;
    try {
        security = WithRecordedSecurity(device.security, recorded, device.config.name);
    } catch (const HostError& error) {
        // A record that names nobody closes the device to all but the administrators rather
        // than leaving it open by the configuration's looser rules.
        DbgPrint("HOST: %s: closed to all but administrators\n", error.what());
        security = device.security;
        security.mode = 0;
    }
    system_->setDeviceSecurity(device.pdo, security);
    std::lock_guard lock(devicesMutex_);
    device.security = security;
}

NTSTATUS Host::startBoundLocked(Device& device) {
    pnp::DeviceNode& node = *device.node;
    if (registry_)
        applyRecordedSecurityLocked(device);
    PDRIVER_OBJECT driver = nullptr;
    if (!device.service.empty()) {
        NTSTATUS status = STATUS_SUCCESS;
        nt::DriverImage* image = loadServiceLocked(device.service, status);
        if (image == nullptr)
            return status;
        driver = image->driverObject();
    } else {
        std::string service;
        driver = driverForLocked(node, service);
        std::lock_guard lock(devicesMutex_);
        device.service = service;
    }
    if (driver == nullptr)
        return STATUS_SUCCESS; // nothing is for this unit: it stays on the bus, bare
    return pnp_->addAndStart(node, driver);
}

std::vector<std::string> Host::loadedDrivers() const {
    std::lock_guard lock(devicesMutex_);
    std::vector<std::string> names;
    for (const auto& [key, loaded] : images_)
        names.push_back(loaded.service);
    return names;
}

Host::AdminResult Host::updateDriver(std::string_view hardwareId, std::string_view infPath) {
    fs::path inf(infPath);
    if (inf.is_relative())
        inf = config_.root / "inf" / inf;
    const auto beneath = BeneathRoot(config_.root, inf);
    if (!beneath)
        return {STATUS_ACCESS_DENIED,
                "the INF " + std::string(infPath) + " is not beneath the system root", 0};
    const auto models = ReadInfModels(inf);
    if (!models)
        return {STATUS_OBJECT_NAME_NOT_FOUND, "cannot read the INF " + inf.string(), 0};
    std::string serviceName;
    for (const auto& model : *models)
        if (SameId(model.hardwareId, hardwareId) && !model.service.empty())
            serviceName = model.service;
    if (serviceName.empty())
        return {STATUS_INVALID_PARAMETER,
                *beneath + " installs no service for " + std::string(hardwareId), 0};

    std::lock_guard admin(adminMutex_);
    if (down_)
        return {STATUS_DEVICE_DOES_NOT_EXIST, "the host is shutting down", 0};
    if (!registry_)
        return {STATUS_NOT_SUPPORTED, "this host binds every device to its configured image", 0};
    std::vector<Device*> present;
    for (Device& device : devices_) {
        if (device.node == nullptr)
            continue;
        for (const auto& id : device.node->hardwareIds)
            if (SameId(id, hardwareId)) {
                present.push_back(&device);
                break;
            }
    }
    if (present.empty())
        return {STATUS_NO_SUCH_DEVICE, "no present device has " + std::string(hardwareId), 0};
    NTSTATUS status = STATUS_SUCCESS;
    nt::DriverImage* image = loadServiceLocked(serviceName, status);
    if (image == nullptr)
        return {status, "the driver of service " + serviceName + " did not load", 0};
    const std::string service = images_[LowerName(serviceName)].service;

    AdminResult result;
    std::string failures;
    for (Device* device : present) {
        pnp::DeviceNode& node = *device->node;
        // A stack under another driver goes first, as the new driver replaces it.
        if (node.added && node.driver != image->driverObject())
            (void)pnp_->remove(node, pnp::RemovalStep::Remove);
        writeRecordLocked(node, service, *beneath);
        NTSTATUS started = device->startStatus;
        if (!node.added)
            started = pnp_->addAndStart(node, image->driverObject());
        else if (!node.started)
            started = pnp_->start(node);
        {
            std::lock_guard lock(devicesMutex_);
            device->service = service;
            device->startStatus = started;
            publishNodesLocked();
        }
        if (device->startStatus == STATUS_SUCCESS) {
            result.count++;
        } else {
            failures += "; " + device->config.name + " did not start: " + Hex(device->startStatus);
            result.status = device->startStatus;
        }
    }
    result.message = std::to_string(result.count) + " of " + std::to_string(present.size()) +
                     (present.size() == 1 ? " device" : " devices") + " with " +
                     std::string(hardwareId) + " bound to " + service + failures;
    return result;
}

} // namespace kilnar_host
