// InstKilnar: installs the Kilnar driver on a system root. Without arguments it shows its
// dialog; --console runs the same sequence and prints the same log; --root selects the root.
#include <FL/Fl.H>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include "console_dialog.h"
#include "device_installer_choice.h"
#include "fltk_dialog.h"
#include "program_directory.h"
#include "win32/environment.h"
#include "win32/winbase.h"

namespace {

std::string ErrorText(DWORD error) {
    char text[512] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr) == 0)
        return "error " + std::to_string(error);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Installs the Kilnar CD-R/DVD-R recorder driver on a system root."};
    bool console = false;
    std::string root = "/var/lib/kilnar";
    std::string hostSocket;
    app.add_flag("--console", console, "run without a window and print the log");
    app.add_option("--root", root, "the system root to install into")->capture_default_str();
    app.add_option("--host", hostSocket,
                   "the socket of the root's running kilnard (default: $KILNAR_HOST, else "
                   "/run/kilnar/kilnard.sock)");
    CLI11_PARSE(app, argc, argv);

    if (!console && std::getenv("DISPLAY") == nullptr) {
        std::cerr << "InstKilnar: no display to show the dialog on; use --console\n";
        return 2;
    }

    win32::EnvironmentOptions options;
    options.root = root;
    options.deviceInstaller = installer::MakeDeviceInstaller(hostSocket);
    std::unique_ptr<win32::Environment> environment;
    if (const DWORD error = win32::Environment::create(std::move(options), environment);
        error != ERROR_SUCCESS) {
        std::cerr << "InstKilnar: cannot use the system root " << root << ": " << ErrorText(error)
                  << "\n";
        return 1;
    }
    const std::string programDirectory = installer::ProgramDirectory();

    if (console) {
        installer::ConsoleDialog dialog(programDirectory, std::cout);
        return dialog.run() ? 0 : 1;
    }
    Fl::scheme("base"); // the bevelled, three-dimensional controls
    installer::FltkDialog dialog(programDirectory);
    dialog.runModal();
    return 0;
}
