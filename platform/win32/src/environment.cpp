// The environment the Win32 calls run against, and its handle tables.
#include "win32/environment.h"

#include <cstdlib>
#include <system_error>

#include "errors.h"
#include "registry/system_root.h"
#include "rootfiles/rootfiles.h"
#include "win32/winreg.h"

namespace win32 {

namespace {

// The one environment of the process, owned by whoever created it.
Environment* gCurrent = nullptr;

// Must equal what the HKEY_LOCAL_MACHINE macro yields, so it goes through the same signed 32-bit
// step: with 64-bit pointers the sign extends to 0xFFFFFFFF80000002. Without that step findKey
// would not recognise the handle.
constexpr uintptr_t kLocalMachine =
    static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002)));
constexpr uintptr_t kUsers =
    static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003)));

} // namespace

DeviceInstaller::Result NoHostDeviceInstaller::updateDriver(const std::string&,
                                                            const std::filesystem::path&) {
    return Result{ERROR_NO_SUCH_DEVINST, false};
}

DWORD Environment::create(EnvironmentOptions options, std::unique_ptr<Environment>& environment) {
    environment.reset();
    if (gCurrent != nullptr)
        return ERROR_ALREADY_EXISTS; // one environment per process
    if (options.root.empty())
        return ERROR_INVALID_PARAMETER;
    std::error_code error;
    options.root = std::filesystem::absolute(options.root, error).lexically_normal();
    if (!options.root.empty() && options.root.filename().empty())
        options.root = options.root.parent_path(); // no trailing separator
    // The root and its folders are its owner's alone, also when root installs into a root
    // that kilnard's user owns.
    if (const auto made = rootfiles::MakeRoot(options.root))
        return detail::ErrorOfErrno(made.value());
    for (const char* folder : {"System32/drivers", "System32/config", "inf"}) {
        if (const auto made = rootfiles::MakeFolder(options.root / folder))
            return detail::ErrorOfErrno(made.value());
    }
    std::unique_ptr<registry::Registry> registry;
    if (const auto opened =
            registry::Registry::open(registry::RegistryFileOf(options.root), registry);
        opened != registry::Error::Ok)
        return detail::ErrorOfRegistry(opened);
    if (!options.deviceInstaller)
        options.deviceInstaller = std::make_shared<NoHostDeviceInstaller>();
    environment =
        std::make_unique<Environment>(OpenToken{}, std::move(options), std::move(registry));
    return ERROR_SUCCESS;
}

Environment::Environment(OpenToken, EnvironmentOptions options,
                         std::unique_ptr<registry::Registry> registry)
    : options_(std::move(options)), registry_(std::move(registry)) {
    // Construction alone makes the environment current, so create does this last, when nothing
    // more can fail with an error code.
    gCurrent = this;
}

Environment::~Environment() {
    gCurrent = nullptr;
}

Environment& Environment::current() {
    if (gCurrent == nullptr) {
        // A Win32 call without an environment is a bug in the program, not a run-time error.
        std::abort();
    }
    return *gCurrent;
}

bool Environment::exists() {
    return gCurrent != nullptr;
}

std::filesystem::path Environment::modulePath() const {
    if (!options_.modulePath.empty())
        return options_.modulePath;
    std::error_code error;
    // A failed read gives an empty path, not an exception.
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

int Environment::readFault(const std::filesystem::path& file, uint64_t offset,
                           size_t length) const {
    return options_.fileReadHook ? options_.fileReadHook(file, offset, length) : 0;
}

HKEY Environment::addKey(KeyEntry entry) {
    std::lock_guard lock(handlesMutex_);
    const uintptr_t handle = nextHandle_;
    // Keys and windows draw from one counter, 0x100, 0x104 and so on, so their handles differ, and
    // a closed handle's number is not given to the next one.
    nextHandle_ += 4;
    keys_[handle] = entry;
    return reinterpret_cast<HKEY>(handle);
}

bool Environment::findKey(HKEY handle, KeyEntry& entry) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    // Predefined keys are not in the table, so they need no lock and come with full access. For an
    // unknown handle, entry is left as it was.
    if (value == kLocalMachine || value == kUsers) {
        entry.key = registry_->hive(value == kLocalMachine ? registry::Hive::LocalMachine
                                                           : registry::Hive::Users);
        entry.access = KEY_ALL_ACCESS;
        return true;
    }
    std::lock_guard lock(handlesMutex_);
    const auto found = keys_.find(value);
    if (found == keys_.end())
        return false;
    entry = found->second;
    return true;
}

bool Environment::closeKey(HKEY handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    // Closing a predefined key succeeds and changes nothing, while a second close of an ordinary
    // handle returns false.
    if (value == kLocalMachine || value == kUsers)
        return true;
    std::lock_guard lock(handlesMutex_);
    return keys_.erase(value) == 1;
}

HWND Environment::attachWindow(Window& window) {
    std::lock_guard lock(handlesMutex_);
    const uintptr_t handle = nextHandle_;
    nextHandle_ += 4;
    // The table keeps a bare pointer and does not own the window, so the window must be detached
    // before it is destroyed; WindowHandle ties the two together.
    windows_[handle] = &window;
    return reinterpret_cast<HWND>(handle);
}

void Environment::detachWindow(HWND handle) {
    std::lock_guard lock(handlesMutex_);
    windows_.erase(reinterpret_cast<uintptr_t>(handle));
}

Window* Environment::findWindow(HWND handle) {
    // The lock covers the lookup only, not the caller's use of the window.
    std::lock_guard lock(handlesMutex_);
    const auto found = windows_.find(reinterpret_cast<uintptr_t>(handle));
    return found == windows_.end() ? nullptr : found->second;
}

// An environment must exist by now, since current() aborts without one.
WindowHandle::WindowHandle(Window& window) : handle_(Environment::current().attachWindow(window)) {}

WindowHandle::~WindowHandle() {
    // The environment may be gone before the window; without this check current() would abort the
    // process during clean-up.
    if (Environment::exists())
        Environment::current().detachWindow(handle_);
}

} // namespace win32
