// Our emulated DVD+R against tgtd's DVD+R unit on loopback: the same read-only commands to
// both, the answers reduced to the fields a host acts on, and every difference either on the
// list of tgtd's known simplifications below or a failure. A new difference means one of the
// two changed its answer: look at which, and fix ours or extend the list with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "recorder_session.h"
#include "targets/iscsi_target.h"
#include "tgtd.h"

namespace targets_test {
namespace {

using Fields = std::map<std::string, std::string>;

// Writes uppercase hex without leading zeros and with an h at the end, so 0x0107 gives "107h". The
// result serves in field names as well as values, and the keys of kAcceptedDifferences must be
// spelt the same way to be found.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%Xh", value);
    return text;
}

// One command of the sequence and how its answer is reduced to fields.
struct Probe {
    // Becomes the prefix of each field this probe yields, so renaming a probe orphans its entries
    // in kAcceptedDifferences.
    const char* name;
    std::vector<uint8_t> cdb;
    // Zero means the command returns no data and is sent without a data-in buffer.
    size_t length; // of the data-in buffer
    // Runs only on a GOOD answer. Left empty, it limits the comparison to the command's status.
    // Fixed offsets are mostly read with at(), so an answer too short for them throws and fails
    // the test rather than comparing garbage.
    std::function<void(const std::vector<uint8_t>&, Fields&)> reduce;
};

void Put(Fields& f, const std::string& name, uint32_t value) {
    f[name] = Hex(value);
}

// Both targets are sent this one list in this order, so a difference cannot come from the sequence
// itself. Each probe must stay read-only, since the later ones expect the disc as it was.
const std::vector<Probe>& Probes() {
    static const std::vector<Probe> probes = {
        {"INQUIRY",
         {0x12, 0, 0, 0, 96, 0},
         96,
         [](const auto& d, Fields& f) {
             Put(f, "peripheral type", d.at(0) & 0x1F);
             Put(f, "removable", d.at(1) >> 7);
             Put(f, "response data format", d.at(3) & 0x0F);
         }},
        {"VPD supported pages",
         {0x12, 1, 0x00, 0, 255, 0},
         255,
         [](const auto& d, Fields& f) {
             // Page codes start after the 4-byte header. Each page gets a key of its own, so a
             // page that one side lacks shows up as "(none)" there instead of as one long
             // differing list.
             for (size_t i = 4; i < d.size(); ++i)
                 f["page " + Hex(d[i])] = "listed";
         }},
        {"VPD unit serial number",
         {0x12, 1, 0x80, 0, 255, 0},
         255,
         [](const auto& d, Fields& f) { f["serial"] = d.size() > 4 ? "present" : "empty"; }},
        {"VPD device identification",
         {0x12, 1, 0x83, 0, 255, 0},
         255,
         [](const auto& d, Fields& f) {
             // Each designator is a 4-byte header, whose last byte counts what follows, and then
             // its body. Several designators of one type fall on one key: only the presence of the
             // type is compared, not the identifier, which differs between units by nature.
             for (size_t at = 4; at + 4 <= d.size(); at += 4 + d[at + 3])
                 f["designator type " + Hex(d[at + 1] & 0x0F)] = "present";
         }},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, {}},
        {"GET CONFIGURATION",
         {0x46, 0, 0, 0, 0, 0, 0, 0x10, 0, 0},
         4096,
         [](const auto& d, Fields& f) {
             Put(f, "current profile", Be16(d, 6));
             // Feature descriptors follow the 8-byte header. Byte 3 of each counts the bytes after
             // its own first four, so one with 4 there takes 8 bytes in all and the next begins at
             // offset 16.
             for (size_t at = 8; at + 4 <= d.size(); at += 4 + d[at + 3]) {
                 const uint16_t code = Be16(d, at);
                 f["feature " + Hex(code)] = (d[at + 2] & 1) ? "current" : "offered";
                 // Feature 0 is the profile list: its body holds 4-byte entries, each a profile
                 // number and a current bit. A list with 8 additional bytes has two entries, at
                 // offsets 4 and 8 of the descriptor.
                 if (code == 0x0000)
                     for (size_t p = at + 4; p + 4 <= at + 4 + d[at + 3]; p += 4)
                         f["profile " + Hex(Be16(d, p))] = (d[p + 2] & 1) ? "current" : "offered";
             }
         }},
        {"READ DISC INFORMATION",
         {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0},
         34,
         [](const auto& d, Fields& f) {
             // Byte 2 packs two fields, the disc status in bits 0 and 1 and the state of the last
             // session in bits 2 and 3, so they are split to show which one differs.
             Put(f, "disc status", d.at(2) & 0x03);
             Put(f, "last session state", (d.at(2) >> 2) & 0x03);
             Put(f, "sessions", d.at(4));
             Put(f, "first track in last session", d.at(5));
             Put(f, "last track in last session", d.at(6));
             Put(f, "next session start", Be32(d, 16));
             Put(f, "last possible lead-out", Be32(d, 20));
         }},
        {"READ TRACK INFORMATION 1",
         {0x52, 1, 0, 0, 0, 1, 0, 0, 48, 0},
         48,
         [](const auto& d, Fields& f) {
             Put(f, "track", d.at(2));
             Put(f, "session", d.at(3));
             Put(f, "blank", (d.at(6) >> 6) & 1);
             // Tells whether the next writable address below means anything. Both are compared as
             // sent, even when this bit is clear.
             Put(f, "NWA valid", d.at(7) & 1);
             Put(f, "start", Be32(d, 8));
             Put(f, "next writable", Be32(d, 12));
             Put(f, "free blocks", Be32(d, 16));
             Put(f, "track size", Be32(d, 24));
         }},
        {"READ CAPACITY",
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         8,
         [](const auto& d, Fields& f) {
             Put(f, "last block", Be32(d, 0));
             Put(f, "block length", Be32(d, 4));
         }},
        {"READ TOC", {0x43, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0}, 255, {}},
        {"MODE SENSE all pages",
         {0x5A, 0, 0x3F, 0, 0, 0, 0, 0x10, 0, 0},
         4096,
         [](const auto& d, Fields& f) {
             // The pages come after the 8-byte header and the block descriptors, whose length is
             // in bytes 6 and 7. A page's length byte leaves out its first two bytes, so a page of
             // length 3Eh (62) moves on by 64. The mask drops the flag bits above the page code.
             for (size_t at = 8 + Be16(d, 6); at + 2 <= d.size(); at += 2 + d[at + 1])
                 f["page " + Hex(d[at] & 0x3F)] = "length " + Hex(d[at + 1]);
         }},
        {"READ DVD STRUCTURE physical",
         {0xAD, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0},
         2052,
         [](const auto& d, Fields& f) {
             Put(f, "book type", d.at(4) >> 4);
             // The field holds the number of layers less one, so 0 reads as one layer.
             Put(f, "layers", ((d.at(6) >> 5) & 3) + 1);
             Put(f, "first data sector", Be32(d, 8));
         }},
        {"GET EVENT STATUS NOTIFICATION media",
         {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0},
         8,
         [](const auto& d, Fields& f) {
             Put(f, "class", d.at(2));
             // An answer may stop after its 4-byte header when there is no event to report. The
             // field is then left out rather than read past the end.
             if (d.size() >= 6)
                 Put(f, "media status", d[5]);
         }},
        {"READ BUFFER CAPACITY", {0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, {}},
        {"READ(10) first block", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048, {}},
    };
    return probes;
}

// The answers of `target` to the sequence, as "command: field" -> value.
Fields Answers(scsiport::ScsiTarget& target) {
    // The attentions a new nexus or a new unit reports come first, whatever the unit.
    for (int i = 0; i < 4 && Execute(target, {0x00, 0, 0, 0, 0, 0}).sense().key == 0x06; ++i) {
    }
    Fields all;
    for (const Probe& p : Probes()) {
        const Answer a = p.length ? In(target, p.cdb, p.length) : Execute(target, p.cdb);
        const std::string prefix = std::string(p.name) + ": ";
        const targets::SenseCode s = a.sense();
        // A refusal is kept as its whole sense code, such as "5h/24h/0h", so two targets that
        // refuse for different reasons still differ.
        all[prefix + "status"] =
            a.good() ? "GOOD" : Hex(s.key) + "/" + Hex(s.asc) + "/" + Hex(s.ascq);
        // A refused command leaves only its status. The fields the other target gives for it then
        // compare against "(none)", which is why one unsupported command can need several accepted
        // entries.
        if (!a.good() || !p.reduce)
            continue;
        // The reducers name fields without their command. The prefix added below keeps equal names
        // apart, such as the "page 0h" that both the VPD and the mode page probes can produce.
        Fields fields;
        p.reduce(a.data, fields);
        for (auto& [name, value] : fields)
            all[prefix + name] = value;
    }
    return all;
}

// Where tgtd's DVD+R unit answers otherwise than ours, with tgtd's answer and why we keep
// ours. A difference is accepted only while tgtd gives that answer.
struct Accepted {
    // The exact text expected from tgtd, with "(none)" where it gives no such field. Our own value
    // is not pinned here.
    const char* tgtd;
    // For the reader only: the test does not use it.
    const char* reason;
};

constexpr const char* kDvdOnly = "tgtd's unit is a DVD+R unit only; ours also records CDs, the "
                                 "other DVDs and BDs, so it offers their profiles and features";
constexpr const char* kMorePages = "tgtd answers the SPC/SBC pages of its disk emulation too";

// Keys are the probe's name, a colon and a space, then the field, matched exactly.
const std::map<std::string, Accepted> kAcceptedDifferences = {
    {"GET CONFIGURATION: feature 0h", {"offered", "tgtd never sets the profile list current"}},
    {"GET CONFIGURATION: feature 1Fh",
     {"offered", "tgtd does not set DVD Read current with a DVD in the drive"}},
    {"GET CONFIGURATION: feature 1Dh", {"offered", "multi-read: we do not claim it"}},
    {"GET CONFIGURATION: feature 107h",
     {"offered", "real-time streaming belongs to the write speed path, not this unit's reads"}},
    {"GET CONFIGURATION: feature 108h",
     {"current", "the drive serial number feature: ours gives the serial in VPD 80h only"}},
    {"GET CONFIGURATION: feature 10Ah",
     {"current", "disc control blocks: ours keeps none on its DVD+R"}},
    {"GET CONFIGURATION: feature 1Eh", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 21h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 2Dh", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 2Fh", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 20h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 23h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 24h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 26h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 2Ah", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 2Ch", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 37h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 38h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 3Bh", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 40h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: feature 41h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 8h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 9h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile Ah", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 11h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 13h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 14h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 15h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 1Ah", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 2Bh", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 40h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 41h", {"(none)", kDvdOnly}},
    {"GET CONFIGURATION: profile 43h", {"(none)", kDvdOnly}},
    {"GET EVENT STATUS NOTIFICATION media: status",
     {"5h/20h/0h", "tgtd does not offer the command, though MMC makes it mandatory"}},
    {"GET EVENT STATUS NOTIFICATION media: class", {"(none)", "tgtd does not offer the command"}},
    {"GET EVENT STATUS NOTIFICATION media: media status",
     {"(none)", "tgtd does not offer the command"}},
    {"MODE SENSE all pages: page 0h", {"length 7h", "tgtd's vendor page"}},
    {"MODE SENSE all pages: page 3h", {"length 6h", kMorePages}},
    {"MODE SENSE all pages: page 8h", {"length Ah", kMorePages}},
    {"MODE SENSE all pages: page Ah", {"length 1h", kMorePages}},
    {"MODE SENSE all pages: page 1Ch", {"length 4h", kMorePages}},
    {"MODE SENSE all pages: page 1Ah",
     {"(none)", "tgtd lacks the power condition page a drive with power management has"}},
    {"MODE SENSE all pages: page 2Ah",
     {"length 3Eh", "tgtd's capabilities page carries write speed descriptors; ours the "
                    "MMC-2 length"}},
    {"READ TOC: status",
     {"GOOD", "tgtd answers a TOC for a blank disc; a drive has none to give (05/24/00)"}},
    {"VPD supported pages: page B0h", {"listed", kMorePages}},
    {"VPD supported pages: page B1h", {"listed", kMorePages}},
    {"VPD supported pages: page B2h", {"listed", kMorePages}},
};

TEST(TgtdDifferentialTest, ABlankDvdPlusRAnswersAsTgtdDoesButForItsKnownSimplifications) {
    // Not const, because mkdtemp replaces the six X's in place with the name of the folder it
    // made.
    std::string pattern = (std::filesystem::temp_directory_path() / "kilnar-diff-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    std::string error;
    auto tgtd = kilnar_test::Tgtd::start(dir, error);
    if (!tgtd) {
        std::filesystem::remove_all(dir);
        // Without root, a tgtd that cannot start skips the test; as root it fails it. The folder
        // is removed first because both macros return from the test.
        if (::geteuid() != 0)
            GTEST_SKIP() << error;
        FAIL() << error;
    }
    targets::IscsiConfig config;
    config.url = tgtd->url();
    auto session = targets::MakeLibiscsiSession(config, error);
    ASSERT_NE(session, nullptr) << error;
    auto theirs = targets::IscsiTarget::create(std::move(session), 30, error);
    ASSERT_NE(theirs, nullptr) << error;
    targets::RecorderConfig ourConfig;
    ourConfig.medium = targets::MediumKind::DvdPlusR;
    targets::EmulatedRecorder ours(ourConfig);

    const Fields ourAnswers = Answers(ours);
    const Fields tgtdAnswers = Answers(*theirs);
    // The union of both sides' names, so that a field only one target gives is compared too.
    std::set<std::string> names;
    for (const auto& [name, value] : ourAnswers)
        names.insert(name);
    for (const auto& [name, value] : tgtdAnswers)
        names.insert(name);
    std::set<std::string> seen;
    for (const std::string& name : names) {
        const auto ourValue = ourAnswers.contains(name) ? ourAnswers.at(name) : "(none)";
        const auto tgtdValue = tgtdAnswers.contains(name) ? tgtdAnswers.at(name) : "(none)";
        if (ourValue == tgtdValue)
            continue;
        // Noted before the difference is judged, so the set means "still differs", not "accepted".
        seen.insert(name);
        const auto accepted = kAcceptedDifferences.find(name);
        // A listed name is not enough. For "READ TOC: status" tgtd must still say "GOOD"; if it
        // began to refuse with another sense than ours, this would fail. EXPECT rather than ASSERT
        // lets one run report each difference.
        EXPECT_TRUE(accepted != kAcceptedDifferences.end() && accepted->second.tgtd == tgtdValue)
            << name << ": ours " << ourValue << ", tgtd " << tgtdValue;
    }
    // A simplification tgtd no longer makes is worth knowing, not a failure: tgtd versions
    // differ.
    std::string gone;
    for (const auto& [name, accepted] : kAcceptedDifferences)
        if (!seen.contains(name))
            gone += name + "; ";
    // Goes into the test's report as a property and leaves the result as it is.
    if (!gone.empty())
        RecordProperty("no_longer_different", gone);

    // The order matters: the initiator side lets go of its session while tgtd is still there to
    // answer, then tgtd goes, and last the folder it was started with.
    theirs.reset();
    tgtd.reset();
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace targets_test
