// The user-mode side of the system that the Win32 calls run against: the system root with its
// registry, the program's own module path, the device installer that carries
// UpdateDriverForPlugAndPlayDevicesA to the running system, and the windows that own timers.
// One Environment exists at a time in a process; the program (or a test) makes it, and the
// Win32 calls reach it through Environment::current().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "registry/registry.h"
#include "win32/windef.h"
#include "win32/winerror.h"
#include "win32/winuser.h"

namespace win32 {

// How UpdateDriverForPlugAndPlayDevicesA reaches the running system.
class DeviceInstaller {
public:
    struct Result {
        DWORD error = ERROR_SUCCESS; // ERROR_NO_SUCH_DEVINST: no present device has the ID
        bool rebootRequired = false;
    };
    virtual ~DeviceInstaller() = default;
    // Binds every present device with this hardware ID to the driver the INF installs and
    // starts it.
    [[nodiscard]] virtual Result updateDriver(const std::string& hardwareId,
                                              const std::filesystem::path& infPath) = 0;
};

// No system is running to ask: nothing is present, so no device has the ID.
class NoHostDeviceInstaller final : public DeviceInstaller {
public:
    [[nodiscard]] Result updateDriver(const std::string& hardwareId,
                                      const std::filesystem::path& infPath) override;
};

// A window as the timer calls see it. Its implementation runs the window's thread and
// delivers each tick there, to the TIMERPROC when one was given, else as its WM_TIMER.
class Window {
public:
    virtual ~Window() = default;
    // Starts the timer, or restarts it with the new period when it runs already.
    virtual void startTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc) = 0;
    // False when no such timer runs.
    virtual bool stopTimer(UINT_PTR id) = 0;
};

// Called before each read the file calls make, outside every lock, with the host file, the
// offset and the length: an errno value fails that read as the disk would, 0 lets it go on.
using FileReadHook =
    std::function<int(const std::filesystem::path& file, uint64_t offset, size_t length)>;

struct EnvironmentOptions {
    std::filesystem::path root;       // the system root
    std::filesystem::path modulePath; // the program's executable; empty: /proc/self/exe
    std::shared_ptr<DeviceInstaller> deviceInstaller; // null: no system running
    FileReadHook fileReadHook;
};

class Environment {
public:
    // Makes the root's standard folders when missing (System32/drivers, System32/config,
    // inf) and opens its registry. Returns a Win32 error; the environment is current when
    // ERROR_SUCCESS.
    [[nodiscard]] static DWORD create(EnvironmentOptions options,
                                      std::unique_ptr<Environment>& environment);
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    static Environment& current();
    static bool exists();

    [[nodiscard]] const std::filesystem::path& root() const { return options_.root; }
    [[nodiscard]] std::filesystem::path modulePath() const;
    [[nodiscard]] registry::Registry& registry() { return *registry_; }
    [[nodiscard]] DeviceInstaller& deviceInstaller() { return *options_.deviceInstaller; }
    // 0, or the errno value the read hook chose for a read at this place.
    [[nodiscard]] int readFault(const std::filesystem::path& file, uint64_t offset,
                                size_t length) const;

    // Key handles of the registry calls.
    struct KeyEntry {
        registry::KeyId key;
        REGSAM access;
    };
    [[nodiscard]] HKEY addKey(KeyEntry entry);
    // Predefined keys (HKEY_LOCAL_MACHINE, HKEY_USERS) and open handles.
    [[nodiscard]] bool findKey(HKEY handle, KeyEntry& entry);
    [[nodiscard]] bool closeKey(HKEY handle);

    // Windows by handle, for the timer calls.
    [[nodiscard]] HWND attachWindow(Window& window);
    void detachWindow(HWND handle);
    [[nodiscard]] Window* findWindow(HWND handle);

    class OpenToken {
        friend class Environment;
        OpenToken() = default;
    };
    Environment(OpenToken, EnvironmentOptions options,
                std::unique_ptr<registry::Registry> registry);

private:
    EnvironmentOptions options_;
    std::unique_ptr<registry::Registry> registry_;

    std::mutex handlesMutex_; // guards nextHandle_, keys_ and windows_
    uintptr_t nextHandle_ = 0x100;
    std::map<uintptr_t, KeyEntry> keys_;
    std::map<uintptr_t, Window*> windows_;
};

// A window known to the timer calls for its lifetime.
class [[nodiscard]] WindowHandle {
public:
    explicit WindowHandle(Window& window);
    ~WindowHandle();
    WindowHandle(const WindowHandle&) = delete;
    WindowHandle& operator=(const WindowHandle&) = delete;
    HWND get() const { return handle_; }

private:
    HWND handle_;
};

} // namespace win32
