// The host's INF reader: the hardware IDs of the models lines and the service each model's
// install section adds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "build_locations.h"
#include "inf_models.h"

namespace kilnar_test {
namespace {

using kilnar_host::InfModel;
using kilnar_host::ParseInfModels;

// "ID>service" per model, for comparing in one line.
std::vector<std::string> Pairs(const std::vector<InfModel>& models) {
    // The order of the models is kept, so the comparisons check that too. A model whose install
    // section adds no service becomes "ID>", with nothing after the sign.
    std::vector<std::string> pairs;
    for (const auto& model : models)
        pairs.push_back(model.hardwareId + ">" + model.service);
    return pairs;
}

TEST(InfModels, TheShippedInfInstallsKilnarForBothModels) {
    // Reads the INF from the source tree. If it cannot be opened the text is empty, no model is
    // found and the comparison fails.
    std::ifstream in(std::string(kilnar_build::kSourceDir) + "/installer/Kilnar.inf");
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Pairs(ParseInfModels(text.str())),
              (std::vector<std::string>{"SCSI\\CdRomKILNAR__EMULATED_RECORDE>Kilnar",
                                        "SCSI\\DiskDARID___DESKTOP_________>Kilnar"}));
}

TEST(InfModels, SectionsStringsCommentsAndServiceFlags) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> pairs;
    };
    // An ID counts as its own model, so a line with two IDs gives two pairs. The value 2 in
    // AddService's flags marks the function driver's service and may be written as 2, 0x2 or
    // 0x00000002; an entry with 0, such as a filter, does not count once one with 2 exists. In the
    // second row "; the maker" is dropped as a comment, but the ';' inside "a;b" must not cut the
    // line, or its ID would be lost. The row without [Manufacturer] shows that a models section is
    // read only when that section points to it.
    const Case cases[] = {
        {"section and key names in any case, compatible IDs too",
         "[MANUFACTURER]\nm = Models,NTamd64\n[models]\nd = Inst, ID\\A, ID\\B\n"
         "[inst.services]\naddservice = Svc, 2, S\n",
         {"ID\\A>Svc", "ID\\B>Svc"}},
        {"tokens from [Strings], comments, quotes keep a ';'",
         "[Manufacturer]\n%M% = Models ; the maker\n[Models]\n\"a;b\" = Inst, %Id%\n"
         "[Inst.Services]\nAddService = %Svc%, 0x2, S\n[Strings]\nId = \"ID\\X\"\nSvc = "
         "\"Named\"\nM=\"x\"\n",
         {"ID\\X>Named"}},
        {"the function driver's AddService wins over an earlier one",
         "[Manufacturer]\nm = Models\n[Models]\nd = Inst, ID\\A\n"
         "[Inst.Services]\nAddService = Filter, 0, S\nAddService = Function, 0x00000002, S\n",
         {"ID\\A>Function"}},
        {"an install section that adds no service",
         "[Manufacturer]\nm = Models\n[Models]\nd = Inst, ID\\A\n",
         {"ID\\A>"}},
        {"no [Manufacturer]: no models", "[Models]\nd = Inst, ID\\A\n", {}},
        {"a models line without an ID", "[Manufacturer]\nm = Models\n[Models]\nd = Inst\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pairs(ParseInfModels(c.text)), c.pairs) << c.name;
}

} // namespace
} // namespace kilnar_test
