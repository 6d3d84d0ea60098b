// `kilnar reg query` and `kilnar reg export`: a root's registry as .reg text, read from its
// database by the CLI as a process, no host running.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_locations.h"
#include "child_process.h"
#include "registry/registry.h"
#include "registry/system_root.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Runs the command line tool as a separate process and compares its exit code and output with a
// registry prepared on disk. SetUp fills the database through the library, reg() starts the tool
// with that root, and the two share nothing but the file. Every test has its own temporary
// directory, removed in TearDown.
class RegCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-reg-cli-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern has to be a writable string and afterwards
        // holds the real path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        root_ = dir_ / "root";
        fs::create_directories(registry::RegistryFileOf(root_).parent_path());
        // A local owner: the registry is closed when SetUp returns, before any child process opens
        // the file.
        std::unique_ptr<registry::Registry> reg;
        ASSERT_EQ(registry::Registry::open(registry::RegistryFileOf(root_), reg),
                  registry::Error::Ok);
        const auto machine = reg->hive(registry::Hive::LocalMachine);
        registry::KeyId service = 0, parameters = 0;
        bool created = false;
        // One call creates the whole path, including the keys above Kilnar.
        ASSERT_EQ(reg->createKey(machine, "SYSTEM\\CurrentControlSet\\Services\\Kilnar", service,
                                 created),
                  registry::Error::Ok);
        ASSERT_EQ(reg->createKey(service, "Parameters", parameters, created), registry::Error::Ok);
        using registry::ValueType;
        ASSERT_EQ(
            reg->setValue(service, "Start", uint32_t(ValueType::Dword), registry::DwordData(1)),
            registry::Error::Ok);
        ASSERT_EQ(reg->setValue(service, "DisplayName", uint32_t(ValueType::String),
                                registry::StringData("CD-R Recorder")),
                  registry::Error::Ok);
        ASSERT_EQ(reg->setValue(parameters, "Buffers", uint32_t(ValueType::Dword),
                                registry::DwordData(60)),
                  registry::Error::Ok);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome reg(std::vector<std::string> args, const fs::path& root) {
        // The fixed part goes in front, so {"query", key} becomes the tool, reg, --root, the root,
        // query, key.
        args.insert(args.begin(), {kilnar_build::kCli, "reg", "--root", root.string()});
        return RunToEnd(args, dir_);
    }

    fs::path dir_, root_;
};

TEST_F(RegCliTest, QueryAndExportPrintRegText) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const std::string service = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kilnar";
    // The query asks for "kilnar" but the output has the stored spelling, "Kilnar". DisplayName
    // comes before Start although it was written after it, so the order of writing doesn't show.
    // Query only names the key beneath, while export prints its values too: 60 appears as
    // 0000003c, since 3 * 16 + 12 = 60.
    const Case cases[] = {
        {"query: the values, then the keys beneath",
         {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kilnar"},
         "[" + service + "]\n\"DisplayName\"=\"CD-R Recorder\"\n\"Start\"=dword:00000001\n\n" +
             service + "\\Parameters\n"},
        {"export: the key and everything beneath",
         {"export", "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kilnar"},
         "REGEDIT4\n\n[" + service +
             "]\n\"DisplayName\"=\"CD-R Recorder\"\n\"Start\"=dword:00000001\n\n[" + service +
             "\\Parameters]\n\"Buffers\"=dword:0000003c\n\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = reg(c.args, root_);
        EXPECT_EQ(outcome.exitCode, 0) << c.name << ": " << outcome.err;
        EXPECT_EQ(outcome.out, c.out) << c.name;
    }
    // Without a key, export starts at the machine hive and reaches the service.
    const Outcome all = reg({"export"}, root_);
    EXPECT_EQ(all.exitCode, 0) << all.err;
    // rfind with position 0 matches only at the start, so this checks the beginning of the output.
    EXPECT_EQ(all.out.rfind("REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n", 0), 0u) << all.out;
    EXPECT_NE(all.out.find("\"Buffers\"=dword:0000003c"), std::string::npos) << all.out;
}

TEST_F(RegCliTest, AMissingKeyOrRegistryFailsWithoutCreatingOne) {
    // The message repeats the key as it was typed, HKLM included, and standard output stays empty.
    const Outcome missingKey = reg({"query", "HKLM\\SYSTEM\\Nowhere"}, root_);
    EXPECT_EQ(missingKey.exitCode, 1);
    EXPECT_EQ(missingKey.out, "");
    EXPECT_EQ(missingKey.err, "kilnar: reg: HKLM\\SYSTEM\\Nowhere: not found\n");

    // The root directory exists but has no database in it, so the failure is about the registry
    // file alone.
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const Outcome noRegistry = reg({"export"}, empty);
    EXPECT_EQ(noRegistry.exitCode, 1);
    EXPECT_NE(noRegistry.err.find("no registry at"), std::string::npos) << noRegistry.err;
    // Reading must not leave a new, empty database behind.
    EXPECT_FALSE(fs::exists(registry::RegistryFileOf(empty)));
}

} // namespace
} // namespace kilnar_test
