// Administration requests: what each sends, the host's text that comes back, and a disc
// export written to the caller's files (and removed again when it fails).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fake_host.h"

namespace kilnar_test {
namespace {

using namespace kilnar;
namespace fs = std::filesystem;

// Reads exactly `count` strings and then expects the end of the body, so a request with an extra
// field fails as surely as one with a field short. The reader comes by value: the caller's own
// copy keeps its place.
std::vector<std::string> Strings(wire::Reader r, size_t count) {
    std::vector<std::string> out(count);
    for (auto& s : out)
        EXPECT_TRUE(r.string(s));
    EXPECT_TRUE(r.atEnd());
    return out;
}

// Each exchange has the same order: the call starts on its own thread, receive() takes its
// request, reply() answers, and get() joins the two. `message` is written from the call's side, so
// it is read only after get() has returned.
TEST(AdminTest, RequestsCarryTheirFieldsAndReturnTheHostsText) {
    FakeHost host;
    std::string message;
    auto plug = host.async([&] { return host.client().plug("[[device]]\n", message); });
    auto request = host.receive();
    EXPECT_EQ(request.op(), wire::Op::Plug);
    EXPECT_EQ(Strings(request.fields(), 1), std::vector<std::string>{"[[device]]\n"});
    // These same fields answer the plug, the fault and the clear requests below.
    wire::Writer text;
    text.string("plugged rec1");
    host.reply(request, 0, text.data());
    EXPECT_EQ(plug.get(), 0u);
    EXPECT_EQ(message, "plugged rec1");

    auto pnp = host.async([&] { return host.client().pnp("0", "query-remove", message); });
    request = host.receive();
    EXPECT_EQ(request.op(), wire::Op::PnpStep);
    EXPECT_EQ(Strings(request.fields(), 2), (std::vector<std::string>{"0", "query-remove"}));
    // The reply has no fields at all: the text travels as the prefix's error string, and must
    // still end up in `message`.
    host.reply(request, 0xC0000022, {}, 0, "administration needs root");
    EXPECT_EQ(pnp.get(), 0xC0000022u);
    EXPECT_EQ(message, "administration needs root") << "a refusal's text is the prefix's";

    auto faults = host.async([&] {
        return host.client().setFaults("rec0", {"op=WRITE10,nth=3", "srb=bus-reset"}, message);
    });
    request = host.receive();
    EXPECT_EQ(request.op(), wire::Op::Fault);
    auto r = request.fields();
    std::string target, first, second;
    // Starts at a value that is neither 0 nor 1, so the 0 expected below can only have come from
    // the request.
    uint8_t clear = 9;
    uint32_t count = 0;
    // The fields are read in wire order, and && stops at the first that fails. The count comes
    // before the strings it counts: two faults give 2, then two strings, then the end.
    EXPECT_TRUE(r.string(target) && r.u8(clear) && r.u32(count) && r.string(first) &&
                r.string(second) && r.atEnd());
    EXPECT_EQ(target, "rec0");
    EXPECT_EQ(clear, 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(second, "srb=bus-reset");
    host.reply(request, 0, text.data());
    EXPECT_EQ(faults.get(), 0u);

    auto cleared = host.async([&] { return host.client().clearFaults("rec0", message); });
    // The new request is stored before its fields are read, since the reply below needs it too.
    r = (request = host.receive()).fields();
    // Clearing has the same layout with the flag at 1, a count of 0 and no strings after it.
    EXPECT_TRUE(r.string(target) && r.u8(clear) && r.u32(count) && r.atEnd());
    EXPECT_EQ(clear, 1);
    EXPECT_EQ(count, 0u);
    host.reply(request, 0, text.data());
    EXPECT_EQ(cleared.get(), 0u);
}

class DiscExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's final name over the X's, so the string must be writable and
        // holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "libkilnar-export-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // One reply's worth of an export: the part byte first, 0 for the image and 1 for the cue
    // sheet, then that part's bytes.
    static std::vector<uint8_t> Chunk(uint8_t part, const std::string& bytes) {
        wire::Writer w;
        w.u8(part).bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        return w.take();
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    FakeHost host_;
};

TEST_F(DiscExportTest, ChunksLandInTheImageAndTheCueSheet) {
    const auto bin = (dir_ / "disc.bin").string(), cue = (dir_ / "disc.cue").string();
    std::string message;
    // The call borrows the paths and `message` by reference. They are declared before it, so if an
    // assertion ends the test early, the pending call is finished before they are destroyed.
    auto call =
        host_.async([&] { return host_.client().exportDisc("rec0", true, bin, cue, message); });
    const auto request = host_.receive();
    EXPECT_EQ(request.op(), wire::Op::Disc);
    // The request names the BIN as the cue sheet is to: beside it, by its own name.
    EXPECT_EQ(Strings(request.fields(), 3),
              (std::vector<std::string>{"rec0", "export-bin", "disc.bin"}));
    // Chunks of one part are appended in the order they arrive: "first " and "second" make "first
    // second". kReplyMore keeps the call waiting for another reply.
    host_.reply(request, 0, Chunk(0, "first "), wire::kReplyMore);
    host_.reply(request, 0, Chunk(0, "second"), wire::kReplyMore);
    host_.reply(request, 0, Chunk(1, "FILE \"disc.bin\" BINARY\n"), wire::kReplyMore);
    // Without kReplyMore this reply is the last, and its status is what the call returns.
    host_.reply(request, 0);
    EXPECT_EQ(call.get(), 0u) << message;
    EXPECT_EQ(Read(bin), "first second");
    EXPECT_EQ(Read(cue), "FILE \"disc.bin\" BINARY\n");
}

TEST_F(DiscExportTest, AFailedExportLeavesNoFiles) {
    const auto iso = (dir_ / "disc.iso").string();
    std::string message;
    auto call =
        host_.async([&] { return host_.client().exportDisc("rec0", false, iso, "", message); });
    const auto request = host_.receive();
    EXPECT_EQ(Strings(request.fields(), 2), (std::vector<std::string>{"rec0", "export-iso"}));
    // Image bytes arrive before the failure, so the check below covers an export that had already
    // begun.
    host_.reply(request, 0, Chunk(0, "partial"), wire::kReplyMore);
    host_.reply(request, 0xC0000185, {}, 0, "the disc store cannot be read");
    EXPECT_EQ(call.get(), 0xC0000185u);
    EXPECT_EQ(message, "the disc store cannot be read");
    EXPECT_FALSE(fs::exists(iso));

    // A cue sheet in an ISO export is not what was asked for.
    auto odd =
        host_.async([&] { return host_.client().exportDisc("rec0", false, iso, "", message); });
    const auto second = host_.receive();
    // No final reply follows, so get() can return only because the call gives up on this chunk by
    // itself.
    host_.reply(second, 0, Chunk(1, "FILE"), wire::kReplyMore);
    EXPECT_THROW((void)odd.get(), Error);
    EXPECT_FALSE(fs::exists(iso));

    // Called on the test's own thread with nobody answering: the call has to throw over the
    // missing folder without waiting for a reply, or the test would hang.
    EXPECT_THROW((void)host_.client().exportDisc("rec0", false, (dir_ / "no/such/dir").string(), "",
                                                 message),
                 Error);
}

} // namespace
} // namespace kilnar_test
