// kilnard as a process with one emulated recorder per entry of a list of media, and a volume
// S: that users' sources lie under.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"

namespace kilnar_test {

class MediaDaemonFixture : public KilnardCliFixture {
protected:
    // Starts the host with a recorder of each (name, medium as the configuration names it).
    void startHost(const std::vector<std::pair<std::string, std::string>>& recorders) {
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        std::filesystem::create_directories(volume());
        std::filesystem::permissions(volume(), std::filesystem::perms(0755));
        std::ostringstream rest;
        rest << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n";
        for (const auto& [name, medium] : recorders)
            rest << "[[device]]\nname = \"" << name
                 << "\"\nkind = \"emulated-recorder\"\nmedium = \"" << medium
                 << "\"\nstore = \"discs/" << name << ".disc\"\n";
        startKilnard("time_scale = 0.0005\n", rest.str());
    }

    std::filesystem::path volume() const { return dir_ / "vol"; }
};

} // namespace kilnar_test
