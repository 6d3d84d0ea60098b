// The driver-wide cache-drive records: one per address, found by drive letter in either case,
// their lock, and their end when the driver unloads.
#include <gtest/gtest.h>

#include <cstdio>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Calls the driver's cache-drive functions directly, by symbol name, with no device request in
// between. SetUp loads the driver and resolves the four functions; the tests then create records,
// look them up by letter and read the record fields, the record count or the trace. The records
// belong to the loaded driver, and the tests count on starting with none.
class CacheDriveRecordsTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        create_ = symbol<NTSTATUS(CHAR, USHORT)>("QuorinCacheDriveCreate");
        locate_ = symbol<NTSTATUS(CHAR, PCACHE_DRIVE_RECORD*)>("QuorinCacheDriveLocate");
        acquire_ = symbol<NTSTATUS(PCACHE_DRIVE_RECORD)>("QuorinCacheDriveAcquire");
        release_ = symbol<void(PCACHE_DRIVE_RECORD)>("QuorinCacheDriveRelease");
        ASSERT_TRUE(create_ && locate_ && acquire_ && release_);
    }

    // Returns the pointer the lookup wrote, also when the lookup fails. A wrong status is recorded
    // without ending the test.
    PCACHE_DRIVE_RECORD locate(CHAR letter, NTSTATUS expected = STATUS_SUCCESS) {
        auto record = reinterpret_cast<PCACHE_DRIVE_RECORD>(0x1); // must be overwritten
        EXPECT_EQ(locate_(letter, &record), expected) << "letter " << letter;
        return record;
    }
    ULONG records() { return *symbol<ULONG>("cacheDriveRecordCount"); }
    // Prints the low 32 bits of a pointer as eight upper-case digits, the form the trace uses. A
    // wider pointer loses its upper half: 0x7F12ABCD0010 gives "ABCD0010".
    static std::string Hex8(const void* p) {
        char text[16];
        std::snprintf(text, sizeof(text), "%08X", unsigned(reinterpret_cast<uintptr_t>(p)));
        return text;
    }

    NTSTATUS (*create_)(CHAR, USHORT) = nullptr;
    NTSTATUS (*locate_)(CHAR, PCACHE_DRIVE_RECORD*) = nullptr;
    NTSTATUS (*acquire_)(PCACHE_DRIVE_RECORD) = nullptr;
    void (*release_)(PCACHE_DRIVE_RECORD) = nullptr;
};

TEST_F(CacheDriveRecordsTest, LettersOfOneAddressShareOneRecord) {
    nt::TraceCapture trace;
    ASSERT_EQ(create_('D', 0x0102), STATUS_SUCCESS);
    ASSERT_EQ(create_('e', 0x0102), STATUS_SUCCESS);
    PCACHE_DRIVE_RECORD record = locate('d');
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(locate('E'), record);
    EXPECT_EQ(records(), 1u);
    // The flags are indexed from A at 0, so 'D' sets 3 and 'e' sets 4; the second create added its
    // letter to the record already held for 0x0102.
    for (int i = 0; i < 26; i++)
        EXPECT_EQ(record->driveMap[i] != 0, i == 3 || i == 4) << "flag " << i;
    EXPECT_EQ(trace.text(),
              std::string("Kilnar: QuorinCacheDriveCreate - created " + Hex8(record) +
                          "H using drive 'D' at address 0102H\n") +
                  "Kilnar: QuorinCacheDriveCreate - added drive 'e' at address 0102H to " +
                  Hex8(record) + "H\n");
}

TEST_F(CacheDriveRecordsTest, TheOldestRecordOfALetterIsFound) {
    ASSERT_EQ(create_('d', 0x0102), STATUS_SUCCESS);
    ASSERT_EQ(create_('d', 0x0203), STATUS_SUCCESS);
    EXPECT_EQ(records(), 2u);
    // The same letter at a second address gets a record of its own; the lookup returns the one
    // created first, 0x0102, not 0x0203.
    PCACHE_DRIVE_RECORD record = locate('D');
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->address, 0x0102);
}

TEST_F(CacheDriveRecordsTest, WithoutRecordsEveryLetterIsServedByNone) {
    // With no records at all, a lookup succeeds and yields null. Once some record exists, as for
    // 'e' below, the same lookup of 'd' is an error, still with null.
    EXPECT_EQ(locate('d'), nullptr);
    ASSERT_EQ(create_('e', 0x0001), STATUS_SUCCESS);
    EXPECT_EQ(locate('d', STATUS_OBJECT_NAME_NOT_FOUND), nullptr);
}

struct LetterCase {
    const char* name;
    CHAR created;
    CHAR looked;
};

class CacheDriveLetterTest : public CacheDriveRecordsTest,
                             public ::testing::WithParamInterface<LetterCase> {};

TEST_P(CacheDriveLetterTest, EitherCaseNamesTheSameVolume) {
    ASSERT_EQ(create_(GetParam().created, 0x0007), STATUS_SUCCESS);
    PCACHE_DRIVE_RECORD record = locate(GetParam().looked);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->address, 0x0007);
}

INSTANTIATE_TEST_SUITE_P(Letters, CacheDriveLetterTest,
                         ::testing::Values(LetterCase{"UpperUpper", 'A', 'A'},
                                           LetterCase{"UpperLower", 'Z', 'z'},
                                           LetterCase{"LowerUpper", 'a', 'A'},
                                           LetterCase{"LowerLower", 'z', 'z'}),
                         [](const auto& info) { return std::string(info.param.name); });

class CacheDriveNonLetterTest : public CacheDriveRecordsTest,
                                public ::testing::WithParamInterface<CHAR> {};

TEST_P(CacheDriveNonLetterTest, IsNeitherCreatedNorFound) {
    // A missed lookup ends in not-found once a record exists, so one is created first. It also
    // gives the refusals below both cases: address 0x0001 has a record that a letter could join,
    // 0x0002 has none.
    ASSERT_EQ(create_('d', 0x0001), STATUS_SUCCESS);
    nt::TraceCapture trace;
    EXPECT_EQ(create_(GetParam(), 0x0001), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(create_(GetParam(), 0x0002), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(trace.text(), "");
    EXPECT_EQ(records(), 1u);
    EXPECT_EQ(locate(GetParam(), STATUS_OBJECT_NAME_NOT_FOUND), nullptr);
}

// The characters next to the letters, a digit, NUL and a byte above ASCII.
INSTANTIATE_TEST_SUITE_P(Characters, CacheDriveNonLetterTest,
                         ::testing::Values('@', '[', '`', '{', '1', '\0', CHAR(0xE4)));

TEST_F(CacheDriveRecordsTest, NoMemoryForARecordCreatesNothing) {
    // Lets no allocation under this tag through before one fails, so the record's own allocation
    // is the one refused.
    sys().addFault({KILNAR_SCSI_TAG, 0, 1});
    nt::TraceCapture trace;
    EXPECT_EQ(create_('d', 0x0001), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(trace.text(), "");
    EXPECT_EQ(records(), 0u);
    // Success with null is the empty-list answer, so no half-made record was left behind.
    EXPECT_EQ(locate('d'), nullptr);
}

TEST_F(CacheDriveRecordsTest, TheLockHasNoOwnerAndIsNotCounted) {
    ASSERT_EQ(create_('d', 0x0001), STATUS_SUCCESS);
    PCACHE_DRIVE_RECORD record = locate('d');
    // Release on a free record leaves it free; Acquire then takes it at once.
    release_(record);
    EXPECT_FALSE(record->bLocked);
    EXPECT_EQ(acquire_(record), STATUS_SUCCESS);
    EXPECT_TRUE(record->bLocked);
    // The event is the inverse of bLocked: cleared while the record is held, so that a waiter
    // blocks, and set again by the release.
    EXPECT_EQ(KeReadStateEvent(&record->freeEvent), 0);
    release_(record);
    EXPECT_FALSE(record->bLocked);
    EXPECT_EQ(KeReadStateEvent(&record->freeEvent), 1);
    // No record: nothing to wait for.
    EXPECT_EQ(acquire_(nullptr), STATUS_SUCCESS);
    release_(nullptr);
}

TEST_F(CacheDriveRecordsTest, RecordsGoWhenTheDriverUnloads) {
    ASSERT_EQ(create_('d', 0x0001), STATUS_SUCCESS);
    ASSERT_EQ(create_('e', 0x0002), STATUS_SUCCESS);
    // One block per record under this tag, checked first so that the zero after the unload means
    // blocks were freed, not that none existed.
    ASSERT_EQ(sys().outstandingBlocks(KILNAR_SCSI_TAG), 2u);
    image_->unload();
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_SCSI_TAG), 0u);
}

} // namespace
} // namespace kilnar_test
