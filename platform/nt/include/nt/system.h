// The platform's own control surface, in modern C++: what a host or a test uses to run
// drivers on the kernel stand-in. Drivers never include this header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/io.h"
#include "nt/types.h"

namespace nt {

// --- Debug trace --------------------------------------------------------------------------

// Every DbgPrint text, in order. Lines are kept in a bounded ring; a reader follows it by
// sequence number and learns when it fell behind.
class DebugTrace {
public:
    struct Line {
        uint64_t sequence;
        std::string text; // as printed, line end included when the driver gave one
    };
    virtual ~DebugTrace() = default;
    virtual void append(std::string_view text) = 0;
    // Lines with sequence >= from, at most max of them.
    virtual std::vector<Line> read(uint64_t from, size_t max = SIZE_MAX) const = 0;
    virtual uint64_t nextSequence() const = 0;
    // Keeps at most `lines` lines (at least one; 65,536 unless set) from now on; the oldest
    // beyond it go at once. A host that is read back often keeps fewer.
    virtual void setCapacity(size_t lines) = 0;
    // Blocks until a line with sequence >= from exists, `stop` (when given) returns true or the
    // timeout passes; true when such a line exists. Whoever makes `stop` true calls
    // wakeWaiters() after, so that the waiter sees it at once.
    virtual bool waitFor(uint64_t from, std::chrono::milliseconds timeout,
                         const std::function<bool()>& stop = {}) const = 0;
    // Wakes every waitFor() to look at its `stop` again.
    virtual void wakeWaiters() const = 0;
    // Also append every text to this file (the system root's trace log), made 0600. When it
    // would grow past `rotateBytes` (0: never) it moves to <path>.1 and a new one begins.
    virtual bool openLogFile(const std::string& path, uint64_t rotateBytes = 0) = 0;
    // Opens the log file's path again (someone moved the file away).
    virtual bool reopenLogFile() = 0;
};

// Records the trace between its construction and its destruction, for tests.
class TraceCapture {
public:
    TraceCapture();
    // All text printed since construction, concatenated.
    std::string text() const;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;
    size_t count(std::string_view needle) const;

private:
    uint64_t from_;
};

// --- System event log ---------------------------------------------------------------------

struct EventRecord {
    uint64_t sequence;
    std::chrono::system_clock::time_point time;
    std::string source;        // the writing driver's name, e.g. "Kilnar"
    std::string device;        // the device object's name, or empty
    std::vector<uint8_t> data; // the IO_ERROR_LOG_PACKET as written
    // Decoded fields of the packet.
    NTSTATUS errorCode() const;
    std::vector<ULONG> dumpData() const;
};

// A message text with %1 (the record's device, or its source when it has none) and %2...
// (the packet's insertion strings) filled in, without the line end.
[[nodiscard]] std::string FormatEventMessage(std::u16string_view text, const EventRecord& record);

class EventLog {
public:
    virtual ~EventLog() = default;
    virtual std::vector<EventRecord> records() const = 0;
    // At most `limit` records with sequence >= from, oldest first.
    virtual std::vector<EventRecord> records(uint64_t from, size_t limit) const = 0;
    // The sequence number the next record will get.
    virtual uint64_t nextSequence() const = 0;
    // As DebugTrace::waitFor, for records.
    virtual bool waitFor(uint64_t from, std::chrono::milliseconds timeout,
                         const std::function<bool()>& stop = {}) const = 0;
    // Wakes every waitFor() to look at its `stop` again.
    virtual void wakeWaiters() const = 0;
    // The message text for a record, from its writing driver's message table ("" if none).
    virtual std::string messageText(const EventRecord& record) const = 0;
    // Also append every record to this file (the system root's event log, made 0600) and
    // load the records already in it and in its rotated file. When it would grow past
    // `rotateBytes` (0: never) it moves to <path>.1 and a new one begins.
    virtual bool openStore(const std::string& path, uint64_t rotateBytes = 0) = 0;
    // Opens the store's path again (someone moved the file away).
    virtual bool reopenStore() = 0;
    // Keeps at most `records` records in memory (at least one; 65,536 unless set) from now
    // on; the oldest beyond it go at once (the store keeps them).
    virtual void setCapacity(size_t records) = 0;
};

// --- Pool accounting and the fault plan -----------------------------------------------------

struct PoolUsage {
    ULONG tag;
    size_t blocks;
    size_t bytes;
};

std::string TagName(ULONG tag); // "KlnX"

// How often threads met at one of the platform's own locks: the times a thread found it held
// by another (each such acquisition counts once, however long it waited). A lock spread over
// several (by address) is counted as one with the most any single one of them counted.
struct LockContention {
    std::string lock; // "pool accounts", "request packets", ...
    size_t locks;     // how many it is spread over
    uint64_t waited;  // in all
    uint64_t mostAtOne;
};

// Chosen operations fail on purpose: allocations of one pool tag, request packets
// (tag "Irp "), thread creation (tag "Thrd"), error-log entries ("IoEl").
struct FaultRule {
    ULONG tag;
    uint32_t after = 0; // let this many succeed first
    uint32_t times = 1; // then fail this many (UINT32_MAX: for good)
};
inline constexpr ULONG kIrpTag = PoolTag("Irp ");
inline constexpr ULONG kThreadTag = PoolTag("Thrd");
inline constexpr ULONG kErrorLogTag = PoolTag("IoEl");
inline constexpr ULONG kInterfaceRegisterTag = PoolTag("IoIr"); // IoRegisterDeviceInterface
inline constexpr ULONG kInterfaceStateTag = PoolTag("IoIs");    // IoSetDeviceInterfaceState
inline constexpr ULONG kDriverExtensionTag = PoolTag("IoDx");   // driver object extensions
inline constexpr ULONG kFileOpenTag = PoolTag("File");          // ZwCreateFile
inline constexpr ULONG kTokenTag = PoolTag("SeTk");             // captured client tokens

// --- Systematic low resources ---------------------------------------------------------------

// The calls that can fail for want of resources in a real kernel. Each is counted for the
// module that makes it (the driver image, or the class library, the port, the host by the
// file they live in): calls the platform makes on its own behalf are never counted, so the
// count of a driver does not depend on what other drivers do meanwhile.
enum class FailableCall {
    Any,             // every kind below, in one count
    Pool,            // ExAllocatePool(WithTag); a driver's SCSI request blocks come from here
    Irp,             // IoAllocateIrp, IoBuildDeviceIoControlRequest (with its buffer and MDL)
    Thread,          // PsCreateSystemThread
    FileOpen,        // ZwCreateFile
    Device,          // IoCreateDevice, the device extension included
    DriverExtension, // IoAllocateDriverObjectExtension
    ErrorLogEntry,   // IoAllocateErrorLogEntry
};

// Fails the Nth failable call (of one kind or of any) that one module makes, counting from
// when the plan is set.
struct LowResourcePlan {
    std::string module; // "Kilnar" (a driver image's name), "classpnp", "scsiport", ...
    FailableCall kind = FailableCall::Any;
    uint64_t failAt = 1;        // the first counted call is 1
    bool everyLaterToo = false; // fail every counted call from failAt on
};

// The environment variable a System reads its plans from when it is created:
// KILNAR_VERIFIER_FAIL="Kilnar:any:7" fails the 7th failable call of the Kilnar image;
// "classpnp:irp:2+" every IRP the class library asks for from the 2nd on. Plans are separated
// by commas. Kinds: any pool irp thread file device extension errorlog.
inline constexpr const char* kLowResourceEnvironment = "KILNAR_VERIFIER_FAIL";
// The plans a text describes, or nullopt with `error` saying what is wrong.
std::optional<std::vector<LowResourcePlan>> ParseLowResourcePlans(std::string_view text,
                                                                  std::string& error);
std::string FailableCallName(FailableCall kind);

// What one plan has met so far.
struct LowResourceCount {
    uint64_t counted = 0; // failable calls of the plan's module and kind
    uint64_t failed = 0;  // of them, made to fail
};

// --- Verifier -----------------------------------------------------------------------------

// What the verifier does on a violation. The default prints "VERIFIER: <message>" on
// standard error and aborts the process.
using ViolationHandler = std::function<void(const std::string& message)>;

// --- Client side ------------------------------------------------------------------------------

// The memory of the client a request comes from. Requests of user-mode clients carry one;
// ProbeFor* and MmCopy* go through it.
class ClientAddressSpace {
public:
    virtual ~ClientAddressSpace() = default;
    // The range lies in the client's user space (it may still be unmapped).
    virtual bool isUserRange(uintptr_t address, size_t length) const = 0;
    virtual bool read(uintptr_t address, void* destination, size_t length) const = 0;
    virtual bool write(uintptr_t address, const void* source, size_t length) const = 0;
};

// The calling process's own memory, copied so that a bad pointer is an error, never a crash:
// with a copy whose faults end it (the platform then keeps a SIGSEGV and SIGBUS handler for
// the process's life, passing every other fault on to the handler it found), or through
// process_vm_readv/process_vm_writev where the processor has no such copy.
std::unique_ptr<ClientAddressSpace> MakeSelfAddressSpace();

// Sets the current thread's client (requestor mode and address space) for a scope.
class [[nodiscard]] ClientScope {
public:
    ClientScope(KPROCESSOR_MODE mode, const ClientAddressSpace* space);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

private:
    KPROCESSOR_MODE previousMode_;
    const ClientAddressSpace* previousSpace_;
};

// Who a request acts for: a client process's credentials as the host learnt them from its
// connection. Threads without a token act for the system (the host's own user).
struct AccessToken {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups; // supplementary groups
    int32_t pid = 0;

    bool inGroup(uint32_t group) const;
};

// Who may open a device, as for a file: an owner, a group and the permission bits of owner,
// group and others (read 4, write 2). An open needs both read and write of the caller's class:
// a handle may send every request. Root and the process's own user always may.
struct DeviceSecurity {
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t mode = 0660;

    bool allows(const AccessToken* token) const; // null: the system itself
};

// The calling thread's token, or null for the system.
std::shared_ptr<const AccessToken> CurrentToken();

// Makes the calling thread act for a token for a scope.
class [[nodiscard]] TokenScope {
public:
    explicit TokenScope(std::shared_ptr<const AccessToken> token);
    ~TokenScope();
    TokenScope(const TokenScope&) = delete;
    TokenScope& operator=(const TokenScope&) = delete;

private:
    std::shared_ptr<const AccessToken> previous_;
};

// A caller's hold on one request of a handle that it may cancel on its own, as CancelIoEx
// does for one overlapped request: given to DeviceHandle::control, it knows the request's
// packet while the request is in flight. One request at a time.
class RequestCancel {
public:
    RequestCancel();
    ~RequestCancel();
    RequestCancel(const RequestCancel&) = delete;
    RequestCancel& operator=(const RequestCancel&) = delete;

    // Cancels the request: IoCancelIrp on its packet while it is in flight; a request not yet
    // sent goes out cancelled, one already completed is left alone. The request still ends
    // the driver's way (STATUS_CANCELLED when a cancellable wait held it). Returns whether
    // the packet had a cancel routine.
    bool cancel();

    struct State;

private:
    friend class DeviceHandle;
    std::shared_ptr<State> state_;
};

// An open device, as a client holds it: IRP_MJ_CREATE when opened, IRP_MJ_CLEANUP and
// IRP_MJ_CLOSE when closed (or destroyed).
class DeviceHandle {
public:
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Opens a device object by its name (\Device\VeVaveru0) or an interface link
    // (\??\SCSI#...{guid}). The requests run with the calling thread's client scope.
    static NTSTATUS open(std::string_view name, std::unique_ptr<DeviceHandle>& handle);
    // The device of that name referenced as the system itself holds a device object, without
    // opening it: the driver sees neither a create nor, when the handle goes, a cleanup and a
    // close. For the host's own requests, which must not change what the driver knows of its
    // clients' opens. No security check: only the host's code makes one.
    static NTSTATUS reference(std::string_view name, std::unique_ptr<DeviceHandle>& handle);

    struct Result {
        NTSTATUS status;
        ULONG_PTR information;
    };
    // A device-control request with the platform's transfer semantics for the code's method:
    // METHOD_BUFFERED copies the input into a system buffer of max(in, out) bytes and copies
    // back min(information, out) bytes unless the status is an error. With `cancel`, the
    // caller may cancel this one request from another thread.
    Result control(ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength, RequestCancel* cancel = nullptr);
    NTSTATUS close();
    PDEVICE_OBJECT device() const;
    // The client is gone: cancels the requests of this handle that are in flight (IoCancelIrp
    // on each), as the I/O manager does for a client that goes away, and every later request
    // goes out cancelled. A request whose driver waits cancellably then ends, usually with
    // STATUS_CANCELLED; the others run on. Returns how many had a cancel routine.
    size_t abandon();

private:
    DeviceHandle() = default;
    struct State;
    std::unique_ptr<State> state_;
};

// Cancels every request inside `device` (entered and not yet completed) but `except`: what a
// removal does before it waits for the requests still inside. Returns how many had a cancel
// routine.
size_t CancelRequestsInside(PDEVICE_OBJECT device, PIRP except);

// --- Object namespace and interfaces -----------------------------------------------------------

struct InterfaceInfo {
    std::string link; // \??\...#{guid}
    GUID guid;
    bool enabled;
    PDEVICE_OBJECT pdo;
};

std::string GuidToString(const GUID& guid); // {B1181E90-B971-11D4-B763-0000C0FE1D9E}
std::string ToUtf8(const UNICODE_STRING& s);
std::u16string ToUtf16(std::string_view s);

// --- Driver images -------------------------------------------------------------------------------

// A driver image loaded into the system: a shared object that exports DriverEntry and,
// optionally, a message table.
class DriverImage {
public:
    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    // Loads the image, creates \Driver\<name> and calls DriverEntry with the service's
    // registry path. The image is loaded privately, so each load starts with fresh globals.
    static NTSTATUS load(const std::string& path, const std::string& name,
                         std::unique_ptr<DriverImage>& image);
    PDRIVER_OBJECT driverObject() const;
    NTSTATUS entryStatus() const;
    const MESSAGE_RESOURCE_TABLE* messageTable() const;
    // An exported symbol of the image (dlsym), or NULL.
    void* symbol(const char* name) const;
    // Calls the unload routine, deletes the driver object and closes the image. The verifier
    // then checks that no device of the driver remains and that no pool is outstanding.
    void unload();

private:
    DriverImage() = default;
    struct State;
    std::unique_ptr<State> state_;
};

// A driver built into the platform (the SCSI port, for example): a driver object named
// \Driver\<name> whose init routine fills its dispatch table. Deleted with this object, after
// its devices are gone.
class BuiltinDriver {
public:
    BuiltinDriver(const std::string& name, PDRIVER_INITIALIZE init);
    ~BuiltinDriver();
    BuiltinDriver(const BuiltinDriver&) = delete;
    BuiltinDriver& operator=(const BuiltinDriver&) = delete;
    PDRIVER_OBJECT driverObject() const { return driver_; }

private:
    PDRIVER_OBJECT driver_ = nullptr;
};

// --- The system ------------------------------------------------------------------------------

struct SystemOptions {
    double timeScale = 1.0; // multiplies every relative wait and delay
    ViolationHandler onViolation;
    // Read the low-resource plans from KILNAR_VERIFIER_FAIL (a malformed value makes the
    // constructor throw std::invalid_argument).
    bool lowResourcesFromEnvironment = true;
    // Kernel priorities 16 to 31 take the host's round-robin real-time class where the process
    // may. Off, they are nice values only: a host that records asks for it (a tower's writers
    // must not wait behind other programs), test suites leave their scheduling alone.
    bool realTimePriorities = false;
};

// The kernel stand-in's state. One instance exists at a time; the Windows-style calls reach it
// through System::current(). Construct one per test or per host.
class System {
public:
    explicit System(SystemOptions options = {});
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    static System& current();
    static bool exists();

    double timeScale() const;
    void setTimeScale(double scale);
    bool realTimePriorities() const;

    DebugTrace& trace();
    EventLog& eventLog();

    // Pool accounting.
    std::vector<PoolUsage> poolUsage() const;
    size_t outstandingBlocks() const;
    size_t outstandingBlocks(ULONG tag) const;
    void addFault(const FaultRule& rule);
    void clearFaults();
    // Replaces the low-resource plans; every count starts afresh from here. Each failure made
    // is noted in the trace ("Verifier: low resources: ...").
    void setLowResourcePlans(std::vector<LowResourcePlan> plans);
    std::vector<LowResourceCount> lowResourceCounts() const; // one per plan, in order
    std::vector<LockContention> lockContention() const;

    // Verifier.
    void reportViolation(const std::string& message); // calls the handler
    // The checks run at unload and at the end of a test: no pool outstanding, no system
    // thread alive, no request packet alive. Returns the problems found (empty when clean).
    std::vector<std::string> checkClean() const;
    // Waits for every system thread to end (bounded), for orderly tear-down.
    bool joinSystemThreads(std::chrono::milliseconds timeout);

    // Object namespace.
    PDEVICE_OBJECT findDevice(std::string_view name) const;
    std::vector<std::string> deviceNames() const;
    std::vector<InterfaceInfo> interfaces(const GUID* filter = nullptr) const;
    // Device properties of a physical device object, as plug and play stores them.
    void setDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                           std::vector<uint8_t> value);
    // Marks a device object as a physical device object of plug and play with its device
    // instance path (SCSI\CdRom&Ven_X&Prod_Y\1&2&0&0); interfaces are registered on it.
    void setInstancePath(PDEVICE_OBJECT pdo, const std::string& instancePath);
    // The security of a device object. An open (IRP_MJ_CREATE) of a device is checked against
    // the caller's token with the descriptor of the device named, or else of the physical
    // device object at the bottom of its stack (so it outlives the stacks built on it); a
    // device with neither is open to everyone. Refused opens end with STATUS_ACCESS_DENIED.
    void setDeviceSecurity(PDEVICE_OBJECT device, const DeviceSecurity& security);
    // Whether `token` may open the device of that object name (or interface link).
    bool mayOpen(std::string_view name, const AccessToken* token) const;

    // Volumes: the host directory behind each drive letter of file object names (\??\X:\...).
    // Returns false for a letter that is not A-Z (either case) or a directory that does not
    // exist.
    bool setVolume(char letter, const std::filesystem::path& directory);
    void removeVolume(char letter);
    std::map<char, std::filesystem::path> volumes() const; // by upper-case letter
    // The object name of a host file beneath a volume (\??\D:\dir\file), or "" when no volume
    // holds it.
    std::string objectNameOf(const std::filesystem::path& file) const;
    // Called before each ZwReadFile with the file's object name, the offset and the length,
    // outside every lock: it may sleep (a slow disk) or return a failure status that the read
    // then returns (a bad sector). STATUS_SUCCESS lets the read go on.
    using FileReadHook =
        std::function<NTSTATUS(std::string_view objectName, uint64_t offset, ULONG length)>;
    void setFileReadHook(FileReadHook hook);
    // What one file object was read for, told when its handle closes: the bytes read in order
    // and their SHA-256, and the token of the thread that opened it (the identity a driver
    // impersonated), so that the one who set the hook can tell whose reads they were. The
    // file's size and modification time are compared between open and close: a file written
    // meanwhile has changed under its reader (one renamed over its name has not: the open file
    // is the one that was opened).
    struct FileReadSummary {
        std::string objectName;
        std::shared_ptr<const AccessToken> opener; // null: the system
        uint64_t start = 0;                        // offset of the first read
        uint64_t bytes = 0;                        // read in order from there
        bool inOrder = false; // false: a read skipped or went back; sha256 means nothing
        std::array<uint8_t, 32> sha256{};
        bool changedWhileOpen = false;
        // When it changed and the reads were in order: the SHA-256 of the same bytes as the
        // file holds them at close.
        std::optional<std::array<uint8_t, 32>> sha256AtClose;
    };
    // Called outside every lock, on the closing thread. With no hook set, files opened
    // meanwhile keep no digest.
    using FileCloseHook = std::function<void(const FileReadSummary& summary)>;
    void setFileCloseHook(FileCloseHook hook);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    void readLowResourcePlansFromEnvironment();
    void tearDown();

    std::unique_ptr<Impl> impl_;
};

} // namespace nt
