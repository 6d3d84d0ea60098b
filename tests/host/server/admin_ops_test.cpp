// Administration through the server: refused to anyone but root and the host's own user;
// plugging and unplugging units, plug-and-play steps, fault rules and the emulated discs.
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <thread>

#include "server_fixture.h"

namespace kilnar_test {
namespace {

// Sends administrative requests over the wire to a running host and checks both the reply and the
// effect. The helpers build request bodies, and the fixture class turns replies into JSON, sense
// codes or exported files. Tests pass in the client, and with it the identity that the host
// judges. A refusal is followed by a look at the devices or by an INQUIRY, to show that nothing
// changed. The fixture's host starts with two devices: the recorder rec0 and the emulated disk
// cache.
std::vector<uint8_t> FaultBody(const std::string& target, bool clear,
                               const std::vector<std::string>& rules) {
    return Body([&](wire::Writer& w) {
        // The count goes ahead of the rules and must match the strings that follow. A plain clear
        // ends at a count of 0.
        w.string(target).u8(clear ? 1 : 0).u32(uint32_t(rules.size()));
        for (const auto& rule : rules)
            w.string(rule);
    });
}

std::vector<uint8_t> Strings(const std::string& a, const std::string& b) {
    return Body([&](wire::Writer& w) { w.string(a).string(b); });
}
// The third string is used with export-bin, as the name the cue sheet gives the BIN file.
std::vector<uint8_t> Strings(const std::string& a, const std::string& b, const std::string& c) {
    return Body([&](wire::Writer& w) { w.string(a).string(b).string(c); });
}

// A plug request carries only [[device]] tables; one with a [host] table is refused further down.
const char* const kRec1 = R"(
[[device]]
name = "rec1"
kind = "emulated-recorder"
medium = "cd-r"
)";

class AdminOpsTest : public ServerFixture {
protected:
    // The helpers that return a value use EXPECT, since ASSERT works only in functions returning
    // void. Without a reply the list is empty, so that callers can go on.
    nlohmann::json devices(WireClient& client) {
        const auto reply = client.call(wire::Op::Devices);
        EXPECT_TRUE(reply && reply->prefix.status == uint32_t(STATUS_SUCCESS));
        return reply ? nlohmann::json::parse(reply->text()) : nlohmann::json::array();
    }
    // Asks the host anew on each call, so it shows the state at that moment. "not listed" tells an
    // unplugged unit from a removed one, which stays in the list as "removed".
    std::string stateOf(WireClient& client, const std::string& target) {
        for (const auto& device : devices(client))
            if (device["target"] == target)
                return device["state"];
        return "not listed";
    }
    // The pass-through INQUIRY's outcome: its SRB status and sense key/ASC.
    std::pair<uint8_t, uint16_t> inquiry(WireClient& client, uint32_t handle) {
        // The CDB asks for 36 bytes, and both the transfer length and the client's writable region
        // are the same 36.
        const auto outcome = control(
            client, PassThrough(handle, Operation({0x12, 0, 0, 0, 36, 0}, false, kClientBuffer, 36),
                                WritableRegion(kClientBuffer, 36)));
        // The request itself succeeds even when the drive fails the command; the drive's failure
        // shows only in the record's SRB status and sense data.
        EXPECT_EQ(outcome.status, uint32_t(STATUS_SUCCESS));
        const auto record = RecordOf(outcome.reply.output);
        // The sense key is the low four bits of byte 2, the ASC is byte 12. Key 05 with ASC 24
        // gives 0x05 << 8 | 0x24 = 0x0524.
        return {record.srbStatus,
                uint16_t((record.senseData[2] & 0x0F) << 8 | record.senseData[12])};
    }
    // Issues a WRITE(10) whose data is Pattern(lba, blocks), so a test can make the same bytes
    // again to compare. A failed ASSERT here leaves only this helper, not the test that called it.
    void writeBlocks(WireClient& client, uint32_t handle, int64_t lba, uint16_t blocks) {
        const auto outcome =
            control(client, PassThrough(handle,
                                        Operation(Cdb10(0x2A, lba, blocks), true, kClientBuffer,
                                                  uint32_t(blocks) * kBlock),
                                        ReadableRegion(kClientBuffer, Pattern(lba, blocks))));
        ASSERT_EQ(outcome.status, uint32_t(STATUS_SUCCESS));
        ASSERT_EQ(RecordOf(outcome.reply.output).srbStatus, SRB_STATUS_SUCCESS);
    }
    nlohmann::json disc(WireClient& client, const std::string& action) {
        const auto reply = client.call(wire::Op::Disc, Strings("rec0", action));
        EXPECT_TRUE(reply && reply->prefix.status == uint32_t(STATUS_SUCCESS))
            << (reply ? reply->prefix.error : "no reply");
        // With exceptions turned off, a reply that is not JSON comes back as a discarded value
        // instead of throwing.
        return reply ? nlohmann::json::parse(reply->text(), nullptr, false) : nlohmann::json();
    }
    // The parts of an export stream, by part number, until its last reply.
    std::map<uint8_t, std::vector<uint8_t>>
    exportDisc(WireClient& client, const std::string& action, size_t* chunks = nullptr) {
        std::map<uint8_t, std::vector<uint8_t>> parts;
        // One request brings a stream of replies, so it is sent and received by hand, and each
        // reply has to carry this id.
        const uint32_t id = client.nextId();
        EXPECT_TRUE(client.send(wire::Op::Disc, id, Strings("rec0", action)));
        for (;;) {
            const auto reply = client.receive();
            EXPECT_TRUE(reply);
            if (!reply)
                break;
            EXPECT_EQ(reply->header.id, id);
            EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
            auto r = reply->reader();
            // A reply may have an empty body, for instance a last one that only ends the stream.
            if (!r.atEnd()) {
                uint8_t part = 0;
                std::vector<uint8_t> chunk;
                // A chunk is one byte of part number and then the data, with nothing left over
                // after it.
                EXPECT_TRUE(r.u8(part) && r.bytes(chunk, wire::kMaxDataBytes) && r.atEnd());
                EXPECT_LE(chunk.size(), wire::kMaxDataBytes);
                // Chunks carry no offset: their order of arrival is their order in the part.
                parts[part].insert(parts[part].end(), chunk.begin(), chunk.end());
                if (chunks)
                    ++*chunks;
            }
            // The loop ends at the first reply without the more mark, whether or not it brought
            // data.
            if (!reply->more())
                break;
        }
        return parts;
    }
};

TEST_F(AdminOpsTest, OnlyRootOrTheHostsOwnUserMayAdminister) {
    struct Case {
        const char* name;
        wire::Op op;
        std::vector<uint8_t> body;
    };
    // The bodies are requests of the kind an administrator sends, so the refusal comes from who is
    // asking. Even "info", which only reads, is refused.
    const Case cases[] = {
        {"plug", wire::Op::Plug, StringBody(kRec1)},
        {"unplug", wire::Op::Unplug, StringBody("rec0")},
        {"pnp step", wire::Op::PnpStep, Strings("rec0", "remove")},
        {"fault set", wire::Op::Fault, FaultBody("rec0", false, {"op=INQUIRY,sense=05/24/00"})},
        {"fault clear", wire::Op::Fault, FaultBody("rec0", true, {})},
        {"disc info", wire::Op::Disc, Strings("rec0", "info")},
        {"disc blank", wire::Op::Disc, Strings("rec0", "blank")},
        {"disc export", wire::Op::Disc, Strings("rec0", "export-iso")},
        {"driver update", wire::Op::UpdateDriver,
         Strings("SCSI\\CdRomKILNAR__EMULATED_RECORDE", "oem0.inf")},
    };
    auto stranger = connect(Stranger());
    const uint32_t handle = open(*stranger, "rec0");
    ASSERT_NE(handle, 0u) << "devices are for the socket's group";
    // One recorded block makes a blank that slipped through visible: the next writable address
    // would fall from 1 to 0.
    writeBlocks(*stranger, handle, 0, 1);
    for (const Case& c : cases) {
        const auto reply = stranger->call(c.op, c.body);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_ACCESS_DENIED)) << c.name;
        EXPECT_EQ(reply->prefix.error, "administration needs root or kilnard's own user") << c.name;
        // A refused export must not leave the client waiting for more replies.
        EXPECT_FALSE(reply->more()) << c.name;
    }
    // Nothing changed: the same two devices, started, no fault rule, the disc as it was.
    EXPECT_EQ(devices(*stranger).size(), 2u);
    EXPECT_EQ(stateOf(*stranger, "rec0"), "started");
    // The refused fault rule was for INQUIRY, so this command would fail had the rule gone in.
    EXPECT_EQ(inquiry(*stranger, handle).first, SRB_STATUS_SUCCESS);
    EXPECT_EQ(host_->devices()[0].recorder->state().nextWritable, 1);

    // Root's token passes the same check.
    auto root = std::make_shared<nt::AccessToken>();
    auto rootClient = connect(root);
    const auto reply = rootClient->call(wire::Op::Disc, Strings("rec0", "info"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
}

TEST_F(AdminOpsTest, ADriverUpdateReadsOnlyInfsBeneathTheRoot) {
    auto client = connect();
    const std::string id = "SCSI\\CdRomKILNAR__EMULATED_RECORDE";
    auto reply = client->call(wire::Op::UpdateDriver, Strings(id, "/etc/hostname"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_ACCESS_DENIED));
    EXPECT_NE(reply->prefix.error.find("not beneath the system root"), std::string::npos)
        << reply->prefix.error;

    // An INF in the store is read; this host binds every device to its configured image.
    std::ofstream(root_ / "inf" / "oem0.inf")
        << "[Manufacturer]\nm = Models\n[Models]\nd = Inst, " << id
        << "\n[Inst.Services]\nAddService = Kilnar, 2, S\n";
    // A bare file name is looked up in the inf folder beneath the root. STATUS_NOT_SUPPORTED
    // instead of STATUS_ACCESS_DENIED shows that the path was accepted.
    reply = client->call(wire::Op::UpdateDriver, Strings(id, "oem0.inf"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_NOT_SUPPORTED)) << reply->prefix.error;
    EXPECT_EQ(stateOf(*client, "rec0"), "started") << "the device stays as it was";
}

TEST_F(AdminOpsTest, PlugAndUnplugBringUnitsAndTakeThemAway) {
    auto client = connect();
    auto reply = client->call(wire::Op::Plug, StringBody(kRec1));
    ASSERT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
    // The number follows the two devices already there: 0 and 1 are taken, so rec1 becomes 2.
    EXPECT_EQ(reply->text(), "plugged rec1 as \\Device\\VeVaveru2");
    EXPECT_EQ(devices(*client).size(), 3u);
    EXPECT_EQ(stateOf(*client, "rec1"), "started");
    const uint32_t handle = open(*client, "rec1");
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(inquiry(*client, handle).first, SRB_STATUS_SUCCESS);

    struct Refusal {
        const char* name;
        std::string fragment;
        std::string error;
    };
    // Errors name the key by its place in the fragment, so the first device is device[0]. The
    // duplicate rec0 appears once in its fragment, so names are also checked against the devices
    // already running. For broken TOML only the source name and the line number are compared.
    const Refusal refusals[] = {
        {"a name in use", "[[device]]\nname = \"rec0\"\nkind = \"emulated-disk\"\n",
         "device[0].name: duplicate device name \"rec0\""},
        {"a key it does not know",
         "[[device]]\nname = \"x\"\nkind = \"emulated-disk\"\ncolour = 1\n",
         "device[0].colour: unknown key"},
        {"a host table", "[host]\nroot = \"/\"\n", "host: unknown key"},
        {"no device at all", "", "device: missing"},
        {"not TOML", "[[device]\n", "plug:1:"},
    };
    for (const Refusal& r : refusals) {
        const auto refused = client->call(wire::Op::Plug, StringBody(r.fragment));
        EXPECT_EQ(refused->prefix.status, uint32_t(STATUS_INVALID_PARAMETER)) << r.name;
        EXPECT_NE(refused->prefix.error.find(r.error), std::string::npos)
            << r.name << ": " << refused->prefix.error;
    }
    EXPECT_EQ(devices(*client).size(), 3u) << "a refused plug adds nothing";

    // The handle is closed first, so the unplug meets no open handle of this client.
    reply = client->call(wire::Op::Close, Body([&](wire::Writer& w) { w.u32(handle); }));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    reply = client->call(wire::Op::Unplug, StringBody("rec1"));
    ASSERT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
    EXPECT_EQ(stateOf(*client, "rec1"), "not listed");
    // A failed open gives handle 0 and puts the reason in status.
    uint32_t status = 0;
    EXPECT_EQ(open(*client, "rec1", &status), 0u);
    EXPECT_EQ(status, uint32_t(STATUS_OBJECT_NAME_NOT_FOUND));
    // The unit is gone from the bus as well: its commands would fail.
    size_t present = 0;
    // Units are counted by their present flag and not by the length of the list.
    for (const auto& unit : host_->bus().units())
        present += unit.present ? 1 : 0;
    EXPECT_EQ(present, 2u);

    // A second unplug finds no such name and fails, which shows that the first one removed the
    // entry completely.
    reply = client->call(wire::Op::Unplug, StringBody("rec1"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_OBJECT_NAME_NOT_FOUND));
    // The name is free again.
    reply = client->call(wire::Op::Plug, StringBody(kRec1));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
    EXPECT_EQ(stateOf(*client, "rec1"), "started");
}

TEST_F(AdminOpsTest, PlugAndPlayStepsReachTheDevice) {
    struct Step {
        const char* device; // as a user names it
        const char* step;
        NTSTATUS status;
        const char* state; // of rec0 afterwards
    };
    // The order matters, since each step starts from the state the one before left. Both queries
    // leave the device "started" until cancelled. A stop takes it back to "added", from where it
    // can start again. A surprise removal also ends in "added", and only the remove after it gives
    // "removed". The device is named by number, by short name, by full path and by its configured
    // name.
    const Step steps[] = {
        {"0", "query-stop", STATUS_SUCCESS, "started"},
        {"VeVaveru0", "cancel-stop", STATUS_SUCCESS, "started"},
        {"rec0", "stop", STATUS_SUCCESS, "added"},
        {"rec0", "start", STATUS_SUCCESS, "started"},
        {"\\Device\\VeVaveru0", "query-remove", STATUS_SUCCESS, "started"},
        {"0", "cancel-remove", STATUS_SUCCESS, "started"},
        {"rec0", "remove", STATUS_SUCCESS, "removed"},
        {"rec0", "start", STATUS_SUCCESS, "started"}, // a new stack
        {"rec0", "surprise-remove", STATUS_SUCCESS, "added"},
        {"rec0", "remove", STATUS_SUCCESS, "removed"},
    };
    auto client = connect();
    for (const Step& s : steps) {
        const auto reply = client->call(wire::Op::PnpStep, Strings(s.device, s.step));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->prefix.status, uint32_t(s.status))
            << s.step << " on " << s.device << ": " << reply->prefix.error;
        // Asked after each step, so a wrong state is reported at the step that caused it and not
        // at the end.
        EXPECT_EQ(stateOf(*client, "rec0"), s.state) << s.step;
    }
    // The cache drive saw none of it.
    EXPECT_EQ(stateOf(*client, "cache"), "started");

    auto reply = client->call(wire::Op::PnpStep, Strings("rec0", "reboot"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INVALID_PARAMETER));
    EXPECT_NE(reply->prefix.error.find("unknown step \"reboot\""), std::string::npos);
    reply = client->call(wire::Op::PnpStep, Strings("rec7", "stop"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_OBJECT_NAME_NOT_FOUND));
    // The table above ended with rec0 removed; this step depends on that.
    reply = client->call(wire::Op::PnpStep, Strings("rec0", "stop"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INVALID_DEVICE_STATE)) << "no stack to stop";
}

// A removal waits for the requests still in the driver; meanwhile every other client still
// lists and opens devices: the host's device table is not held while plug and play waits.
TEST_F(AdminOpsTest, ARemovalWaitingOnTheDriverHoldsUpNoListOrOpen) {
    // The drive takes 1000 s of its time (1 s here) to answer INQUIRY: well inside the half
    // hour after which a removal reports a remove lock still held, and within the command's
    // time-out.
    ASSERT_EQ(
        host_->setFaults("rec0", {targets::FaultRule::delayed(0x12, std::chrono::seconds(1000))})
            .status,
        STATUS_SUCCESS);
    // Three connections are used: one holds the driver busy, one asks for the removal and the
    // list, and one opens another device.
    auto slow = connect();
    const uint32_t handle = open(*slow, "rec0");
    ASSERT_NE(handle, 0u);
    wire::Writer inquiry;
    // Built by hand because control() waits for the answer, and the test has to go on while the
    // command is in the drive. The time-out of 2000 is above the 1000 s the drive takes.
    wire::WriteControlRequest(
        inquiry,
        PassThrough(handle, Operation({0x12, 0, 0, 0, 36, 0}, false, kClientBuffer, 36, 2000),
                    WritableRegion(kClientBuffer, 36)));
    ASSERT_TRUE(slow->send(wire::Op::Control, 1, inquiry.data()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the drive has it

    auto admin = connect();
    ASSERT_TRUE(admin->send(wire::Op::PnpStep, 1, Strings("rec0", "remove")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the removal waits
    // The two pauses add up to 400 ms of the 1 s that the INQUIRY takes, so the removal should
    // still be waiting when this request arrives. A much shorter delay in the drive would let the
    // removal finish first and prove nothing.
    ASSERT_TRUE(admin->send(wire::Op::Devices, 2));
    auto other = connect();
    EXPECT_NE(open(*other, "cache"), 0u);

    // Replies on one connection may come out of order and are matched by id: the list, sent
    // second, has to arrive first.
    const auto first = admin->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.id, 2u) << "the device list waited for the removal";
    const auto second = admin->receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.id, 1u);
    EXPECT_EQ(second->prefix.status, uint32_t(STATUS_SUCCESS)) << second->prefix.error;
    // Only the arrival of the reply is checked, not how the INQUIRY ended.
    const auto answered = slow->receive();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->header.id, 1u);
}

TEST_F(AdminOpsTest, FaultRulesAreSetAndClearedAtRunTime) {
    auto client = connect();
    const uint32_t handle = open(*client, "rec0");
    ASSERT_NE(handle, 0u);
    constexpr uint16_t kInvalidFieldInCdb = 0x0524;

    // The rule is good for five commands and only one is sent before the clear, so the success
    // afterwards comes from clearing and not from a rule used up.
    auto reply = client->call(wire::Op::Fault,
                              FaultBody("rec0", false, {"op=INQUIRY,sense=05/24/00,times=5"}));
    ASSERT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
    EXPECT_EQ(reply->text(), "rec0: 1 fault rule");
    EXPECT_EQ(inquiry(*client, handle), std::make_pair(SRB_STATUS_ERROR, kInvalidFieldInCdb));

    reply = client->call(wire::Op::Fault, FaultBody("rec0", true, {}));
    ASSERT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(inquiry(*client, handle).first, SRB_STATUS_SUCCESS);

    struct Bad {
        const char* name;
        std::vector<uint8_t> body;
        NTSTATUS status;
        const char* error;
    };
    // The first entry puts a good rule ahead of a bad one, to show that a request's rules go in
    // together or not at all. The last two have a sound rule and fail on the target.
    const Bad bad[] = {
        {"bad key", FaultBody("rec0", false, {"op=INQUIRY,sense=05/24/00", "colour=red"}),
         STATUS_INVALID_PARAMETER, "colour: unknown key"},
        {"nth of zero", FaultBody("rec0", false, {"op=INQUIRY,nth=0,sense=05/24/00"}),
         STATUS_INVALID_PARAMETER, "nth: out of range"},
        {"clear with rules", FaultBody("rec0", true, {"op=INQUIRY,sense=05/24/00"}),
         STATUS_INVALID_PARAMETER, "takes no rules"},
        {"an emulated disk", FaultBody("cache", false, {"op=INQUIRY,sense=05/24/00"}),
         STATUS_INVALID_DEVICE_REQUEST, "not an emulated recorder"},
        {"no such target", FaultBody("rec9", false, {"op=INQUIRY,sense=05/24/00"}),
         STATUS_OBJECT_NAME_NOT_FOUND, "rec9"},
    };
    for (const Bad& b : bad) {
        reply = client->call(wire::Op::Fault, b.body);
        EXPECT_EQ(reply->prefix.status, uint32_t(b.status)) << b.name;
        EXPECT_NE(reply->prefix.error.find(b.error), std::string::npos)
            << b.name << ": " << reply->prefix.error;
    }
    // None of the refused rules went in, not even the good one beside a bad one.
    EXPECT_EQ(inquiry(*client, handle).first, SRB_STATUS_SUCCESS);
}

TEST_F(AdminOpsTest, DiscsAreShownBlankedAndExportedThroughAPrivateScratchFolder) {
    auto client = connect();
    const uint32_t handle = open(*client, "rec0");
    ASSERT_NE(handle, 0u);
    // 100 blocks: more than one reply's worth of image.
    std::vector<uint8_t> recorded;
    // Four writes of 25 blocks, at 0, 25, 50 and 75, each starting where the last ended. Collected
    // in that order, the patterns are the image expected from the export.
    for (int64_t lba = 0; lba < 100; lba += 25) {
        writeBlocks(*client, handle, lba, 25);
        const auto blocks = Pattern(lba, 25);
        recorded.insert(recorded.end(), blocks.begin(), blocks.end());
    }

    auto state = disc(*client, "info");
    EXPECT_EQ(state["medium"], "dvd+r");
    EXPECT_EQ(state["state"], "appendable");
    // The writes covered blocks 0 to 99, so the next one goes to 100.
    EXPECT_EQ(state["nextWritable"], 100);
    EXPECT_EQ(state["tracks"], 1);

    size_t chunks = 0;
    auto iso = exportDisc(*client, "export-iso", &chunks);
    // An ISO export has the image as its only part, number 0.
    EXPECT_EQ(iso.size(), 1u);
    EXPECT_EQ(iso[0], recorded);
    EXPECT_GT(chunks, 1u);

    auto bin = exportDisc(*client, "export-bin");
    // Part 0 is the BIN file and part 1 the cue sheet. The BIN holds whole raw sectors of 2352
    // bytes, 235200 for the 100 blocks.
    ASSERT_EQ(bin.size(), 2u);
    ASSERT_EQ(bin[0].size(), 100u * 2352);
    // A raw sector: 12 bytes of sync, the header, then the block's user data.
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.begin() + kBlock, bin[0].begin() + 16));
    // No name was sent with this export, so the sheet falls back on disc.bin.
    const std::string cue(bin[1].begin(), bin[1].end());
    EXPECT_NE(cue.find("FILE \"disc.bin\" BINARY"), std::string::npos) << cue;
    // The host's scratch files are gone again.
    EXPECT_TRUE(fs::is_empty(host_->scratchPath()));
    // Masking with all leaves the permission bits, which must be exactly 0700: nobody but the
    // owner can list the folder or enter it.
    EXPECT_EQ(fs::status(host_->scratchPath()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    // DVD+R can be written only once in a real drive, but the emulated disc does go back to blank,
    // with no tracks and the next write at 0.
    state = disc(*client, "blank");
    EXPECT_EQ(state["state"], "blank");
    EXPECT_EQ(state["nextWritable"], 0);
    EXPECT_EQ(state["tracks"], 0);

    // The name exists, but it is a disk and not a recorder, so the error differs from that for an
    // unknown target.
    auto reply = client->call(wire::Op::Disc, Strings("cache", "info"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INVALID_DEVICE_REQUEST));
    // A BIN name no cue sheet line can hold is refused.
    reply = client->call(wire::Op::Disc, Strings("rec0", "export-bin", "a \"quoted\" name"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INVALID_PARAMETER));
    EXPECT_NE(reply->prefix.error.find("a cue sheet cannot name a file"), std::string::npos)
        << reply->prefix.error;
    // A line break would split the sheet's FILE line in two, just as a quote would end the name
    // too early.
    reply = client->call(wire::Op::Disc, Strings("rec0", "export-bin", "line\nbreak.bin"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INVALID_PARAMETER));
    // An action the host does not know is refused and named in the error, not taken for one of the
    // others.
    reply = client->call(wire::Op::Disc, Strings("rec0", "burn"));
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INVALID_PARAMETER));
    EXPECT_NE(reply->prefix.error.find("unknown disc action \"burn\""), std::string::npos);
}

} // namespace
} // namespace kilnar_test
