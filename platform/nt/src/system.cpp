// nt::System: the one owner of the kernel stand-in's state, and the verifier's entry point.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "low_resources.h"
#include "pool_state.h"
#include "system_impl.h"
#include "thread_state.h"
#include "trace_state.h"

namespace nt {

namespace {

// The system installed as current; written by System's constructor and destructor only.
std::atomic<System*> g_current{nullptr};
// Counts the systems created in this process, so per-thread data can tell them apart.
std::atomic<uint64_t> g_generations{0};

// Time between 1601-01-01 and 1970-01-01 in 100 ns units.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

// Nanoseconds are cut down to whole 100 ns units before the epoch offset is added: one second
// after 1970 gives 116444736000000000 + 10000000.
int64_t RealSystemTime() {
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochIn100ns +
           std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
}

[[noreturn]] void DefaultViolation(const std::string& message) {
    std::fprintf(stderr, "VERIFIER: %s\n", message.c_str());
    // abort does not have to flush open streams, so the message is pushed out before it.
    std::fflush(stderr);
    std::abort();
}

// Platform time now; the caller holds clockMutex.
int64_t PlatformTimeLocked(const System::Impl& impl, std::chrono::steady_clock::time_point now) {
    // The scale is real time per platform time. At scale 2, one real second is 10000000 units of
    // 100 ns and moves platform time on by 5000000, half a second; at 0.1 it moves it on by ten
    // seconds.
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(now - impl.clockAnchor);
    double scale = impl.timeScale.load(std::memory_order_relaxed);
    return impl.clockAnchorTime + int64_t(double(real.count()) / 100.0 / scale);
}

// How long System's destructor waits for system threads before it reports them.
constexpr std::chrono::seconds kShutdownGrace{1};

} // namespace

System::System(SystemOptions options) : impl_(std::make_unique<Impl>()) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative scales; infinity needs the second test.
    if (!(options.timeScale > 0.0) || !std::isfinite(options.timeScale))
        throw std::invalid_argument("nt::System: the time scale must be positive");
    impl_->options = std::move(options);
    // The working copy is atomic because setTimeScale may change it while other threads read it;
    // the one in options keeps the starting value.
    impl_->timeScale.store(impl_->options.timeScale);
    // Generations start at 1, which leaves 0 to mean "no system" in CurrentThreadContext.
    impl_->generation = g_generations.fetch_add(1) + 1;
    impl_->clockAnchor = std::chrono::steady_clock::now();
    // The wall clock is read only here. From now on platform time advances by the steady clock, so
    // a change of the host's date does not move it.
    impl_->clockAnchorTime = RealSystemTime();
    // Stays fixed when setTimeScale moves the anchor, as interrupt time is counted from it.
    impl_->bootTime = impl_->clockAnchorTime;

    System* expected = nullptr;
    // A failed exchange leaves the existing system in `expected`, so the report goes to that
    // system's handler. If the handler returns, the throw ends this construction and the existing
    // system stays current.
    if (!g_current.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
        expected->reportViolation("a second nt::System was created while one exists");
        throw std::logic_error("nt::System: a system already exists");
    }
    // The areas may use the system while they are created, so it is current already.
    try {
        // The order matters: an area that uses another while it is made can reach only those made
        // above it.
        impl_->lowResources = MakeLowResourceState();
        impl_->pool = MakePoolState();
        impl_->trace = MakeTraceState();
        impl_->threads = MakeThreadState();
        impl_->eventLog = MakeEventLogState();
        impl_->io = MakeIoState();
        impl_->files = MakeFileState();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the areas made so far are
        // dropped here, last made first. Resetting one that was never made does nothing.
        impl_->files.reset();
        impl_->io.reset();
        impl_->eventLog.reset();
        impl_->threads.reset();
        impl_->trace.reset();
        impl_->pool.reset();
        impl_->lowResources.reset();
        g_current.store(nullptr, std::memory_order_release);
        throw;
    }
    if (impl_->options.lowResourcesFromEnvironment)
        readLowResourcePlansFromEnvironment();
}

void System::readLowResourcePlansFromEnvironment() {
    const char* text = std::getenv(kLowResourceEnvironment);
    if (text == nullptr || *text == '\0')
        return;
    std::string error;
    auto plans = ParseLowResourcePlans(text, error);
    // This runs inside the constructor, so ~System will not clean up after the throw and the
    // teardown has to be done by hand.
    if (!plans) {
        // The system goes as it came: nothing runs on it yet.
        tearDown();
        throw std::invalid_argument(std::string(kLowResourceEnvironment) + ": " + error);
    }
    setLowResourcePlans(std::move(*plans));
}

System::~System() {
    // Threads first: they may still use every other area. Those that do not end in time are
    // reported; their objects are then left alone rather than freed under them.
    if (!JoinSystemThreads(*impl_->threads, kShutdownGrace)) {
        // Without an onViolation handler the first report aborts the process; with one that
        // returns, each thread is named and the teardown goes on.
        for (const auto& thread : RunningThreads(*impl_->threads))
            reportViolation("system still has running threads at shutdown: " + thread);
    }
    tearDown();
}

// The reverse of the order of creation. The system stays current until the last area is gone, so
// code an area runs while it is destroyed can still call System::current().
void System::tearDown() {
    impl_->files.reset();
    impl_->io.reset();
    impl_->eventLog.reset();
    impl_->threads.reset();
    impl_->trace.reset();
    impl_->pool.reset();
    impl_->lowResources.reset();
    g_current.store(nullptr, std::memory_order_release);
}

// Ends the process rather than returning nothing; code that may run without a system asks exists()
// first, as PlatformTime does.
System& System::current() {
    System* system = g_current.load(std::memory_order_acquire);
    if (!system)
        DefaultViolation("the kernel was called with no nt::System in existence");
    return *system;
}

bool System::exists() {
    return g_current.load(std::memory_order_acquire) != nullptr;
}

double System::timeScale() const {
    return impl_->timeScale.load();
}

bool System::realTimePriorities() const {
    return impl_->options.realTimePriorities;
}

void System::setTimeScale(double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale)) {
        reportViolation("the time scale must be positive, not " + std::to_string(scale));
        return;
    }
    std::lock_guard lock(impl_->clockMutex);
    // Restart the clock from where it stands so platform time stays continuous.
    auto now = std::chrono::steady_clock::now();
    // Must come before the two stores below, as it needs the old anchor and the old scale. Ten
    // seconds at scale 1 move the anchor time on by 100000000 units; at a new scale of 0.5 the
    // next real second then adds 20000000. With the anchor moved first, those ten seconds would be
    // lost.
    impl_->clockAnchorTime = PlatformTimeLocked(*impl_, now);
    impl_->clockAnchor = now;
    impl_->timeScale.store(scale);
}

DebugTrace& System::trace() {
    return TraceInterface(*impl_->trace);
}

EventLog& System::eventLog() {
    return EventLogInterface(*impl_->eventLog);
}

std::vector<PoolUsage> System::poolUsage() const {
    return PoolUsageOf(*impl_->pool);
}

size_t System::outstandingBlocks() const {
    return PoolOutstanding(*impl_->pool, std::nullopt);
}

size_t System::outstandingBlocks(ULONG tag) const {
    return PoolOutstanding(*impl_->pool, tag);
}

void System::addFault(const FaultRule& rule) {
    PoolAddFault(*impl_->pool, rule);
}

void System::clearFaults() {
    PoolClearFaults(*impl_->pool);
}

void System::setLowResourcePlans(std::vector<LowResourcePlan> plans) {
    SetLowResourcePlans(*impl_->lowResources, std::move(plans));
}

std::vector<LowResourceCount> System::lowResourceCounts() const {
    return LowResourceCounts(*impl_->lowResources);
}

std::vector<LockContention> System::lockContention() const {
    std::vector<LockContention> all = PoolLockContention(*impl_->pool);
    for (auto& io : IoLockContention(*impl_->io))
        all.push_back(std::move(io));
    return all;
}

void System::reportViolation(const std::string& message) {
    // The trace is missing early in construction and late in teardown, and a violation can be
    // reported then too. It is written before the handler is called, since the default one never
    // returns.
    if (impl_->trace)
        TraceInterface(*impl_->trace).append("VERIFIER: " + message + "\n");
    if (impl_->options.onViolation)
        impl_->options.onViolation(message);
    else
        DefaultViolation(message);
}

// Meant for when the drivers have let go of everything: each tag the pool lists is reported as a
// leak, even if its blocks are still in rightful use. An empty result means no area found a
// problem.
std::vector<std::string> System::checkClean() const {
    std::vector<std::string> problems;
    for (const auto& usage : PoolUsageOf(*impl_->pool))
        problems.push_back("pool leaked: tag '" + TagName(usage.tag) +
                           "': " + std::to_string(usage.blocks) + " blocks, " +
                           std::to_string(usage.bytes) + " bytes");
    for (auto& problem : PoolCheckFreed(*impl_->pool))
        problems.push_back(std::move(problem));
    for (auto& problem : ThreadCheckClean(*impl_->threads))
        problems.push_back(std::move(problem));
    for (auto& problem : IoCheckClean(*impl_->io))
        problems.push_back(std::move(problem));
    for (auto& problem : FileCheckClean(*impl_->files))
        problems.push_back(std::move(problem));
    return problems;
}

bool System::joinSystemThreads(std::chrono::milliseconds timeout) {
    return JoinSystemThreads(*impl_->threads, timeout);
}

// Like the accessors below, this needs a current system whose area has already been made; it does
// not check for a null area.
PoolState& Pool() {
    return *System::current().impl().pool;
}
TraceState& Trace() {
    return *System::current().impl().trace;
}
ThreadState& Threads() {
    return *System::current().impl().threads;
}
IoState& Io() {
    return *System::current().impl().io;
}
FileState& Files() {
    return *System::current().impl().files;
}
LowResourceState& LowResources() {
    return *System::current().impl().lowResources;
}
EventLogState& EventLogData() {
    return *System::current().impl().eventLog;
}

void Violation(const std::string& message) {
    if (System::exists())
        System::current().reportViolation(message);
    else
        DefaultViolation(message);
}

ThreadContext& CurrentThreadContext() {
    struct Slot {
        uint64_t generation = 0;
        ThreadContext context;
    };
    thread_local Slot slot;
    System* system = g_current.load(std::memory_order_acquire);
    // The generation is compared and not the System's address, because a later system may be
    // created at the same address. A thread that last ran under generation 1 finds 2 here and
    // starts with a fresh context, so no pointer into the old system survives.
    uint64_t generation = system ? system->impl().generation : 0;
    if (slot.generation != generation) {
        slot.context = ThreadContext{};
        slot.generation = generation;
    }
    return slot.context;
}

// Turns a platform interval into real time. The sign is dropped, so -10000000 (one second) at
// scale 2 gives two real seconds. Taking the magnitude as a double also avoids negating the
// smallest LONGLONG, which would overflow.
std::chrono::nanoseconds ScaledInterval(LONGLONG relative100ns) {
    double scale = System::exists() ? System::current().impl().timeScale.load() : 1.0;
    double magnitude = std::fabs(double(relative100ns)) * 100.0 * scale;
    // Clamp so that "wait a very long time" does not overflow the duration.
    constexpr double kMax = double(INT64_MAX / 4);
    // The limit is about 73 years, which leaves room to add the result to a present time point.
    return std::chrono::nanoseconds(int64_t(std::min(magnitude, kMax)));
}

LONGLONG PlatformTime() {
    if (!System::exists())
        return RealSystemTime();
    auto& impl = System::current().impl();
    std::lock_guard lock(impl.clockMutex);
    return PlatformTimeLocked(impl, std::chrono::steady_clock::now());
}

LONGLONG PlatformInterruptTime() {
    if (!System::exists())
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() /
               100;
    // Starts near zero when the system is created and runs at the platform's scale.
    return PlatformTime() - System::current().impl().bootTime;
}

std::chrono::nanoseconds RealTimeUntil(LONGLONG platformTime) {
    LONGLONG left = platformTime - PlatformTime();
    // A time already past has to stop here: ScaledInterval drops the sign and would turn it into a
    // wait.
    if (left <= 0)
        return std::chrono::nanoseconds(0);
    // Uses the scale as it is now, so a later setTimeScale makes the result out of date. At scale
    // 2, 5000000 units left give one real second.
    return ScaledInterval(left);
}

} // namespace nt
