// The registry store: keys found without regard to case, values kept byte for byte, changes
// that last across a reopen, and keys deleted under an open id.
#include <gtest/gtest.h>

#include <fstream>

#include "registry_fixture.h"

namespace kilnar_test {
namespace {

using registry::Error;
using registry::KeyId;
using registry::Value;

// Drives the store through its public calls on ids and paths, comparing the returned Error as well
// as the data. The fixture's tests build keys under the local machine hive with create, then
// change, reopen, delete or snapshot them. The last two tests need no open store: one opens a file
// of junk, the other checks the helpers that turn strings, lists and numbers into bytes and back.
// Bytes supplies raw value data, embedded zeros included.
std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(RegistryFixture, CreatesEveryMissingKeyOfAPathAndReportsWhetherTheLastWasNew) {
    KeyId key = 0;
    bool created = false;
    ASSERT_EQ(
        reg().createKey(machine(), "SYSTEM\\CurrentControlSet\\Services\\Kilnar", key, created),
        Error::Ok);
    EXPECT_TRUE(created);
    // The same path in other letter case must lead to the same id, with created set back to false.
    KeyId again = 0;
    ASSERT_EQ(
        reg().createKey(machine(), "system\\currentcontrolset\\SERVICES\\kilnar", again, created),
        Error::Ok);
    EXPECT_FALSE(created);
    EXPECT_EQ(again, key);
    std::string path;
    ASSERT_EQ(reg().fullPath(key, path), Error::Ok);
    // The path is spelled as it was when first created, not as in the second call.
    EXPECT_EQ(path, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kilnar");
    std::vector<std::string> names;
    ASSERT_EQ(reg().subkeyNames(machine(), names), Error::Ok);
    // Only direct children are listed, so the deeper keys of the path do not appear.
    EXPECT_EQ(names, std::vector<std::string>{"SYSTEM"});
}

TEST_F(RegistryFixture, RefusesMalformedPathsAndFindsNoMissingKey) {
    struct Case {
        std::string path;
        Error expected;
    };
    // A doubled, trailing or leading backslash leaves an empty name in the path, which is invalid.
    // A name of 256 characters is one over the limit, while a well-formed path that leads nowhere
    // is NotFound.
    const Case cases[] = {
        {"A\\\\B", Error::InvalidName},    {"A\\", Error::InvalidName},
        {"\\A", Error::InvalidName},       {std::string(256, 'k'), Error::InvalidName},
        {"Missing\\Key", Error::NotFound},
    };
    create(std::string(255, 'k')); // the longest name that is allowed
    for (const auto& c : cases) {
        KeyId key = 0;
        EXPECT_EQ(reg().openKey(machine(), c.path, key), c.expected) << c.path;
        // The missing key is not passed to createKey, which would simply create it.
        if (c.expected == Error::InvalidName) {
            bool created = false;
            EXPECT_EQ(reg().createKey(machine(), c.path, key, created), c.expected) << c.path;
        }
    }
}

TEST_F(RegistryFixture, OpensFullPathsInEachHiveSpelling) {
    const KeyId kilnar = create("SYSTEM\\Kilnar");
    struct Case {
        const char* path;
        Error expected;
        KeyId key;
    };
    // Hive names match in long and short form and in either case, and a hive alone is a full path.
    // HKLMX shows that the whole first part must match, not just its beginning. The key exists
    // under the local machine hive only, so the same path under HKEY_USERS is not found.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SYSTEM\\Kilnar", Error::Ok, kilnar},
        {"hklm\\system\\kilnar", Error::Ok, kilnar},
        {"\\Registry\\Machine\\SYSTEM\\Kilnar", Error::Ok, kilnar},
        {"HKLM", Error::Ok, machine()},
        {"HKU", Error::Ok, reg().hive(registry::Hive::Users)},
        {"HKLMX\\SYSTEM", Error::NotFound, 0},
        {"HKEY_USERS\\SYSTEM\\Kilnar", Error::NotFound, 0},
    };
    for (const auto& c : cases) {
        KeyId key = 0;
        EXPECT_EQ(reg().openPath(c.path, key), c.expected) << c.path;
        // On failure only the error is compared; the 0 in those rows is a filler.
        if (c.expected == Error::Ok) {
            EXPECT_EQ(key, c.key) << c.path;
        }
    }
}

TEST_F(RegistryFixture, KeepsValueBytesExactlyAndNamesWithoutRegardToCase) {
    const KeyId key = create("Values");
    // Five bytes: A, zero, B, zero, and the zero that ends the list. Keeping them all shows that
    // data is not cut at a zero.
    const std::vector<uint8_t> multi = Bytes(std::string_view("A\0B\0\0", 5));
    ASSERT_EQ(reg().setValue(key, "DependOnGroup", 7, multi), Error::Ok);
    // A value with no data is still a value: it is found later, with its type.
    ASSERT_EQ(reg().setValue(key, "Empty", 3, {}), Error::Ok);
    Value value;
    ASSERT_EQ(reg().queryValue(key, "dependongroup", value), Error::Ok);
    EXPECT_EQ(value.name, "DependOnGroup");
    EXPECT_EQ(value.type, 7u);
    EXPECT_EQ(value.data, multi);
    ASSERT_EQ(reg().queryValue(key, "EMPTY", value), Error::Ok);
    EXPECT_TRUE(value.data.empty());
    EXPECT_EQ(value.type, 3u);

    // Overwriting changes type and data and keeps the name as first written.
    ASSERT_EQ(reg().setValue(key, "DEPENDONGROUP", 4, registry::DwordData(60)), Error::Ok);
    ASSERT_EQ(reg().queryValue(key, "DependOnGroup", value), Error::Ok);
    EXPECT_EQ(value.name, "DependOnGroup");
    EXPECT_EQ(value.data, (std::vector<uint8_t>{60, 0, 0, 0}));
    std::vector<Value> all;
    ASSERT_EQ(reg().values(key, all), Error::Ok);
    // Two, not three: the overwrite under another spelling replaced the value and did not add one.
    EXPECT_EQ(all.size(), 2u);

    ASSERT_EQ(reg().deleteValue(key, "empty"), Error::Ok);
    EXPECT_EQ(reg().queryValue(key, "Empty", value), Error::NotFound);
    // Deleting twice is an error the caller can see, not a silent success.
    EXPECT_EQ(reg().deleteValue(key, "Empty"), Error::NotFound);
    // One character over the longest allowed value name.
    EXPECT_EQ(reg().setValue(key, std::string(registry::kMaxValueNameLength + 1, 'v'), 4,
                             registry::DwordData(1)),
              Error::InvalidName);
}

TEST_F(RegistryFixture, ChangesLastAcrossAReopen) {
    const KeyId key = create("Durable\\Key");
    ASSERT_EQ(reg().setValue(key, "Buffers", 4, registry::DwordData(60)), Error::Ok);
    // Closing first makes the second open read what was stored in the file. The key is then looked
    // up by path, so the test does not rely on ids staying the same across a reopen.
    registry_.reset();
    ASSERT_EQ(registry::Registry::open(file_, registry_), Error::Ok);
    KeyId reopened = 0;
    ASSERT_EQ(reg().openPath("HKLM\\Durable\\Key", reopened), Error::Ok);
    Value value;
    ASSERT_EQ(reg().queryValue(reopened, "Buffers", value), Error::Ok);
    uint32_t number = 0;
    ASSERT_TRUE(registry::DwordOf(value, number));
    EXPECT_EQ(number, 60u);
}

TEST_F(RegistryFixture, DeletedTreeTakesItsValuesAndLeavesStaleIdsDeleted) {
    const KeyId top = create("Tree");
    // This id is that of Grandchild, two levels below the key deleted, so the deletion has to
    // reach the whole depth.
    const KeyId child = create("Tree\\Child\\Grandchild");
    // A key outside the tree, with a value of the same name, shows that nothing else is removed.
    const KeyId sibling = create("Sibling");
    ASSERT_EQ(reg().setValue(child, "V", 1, registry::StringData("x")), Error::Ok);
    ASSERT_EQ(reg().setValue(sibling, "V", 1, registry::StringData("kept")), Error::Ok);
    ASSERT_EQ(reg().deleteTree(top), Error::Ok);

    Value value;
    // An id that was valid once gives KeyDeleted for reads, writes and new subkeys; looking up the
    // path gives NotFound instead.
    EXPECT_EQ(reg().queryValue(child, "V", value), Error::KeyDeleted);
    EXPECT_EQ(reg().setValue(child, "V", 1, registry::StringData("y")), Error::KeyDeleted);
    KeyId key = 0;
    bool created = false;
    EXPECT_EQ(reg().createKey(child, "Below", key, created), Error::KeyDeleted);
    EXPECT_EQ(reg().openKey(machine(), "Tree", key), Error::NotFound);
    ASSERT_EQ(reg().queryValue(sibling, "V", value), Error::Ok);
    EXPECT_EQ(registry::StringOf(value), "kept");

    // A key made again under the old name is a new key: the stale id stays deleted.
    const KeyId remade = create("Tree\\Child\\Grandchild");
    EXPECT_NE(remade, child);
    // The new key starts empty: the value V of the deleted one does not come back.
    EXPECT_EQ(reg().queryValue(remade, "V", value), Error::NotFound);
    // A hive's root can't be deleted.
    EXPECT_EQ(reg().deleteTree(machine()), Error::InvalidName);
}

TEST_F(RegistryFixture, SnapshotListsValuesAndSubkeysInNameOrder) {
    // Keys and values are made in reverse order, beta before Alpha and zeta before Alpha, so the
    // order checked below has to come from sorting.
    create("Snap\\beta");
    create("Snap\\Alpha\\Deep");
    // The key already exists as the parent of the two above; create is used here to get its id.
    const KeyId snap = create("Snap");
    ASSERT_EQ(reg().setValue(snap, "zeta", 4, registry::DwordData(1)), Error::Ok);
    ASSERT_EQ(reg().setValue(snap, "Alpha", 4, registry::DwordData(2)), Error::Ok);
    registry::KeyTree tree;
    ASSERT_EQ(reg().snapshot(snap, tree), Error::Ok);
    EXPECT_EQ(tree.path, "HKEY_LOCAL_MACHINE\\Snap");
    ASSERT_EQ(tree.values.size(), 2u);
    EXPECT_EQ(tree.values[0].name, "Alpha");
    ASSERT_EQ(tree.subkeys.size(), 2u);
    EXPECT_EQ(tree.subkeys[0].path, "HKEY_LOCAL_MACHINE\\Snap\\Alpha");
    EXPECT_EQ(tree.subkeys[1].path, "HKEY_LOCAL_MACHINE\\Snap\\beta");
    // The snapshot goes below the direct children, and each node carries its full path.
    ASSERT_EQ(tree.subkeys[0].subkeys.size(), 1u);
    EXPECT_EQ(tree.subkeys[0].subkeys[0].path, "HKEY_LOCAL_MACHINE\\Snap\\Alpha\\Deep");
}

TEST(RegistryFileTest, AFileThatIsNoDatabaseIsReportedCorrupt) {
    // The process id keeps test processes that run at the same time from sharing the file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("kilnar-not-a-registry-" + std::to_string(getpid()) + ".db");
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before open reads it.
    std::ofstream(file, std::ios::binary) << std::string(8192, 'x');
    std::unique_ptr<registry::Registry> opened;
    EXPECT_EQ(registry::Registry::open(file, opened), Error::Corrupt);
    // A failed open leaves the caller's pointer empty.
    EXPECT_EQ(opened, nullptr);
    std::filesystem::remove(file);
}

TEST(RegistryValueLayoutTest, ReadsStringsListsAndNumbersBackFromTheirBytes) {
    // 13 characters, the zero that ends the string and the zero that ends the list make 15 bytes.
    EXPECT_EQ(registry::MultiStringData({"SCSI Miniport"}),
              Bytes(std::string_view("SCSI Miniport\0\0", 15)));
    // An empty list is just the closing zero.
    EXPECT_EQ(registry::MultiStringData({}), (std::vector<uint8_t>{0}));
    Value multi{"", 7, Bytes(std::string_view("a\0bc\0\0", 6))};
    EXPECT_EQ(registry::MultiStringOf(multi), (std::vector<std::string>{"a", "bc"}));
    // The last string is kept even when the data ends without any zero.
    Value unterminated{"", 7, Bytes("a")};
    EXPECT_EQ(registry::MultiStringOf(unterminated), std::vector<std::string>{"a"});
    // A single string ends at its first zero; the bytes after it are ignored.
    EXPECT_EQ(registry::StringOf(Value{"", 1, Bytes(std::string_view("ab\0cd", 5))}), "ab");
    uint32_t number = 0;
    EXPECT_TRUE(registry::DwordOf(Value{"", 4, {0x3C, 0, 0, 0x80}}, number));
    EXPECT_EQ(number, 0x8000003Cu);
    // A number needs both type 4 and four bytes: three bytes are refused here, and type 3 with
    // four bytes on the next line.
    EXPECT_FALSE(registry::DwordOf(Value{"", 4, {1, 0, 0}}, number));
    EXPECT_FALSE(registry::DwordOf(Value{"", 3, {1, 0, 0, 0}}, number));
}

} // namespace
} // namespace kilnar_test
