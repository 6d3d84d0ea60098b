// The disc in a store file: a restart finds the same blocks and state; blanking and a new
// medium reset it; a record cut short by a crash is dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recorder_session.h"
#include "stored_disc_fixture.h"

namespace targets_test {
namespace {

using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;

class DiscStoreTest : public StoredDiscFixture {};

TEST_F(DiscStoreTest, ReopeningFindsTheSameDisc) {
    {
        EmulatedRecorder r(config(MediumKind::DvdMinusR));
        ASSERT_TRUE(Out(r, Write10(0, 8), Pattern(0, 8, 2048)).good());
        ASSERT_TRUE(Execute(r, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}).good());
        ASSERT_TRUE(Out(r, Write10(8, 3), Pattern(8, 3, 2048)).good());
    }
    // The stored disc wins over the configured medium.
    EmulatedRecorder r(config(MediumKind::CdR));
    const auto state = r.state();
    EXPECT_EQ(state.medium, MediumKind::DvdMinusR);
    EXPECT_EQ(state.discStatus, DiscStatus::Appendable);
    EXPECT_EQ(state.nextWritable, 11);
    EXPECT_EQ(state.trackCount, 2u);
    EXPECT_EQ(In(r, Read10(0, 11), 11 * 2048).data, Pattern(0, 11, 2048));
    ASSERT_TRUE(Out(r, Write10(11, 1), Pattern(11, 1, 2048)).good());
    ASSERT_TRUE(Execute(r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good());

    EmulatedRecorder again(config());
    EXPECT_EQ(again.state().discStatus, DiscStatus::Closed);
    EXPECT_EQ(In(again, Read10(0, 12), 12 * 2048).data, Pattern(0, 12, 2048));
}

TEST_F(DiscStoreTest, RecordCutShortIsDropped) {
    {
        EmulatedRecorder r(config());
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        ASSERT_TRUE(Out(r, Write10(-148, 2), Pattern(-148, 2, 2048)).good());
    }
    const auto path = dir_ / "disc.kdisc";
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
    EmulatedRecorder r(config());
    EXPECT_EQ(r.state().nextWritable, -148);
    EXPECT_TRUE(Out(r, Write10(-148, 1), Pattern(-148, 1, 2048)).good());
    EmulatedRecorder again(config());
    EXPECT_EQ(again.state().nextWritable, -147);
}

TEST_F(DiscStoreTest, BlankAndNewMediumResetTheStore) {
    {
        EmulatedRecorder r(config());
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        r.blank();
        EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
    }
    {
        EmulatedRecorder r(config());
        EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        r.insertMedium(MediumKind::DvdPlusR);
    }
    EmulatedRecorder r(config());
    EXPECT_EQ(r.state().medium, MediumKind::DvdPlusR);
    EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
}

TEST_F(DiscStoreTest, UnusableStoreIsAnError) {
    RecorderConfig c;
    c.storePath = dir_ / "missing" / "disc.kdisc";
    EXPECT_THROW(EmulatedRecorder{c}, std::system_error);
}

TEST_F(DiscStoreTest, NotAJournalStartsBlank) {
    std::ofstream(dir_ / "disc.kdisc") << "something else entirely";
    EmulatedRecorder r(config());
    EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
    EXPECT_TRUE(Out(r, Write10(-150, 1), Pattern(-150, 1, 2048)).good());
}

} // namespace
} // namespace targets_test
