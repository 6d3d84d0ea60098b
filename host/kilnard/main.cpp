// kilnard: boots the host a configuration describes, serves clients on its socket, and on
// SIGTERM or SIGINT stops the server, removes the devices through plug and play, unloads the
// driver and reports what the verifier found (exit status 1 when it found anything). SIGHUP
// opens the trace and event logs again (after a rotation outside the host).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "kilnar_host/host.h"
#include "kilnar_host/server.h"

namespace {

constexpr size_t kThreadStackBytes = size_t(2) << 20;

// Serves until SIGTERM or SIGINT (SIGHUP reopens the logs), then stops the server.
void ServeUntilStopped(kilnar_host::Host& host, kilnar_host::Server& server,
                       const kilnar_host::HostConfig& config, const sigset_t& stopSignals) {
    // Once, before the first client: recorders may lose discs for it.
    if (host.realTimeRefused())
        std::cerr << "kilnard: " << host.realTimeNote() << std::endl;
    std::cout << "kilnard: serving " << config.socket.string() << std::endl;
    int signal = 0;
    for (;;) {
        if (sigwait(&stopSignals, &signal) != 0)
            continue;
        if (signal != SIGHUP)
            break;
        // A log rotation outside the host moved the logs: write to new files.
        if (!host.reopenLogs())
            std::cerr << "kilnard: the logs cannot be opened again" << std::endl;
        else
            std::cout << "kilnard: logs reopened" << std::endl;
    }
    std::cout << "kilnard: " << strsignal(signal) << ", stopping" << std::endl;
    server.stop();
}

int Serve(const std::string& configPath, const sigset_t& stopSignals) {
    kilnar_host::HostConfig config;
    try {
        config = kilnar_host::HostConfig::load(configPath);
    } catch (const kilnar_host::ConfigError& error) {
        std::cerr << "kilnard: " << error.what() << "\n";
        return 2;
    }
    std::unique_ptr<kilnar_host::Host> host;
    try {
        host = std::make_unique<kilnar_host::Host>(config);
    } catch (const kilnar_host::HostError& error) {
        std::cerr << "kilnard: cannot boot: " << error.what() << "\n";
        return 1;
    }
    // A unit that cannot be reached does not stop the others; its administrator hears of it.
    for (const auto& view : host->deviceViews())
        if (!view.error.empty())
            std::cerr << "kilnard: device " << view.target << " is left out: " << view.error
                      << std::endl;
    bool served = true;
    {
        kilnar_host::Server server(*host);
        try {
            server.listen();
        } catch (const kilnar_host::HostError& error) {
            std::cerr << "kilnard: cannot serve: " << error.what() << "\n";
            served = false;
        }
        if (served)
            ServeUntilStopped(*host, server, config, stopSignals);
    }
    // The server goes first, with the threads it keeps (its burn book's follower among them):
    // they use the host until then.
    const std::vector<std::string> problems = host->shutdown();
    if (!served)
        return 1;

    for (const auto& problem : problems)
        std::cerr << "kilnard: verifier: " << problem << "\n";
    std::cout << "kilnard: stopped" << (problems.empty() ? "" : " with verifier findings")
              << std::endl;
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
        std::cerr << "kilnard: cannot block the stop signals\n";
        return 1;
    }
    return Serve(configPath, stopSignals);
}
