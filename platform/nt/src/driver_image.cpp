// Driver images: shared objects that export DriverEntry (and optionally a message table),
// loaded privately so that each load starts with fresh globals.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "event_log_state.h"
#include "io_state.h"
#include "low_resources.h"
#include "pool_state.h"
#include "thread_state.h"

namespace nt {

namespace {

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

const std::string kServicesPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// The loader shares an object between loads of the same file, so each load opens its own
// copy; the copy's name is removed as soon as it is open.
std::string PrivateCopy(const std::string& path) {
    std::error_code error;
    std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error)
        directory = "/tmp";
    std::string name = (directory / "kilnar-image-XXXXXX.so").string();
    int fd = mkstemps(name.data(), 3);
    if (fd < 0)
        return "";
    close(fd);
    std::filesystem::copy_file(path, name, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        std::filesystem::remove(name, error);
        return "";
    }
    return name;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names)
        list += " " + name;
    return list;
}

} // namespace

struct DriverImage::State {
    void* handle = nullptr;
    const void* entry = nullptr; // DriverEntry: an address in the image
    std::string name;
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS entryStatus = STATUS_SUCCESS;
    const MESSAGE_RESOURCE_TABLE* messageTable = nullptr;
    std::u16string registryPath; // the buffer of the path DriverEntry was given
    UNICODE_STRING registryPathString{};
};

NTSTATUS DriverImage::load(const std::string& path, const std::string& name,
                           std::unique_ptr<DriverImage>& image) {
    image.reset();
    auto state = std::make_unique<State>();
    state->name = name;

    std::string copy = PrivateCopy(path);
    if (copy.empty()) {
        DbgPrint("IO: driver image %s cannot be read\n", path.c_str());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    state->handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    if (!state->handle) {
        DbgPrint("IO: driver image %s does not load: %s\n", path.c_str(), dlerror());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    auto entry = reinterpret_cast<DriverEntryRoutine>(dlsym(state->handle, "DriverEntry"));
    if (!entry) {
        DbgPrint("IO: driver image %s exports no DriverEntry\n", path.c_str());
        dlclose(state->handle);
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    state->messageTable =
        static_cast<const MESSAGE_RESOURCE_TABLE*>(dlsym(state->handle, MESSAGE_TABLE_SYMBOL));

    state->driver = CreateDriverObject(name);
    if (!state->driver) {
        dlclose(state->handle);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // From here the image's calls are counted under its name.
    state->entry = reinterpret_cast<const void*>(entry);
    RegisterDriverModule(state->entry, name);
    state->driver->DriverInit = entry;
    if (state->messageTable)
        RegisterMessageTable(name, state->messageTable);
    state->registryPath = ToUtf16(kServicesPath + name);
    state->registryPathString.Buffer = state->registryPath.data();
    state->registryPathString.Length = USHORT(state->registryPath.size() * sizeof(char16_t));
    state->registryPathString.MaximumLength = state->registryPathString.Length;

    state->entryStatus = entry(state->driver, &state->registryPathString);
    if (!NT_SUCCESS(state->entryStatus)) {
        // A failed DriverEntry is not unloaded through DriverUnload.
        auto remaining = DriverDeviceNames(state->driver);
        if (!remaining.empty())
            Violation("\\Driver\\" + name +
                      " failed its DriverEntry and left device objects:" + JoinNames(remaining));
        DeleteDriverObject(state->driver);
        UnregisterDriverModule(state->entry);
        dlclose(state->handle);
        return state->entryStatus;
    }
    FinishDriverInitialization(state->driver);
    // The constructor is private to this factory.
    image.reset(new DriverImage());
    image->state_ = std::move(state);
    return STATUS_SUCCESS;
}

DriverImage::~DriverImage() {
    if (System::exists())
        unload();
}

PDRIVER_OBJECT DriverImage::driverObject() const {
    return state_->handle ? state_->driver : nullptr;
}

NTSTATUS DriverImage::entryStatus() const {
    return state_->entryStatus;
}

const MESSAGE_RESOURCE_TABLE* DriverImage::messageTable() const {
    return state_->handle ? state_->messageTable : nullptr;
}

void* DriverImage::symbol(const char* name) const {
    return state_->handle ? dlsym(state_->handle, name) : nullptr;
}

void DriverImage::unload() {
    if (!state_ || !state_->handle)
        return;
    PDRIVER_OBJECT driver = state_->driver;
    if (driver->DriverUnload)
        driver->DriverUnload(driver);
    auto remaining = DriverDeviceNames(driver);
    if (!remaining.empty())
        Violation("\\Driver\\" + state_->name +
                  " unloaded with device objects remaining:" + JoinNames(remaining));
    DeleteDriverObject(driver);

    // Before the image goes: what its own code started or allocated and left behind. Other
    // drivers' blocks are theirs to answer for.
    const void* base = ModuleBase(state_->entry);
    auto inImage = [base](const void* address) {
        return base != nullptr && address != nullptr && ModuleBase(address) == base;
    };
    const auto threads = RunningThreadsStartedIn(Threads(), inImage);
    for (const auto& thread : threads)
        Violation("\\Driver\\" + state_->name +
                  " unloaded while a system thread still runs its code (the image stays "
                  "loaded): " +
                  thread);
    const std::string unloaded = "\\Driver\\" + state_->name + " unloaded ";
    for (const auto& irp : LiveIrpsAllocatedBy(inImage))
        Violation(unloaded + "with a request packet it allocated still alive: " + irp);
    for (const auto& file : FilesOpenedBy(Files(), inImage))
        Violation(unloaded + "with a file it opened still open: " + file);
    for (const auto& thread : ThreadReferencesHeldBy(Threads(), base))
        Violation(unloaded + "holding a reference to a thread object: " + thread);
    for (const PoolUsage& usage : PoolUsageOfCallers(Pool(), inImage))
        Violation("pool leaked at driver unload: " + TagName(usage.tag) + " " +
                  std::to_string(usage.blocks) + " blocks " + std::to_string(usage.bytes) +
                  " bytes, allocated by \\Driver\\" + state_->name);
    UnregisterDriverModule(state_->entry);
    // A thread still in the image would crash when its code went away.
    if (threads.empty())
        dlclose(state_->handle);
    state_->handle = nullptr;
    state_->driver = nullptr;
}

} // namespace nt
