// A recording application built against the installed libkilnar alone: it lists the host's
// devices, one target name and kind a line.
#include <iostream>

#include <kilnar/client.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: list_devices SOCKET\n";
        return 2;
    }
    try {
        const auto client = kilnar::Client::connect(argv[1]);
        for (const auto& device : client->devices())
            std::cout << device.target << " " << device.kind << "\n";
    } catch (const std::exception& error) {
        std::cerr << "list_devices: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
