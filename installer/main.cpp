// InstKilnar: installs the Kilnar driver on a system root. Without arguments it shows its
// dialog; --console runs the same sequence and prints the same log; --root selects the root.
#include <FL/Fl.H>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include "console_dialog.h"
#include "device_installer_choice.h"
#include "error_text.h"
#include "fltk_dialog.h"
#include "program_directory.h"
#include "win32/environment.h"
#include "win32/winbase.h"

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
    const auto deviceInstaller = installer::MakeDeviceInstaller(hostSocket);
    options.deviceInstaller = deviceInstaller;
    std::unique_ptr<win32::Environment> environment;
    if (const DWORD error = win32::Environment::create(std::move(options), environment);
        error != ERROR_SUCCESS) {
        std::cerr << "InstKilnar: cannot use the system root " << root << ": error " << error
                  << installer::ReasonSuffix(installer::ErrorText(error)) << "\n";
        return 1;
    }
    const std::string programDirectory = installer::ProgramDirectory();

    if (console) {
        // Non-zero when an update failed or nothing was installed, so a script sees it.
        installer::ConsoleDialog dialog(programDirectory, std::cout, deviceInstaller.get());
        return dialog.run() ? 0 : 1;
    }
    Fl::scheme("base"); // the bevelled, three-dimensional controls
    installer::FltkDialog dialog(programDirectory, deviceInstaller.get());
    dialog.runModal();
    return 0;
}
