// kilnard: boots the host a configuration describes, serves clients on its socket (and its
// metrics where the configuration says), tells systemd when it is ready and what it records,
// feeds the unit's watchdog while its own health check passes, and on SIGTERM or SIGINT stops
// the server, removes the devices through plug and play, unloads the
// driver and reports what the verifier found (exit status 1 when it found anything). SIGHUP
// opens the trace and event logs again (after a rotation outside the host).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "health_watch.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "metrics_endpoint.h"
#include "metrics_text.h"
#include "self_check.h"
#include "service_log.h"
#include "service_manager.h"
#include "status_line.h"

namespace {

constexpr size_t kThreadStackBytes = size_t(2) << 20;

namespace service = kilnar_host::service;
using service::Priority;
using service::Say;

// How long the socket may take to answer its first request before kilnard gives up: far more
// than a request that asks nothing of the driver takes, also on a loaded machine.
constexpr auto kFirstAnswerTimeout = std::chrono::seconds(60);

std::vector<std::string> RecorderNames(const kilnar_host::Host& host) {
    std::vector<std::string> names;
    for (const auto& view : host.deviceViews())
        if (view.kind == "recorder" && !view.target.empty())
            names.push_back(view.target);
    return names;
}

double CpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The metrics endpoint the configuration asks for, or null; throws HostError.
std::unique_ptr<service::MetricsEndpoint> ServeMetrics(kilnar_host::Host& host,
                                                       kilnar_host::Server& server,
                                                       const kilnar_host::HostConfig& config) {
    if (!config.metrics)
        return nullptr;
    return std::make_unique<service::MetricsEndpoint>(*config.metrics, [&host, &server] {
        return service::MetricsText({server.activity(), RecorderNames(host), CpuSeconds()});
    });
}

// Serves until SIGTERM or SIGINT (SIGHUP reopens the logs), then stops the server. False, with
// the server stopped, when it could not serve.
bool ServeUntilStopped(kilnar_host::Host& host, kilnar_host::Server& server,
                       const kilnar_host::HostConfig& config, const sigset_t& stopSignals) {
    const service::ServiceManager manager;
    std::unique_ptr<service::MetricsEndpoint> metrics;
    try {
        metrics = ServeMetrics(host, server, config);
    } catch (const kilnar_host::HostError& error) {
        Say(Priority::Error, std::string("kilnard: cannot serve ") + error.what());
        server.stop();
        return false;
    }
    // Ready means a client is answered: the host's own round trip says so first.
    if (const std::string problem = service::SocketAnswers(
            config.socket,
            std::chrono::duration_cast<std::chrono::milliseconds>(kFirstAnswerTimeout));
        !problem.empty()) {
        Say(Priority::Error, "kilnard: the socket does not answer: " + problem);
        metrics.reset();
        server.stop();
        return false;
    }
    // Once, before the first client: recorders may lose discs for it.
    if (host.realTimeRefused())
        Say(Priority::Warning, "kilnard: " + host.realTimeNote());
    Say(Priority::Info, "kilnard: serving " + config.socket.string());
    if (metrics) {
        const std::string& address = config.metrics->address;
        Say(Priority::Info,
            fmt::format("kilnard: metrics on http://{}:{}/metrics",
                        address.find(':') != std::string::npos ? "[" + address + "]" : address,
                        metrics->port()));
    }
    const auto describe = [&] {
        return service::StatusLine(server.activity(), RecorderNames(host).size());
    };
    manager.ready(describe());

    int signal = 0;
    {
        const service::HealthWatch watch(manager, config.socket, describe);
        for (;;) {
            if (sigwait(&stopSignals, &signal) != 0)
                continue;
            if (signal != SIGHUP)
                break;
            // A log rotation outside the host moved the logs: write to new files.
            if (!host.reopenLogs())
                Say(Priority::Error, "kilnard: the logs cannot be opened again");
            else
                Say(Priority::Info, "kilnard: logs reopened");
        }
    } // no keep-alive once the stop begins: the unit's stop time-out governs it
    manager.stopping(std::string("stopping (") + strsignal(signal) + ")");
    Say(Priority::Notice, std::string("kilnard: ") + strsignal(signal) + ", stopping");
    metrics.reset();
    server.stop();
    return true;
}

int Serve(const std::string& configPath, const sigset_t& stopSignals) {
    kilnar_host::HostConfig config;
    try {
        config = kilnar_host::HostConfig::load(configPath);
    } catch (const kilnar_host::ConfigError& error) {
        Say(Priority::Error, std::string("kilnard: ") + error.what());
        return 2;
    }
    std::unique_ptr<kilnar_host::Host> host;
    try {
        host = std::make_unique<kilnar_host::Host>(config);
    } catch (const kilnar_host::HostError& error) {
        Say(Priority::Error, std::string("kilnard: cannot boot: ") + error.what());
        return 1;
    }
    // A unit that cannot be reached does not stop the others; its administrator hears of it.
    for (const auto& view : host->deviceViews())
        if (!view.error.empty())
            Say(Priority::Warning,
                "kilnard: device " + view.target + " is left out: " + view.error);
    bool served = true;
    {
        kilnar_host::Server server(*host);
        try {
            server.listen();
        } catch (const kilnar_host::HostError& error) {
            Say(Priority::Error, std::string("kilnard: cannot serve: ") + error.what());
            served = false;
        }
        if (served)
            served = ServeUntilStopped(*host, server, config, stopSignals);
    }
    // The server goes first, with the threads it keeps (its burn book's follower among them):
    // they use the host until then.
    const std::vector<std::string> problems = host->shutdown();
    if (!served)
        return 1;

    for (const auto& problem : problems)
        Say(Priority::Error, "kilnard: verifier: " + problem);
    Say(problems.empty() ? Priority::Info : Priority::Error,
        std::string("kilnard: stopped") + (problems.empty() ? "" : " with verifier findings"));
    return problems.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"kilnard: the host that runs Kilnar's driver and serves its clients"};
    std::string configPath;
    app.add_option("--config", configPath, "the host configuration (TOML)")
        ->required()
        ->check(CLI::ExistingFile);
    app.set_version_flag("--version", std::string("kilnard ") + KILNAR_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here too, with status 0; a usage mistake gives 2.
        return app.exit(error) == 0 ? 0 : 2;
    }

    // The host may run a few hundred request threads, and its memory limit may be one of
    // address space. The driver's code is written for kernel stacks of a few KiB: 2 MiB each
    // (not the usual 8) is plenty. And a few malloc arenas, not one of 64 MiB for each of up to
    // eight threads a core, keep the heap's reservations small too.
    (void)mallopt(M_ARENA_MAX, 4);
    pthread_attr_t threads;
    if (pthread_attr_init(&threads) == 0) {
        if (pthread_attr_setstacksize(&threads, kThreadStackBytes) == 0)
            (void)pthread_setattr_default_np(&threads);
        pthread_attr_destroy(&threads);
    }

    // Blocked before any thread starts, so that every thread inherits the mask and the stop
    // signals reach only the sigwait above.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP); // reopens the logs
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        Say(Priority::Error, "kilnard: cannot block the stop signals");
        return 1;
    }
    return Serve(configPath, stopSignals);
}
