// The wire format: what one side writes the other reads back unchanged, and a message cut
// short or stretched anywhere fails to read instead of reading garbage.
#include <gtest/gtest.h>

#include <functional>

#include "kilnar/protocol.h"

namespace kilnar_test {
namespace {

using namespace kilnar::wire;

// Holds one region of each kind: the one offered for reading carries its four bytes, while the one
// offered for writing states a length of 3 and carries none. The first address needs more than 32
// bits, so a cut to 32 bits would show in the comparison.
ControlRequest SampleRequest() {
    ControlRequest request;
    request.handle = 7;
    request.code = 0x00CD21C4;
    request.outputLength = 60;
    request.input = {1, 2, 3, 4, 5};
    request.regions.push_back({0x00007FFF12345678, 4, kRegionRead, {9, 8, 7, 6}});
    request.regions.push_back({0x1000, 3, kRegionWrite, {}});
    return request;
}

// The eight bytes of information all differ, so a swapped or dropped byte changes the value read
// back.
ControlReply SampleReply() {
    ControlReply reply;
    reply.information = 0x1122334455667788;
    reply.output = {0xAA, 0xBB};
    reply.regions.push_back({0x1000, 3, 0, {1, 2, 3}});
    return reply;
}

// Length and bytes are compared separately because a region may state a length without carrying
// bytes. The access field counts only when the caller asks: the request test compares it, the
// reply test does not.
bool SameRegions(const std::vector<Region>& a, const std::vector<Region>& b, bool withAccess) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].address != b[i].address || a[i].length != b[i].length ||
            a[i].bytes != b[i].bytes || (withAccess && a[i].access != b[i].access))
            return false;
    }
    return true;
}

TEST(ProtocolTest, FieldsReadBackAsWritten) {
    Writer w;
    w.u8(0xFE).u16(0xBEEF).u32(0xDEADBEEF).u64(0x0123456789ABCDEF).string("VeVaveru0");
    // A bytes field carries its own length, while raw adds nothing to what it is given. The reader
    // therefore has to be told how many raw bytes to take, here one.
    w.bytes(std::vector<uint8_t>{0, 1, 2}).raw(std::vector<uint8_t>{0x55});
    // Little-endian on the wire, whatever the machine.
    EXPECT_EQ(w.data()[1], 0xEF);
    // The u8 fills offset 0, so 0xBEEF lies at offsets 1 and 2 with its low byte, 0xEF, first.
    EXPECT_EQ(w.data()[2], 0xBE);

    Reader r(w.data());
    uint8_t a = 0, raw = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    std::string e;
    std::vector<uint8_t> f;
    // Fields have no tags, so they must be read in the order and with the widths they were
    // written. The chain stops at the first read that fails.
    ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.string(e) && r.bytes(f) &&
                r.raw(&raw, 1));
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(a, 0xFE);
    EXPECT_EQ(b, 0xBEEF);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, 0x0123456789ABCDEFu);
    EXPECT_EQ(e, "VeVaveru0");
    EXPECT_EQ(f, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(raw, 0x55);
}

TEST(ProtocolTest, RecordsReadBackAsWritten) {
    Writer w;
    WriteControlRequest(w, SampleRequest());
    Reader r(w.data());
    ControlRequest request;
    ASSERT_TRUE(ReadControlRequest(r, request));
    EXPECT_TRUE(r.atEnd());
    const ControlRequest sent = SampleRequest();
    EXPECT_EQ(request.handle, sent.handle);
    EXPECT_EQ(request.code, sent.code);
    EXPECT_EQ(request.outputLength, sent.outputLength);
    EXPECT_EQ(request.input, sent.input);
    EXPECT_TRUE(SameRegions(request.regions, sent.regions, true));

    Writer replyWriter;
    // Prefix and record go into one writer back to back, as in a real reply body. The record
    // parses only if the prefix reader stops exactly where the prefix ends, after its error text.
    WriteReplyPrefix(replyWriter, {0xC0000022, kReplyMore, "no"});
    WriteControlReply(replyWriter, SampleReply());
    Reader replyReader(replyWriter.data());
    ReplyPrefix prefix;
    ControlReply reply;
    ASSERT_TRUE(ReadReplyPrefix(replyReader, prefix) && ReadControlReply(replyReader, reply));
    EXPECT_TRUE(replyReader.atEnd());
    EXPECT_EQ(prefix.status, 0xC0000022u);
    EXPECT_EQ(prefix.flags, kReplyMore);
    EXPECT_EQ(prefix.error, "no");
    EXPECT_EQ(reply.information, SampleReply().information);
    EXPECT_EQ(reply.output, SampleReply().output);
    EXPECT_TRUE(SameRegions(reply.regions, SampleReply().regions, false));

    // The reply bit shares the op word with the operation, so both are expected back in
    // header->op.
    const auto framed = Frame(uint16_t(Op::Control) | kReplyBit, 42, replyWriter.data());
    const auto header = ParseHeader(framed);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->op, uint16_t(Op::Control) | kReplyBit);
    EXPECT_EQ(header->id, 42u);
    // The header's length counts the body alone, without the header's own bytes.
    EXPECT_EQ(header->length, replyWriter.data().size());
}

// Pairs a function that produces one encoded message with the function that reads it back. The
// read function returns only whether reading succeeded; the values are checked in the round-trip
// tests above.
struct Encoded {
    const char* name;
    std::function<std::vector<uint8_t>()> write;
    std::function<bool(Reader&)> read;
};

// A new kind of message added to this list gets every truncation tried on it as well as a full
// read.
std::vector<Encoded> EncodedMessages() {
    return {
        {"string", [] { return Writer().string("abc").take(); },
         [](Reader& r) {
             std::string s;
             return r.string(s);
         }},
        {"u64", [] { return Writer().u64(1).take(); },
         [](Reader& r) {
             uint64_t v;
             return r.u64(v);
         }},
        {"reply prefix",
         [] {
             Writer w;
             WriteReplyPrefix(w, {1, 2, "error text"});
             return w.take();
         },
         [](Reader& r) {
             ReplyPrefix p;
             return ReadReplyPrefix(r, p);
         }},
        {"control request",
         [] {
             Writer w;
             WriteControlRequest(w, SampleRequest());
             return w.take();
         },
         [](Reader& r) {
             ControlRequest c;
             return ReadControlRequest(r, c);
         }},
        {"control reply",
         [] {
             Writer w;
             WriteControlReply(w, SampleReply());
             return w.take();
         },
         [](Reader& r) {
             ControlReply c;
             return ReadControlReply(r, c);
         }},
    };
}

TEST(ProtocolTest, EveryTruncationFailsCleanly) {
    for (const auto& message : EncodedMessages()) {
        const auto whole = message.write();
        // Covers the empty message up to one byte short of the whole: the u64, for example, takes
        // 8 bytes and is tried at lengths 0 to 7.
        for (size_t length = 0; length < whole.size(); ++length) {
            // A copy of exactly `length` bytes, so reading past it is a fault the sanitizers see.
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(length));
            Reader r(cut);
            EXPECT_FALSE(message.read(r)) << message.name << " cut to " << length;
            EXPECT_FALSE(r.ok()) << message.name << " cut to " << length;
            // One byte is the smallest read there is. It has to fail even where the cut left bytes
            // unread, so a caller may read several fields and check ok() once at the end.
            uint8_t later = 0;
            EXPECT_FALSE(r.u8(later)) << "a failed reader stays failed";
        }
        // The uncut message must still read to its end; without this, a reader that refused
        // everything would pass the loop above.
        Reader r(whole);
        EXPECT_TRUE(message.read(r) && r.atEnd()) << message.name;
    }
}

TEST(ProtocolTest, FieldsBeyondTheirLimitsFail) {
    struct Case {
        const char* name;
        std::function<void(Writer&)> write;
        std::function<bool(Reader&)> read;
    };
    // The messages here are complete, not cut short. Each breaks one limit or contradicts itself,
    // so it is the reader that has to enforce the rule, whatever the writer let through.
    const Case cases[] = {
        {"string above its maximum", [](Writer& w) { w.string("12345"); },
         [](Reader& r) {
             std::string s;
             // Five characters were written against a maximum of four.
             return r.string(s, 4);
         }},
        {"bytes above their maximum", [](Writer& w) { w.bytes(std::vector<uint8_t>(5)); },
         [](Reader& r) {
             std::vector<uint8_t> v;
             return r.bytes(v, 4);
         }},
        {"length word larger than the message", [](Writer& w) { w.u32(100).u8(1); },
         [](Reader& r) {
             std::vector<uint8_t> v;
             // The length word promises 100 bytes and one follows, so it has to be checked against
             // what is left in the message before it is used.
             return r.bytes(v);
         }},
        {"output length above the data limit",
         [](Writer& w) {
             ControlRequest c;
             // The smallest value above the limit, which catches a comparison that is off by one.
             c.outputLength = kMaxDataBytes + 1;
             WriteControlRequest(w, c);
         },
         [](Reader& r) {
             ControlRequest c;
             return ReadControlRequest(r, c);
         }},
        {"more than 64 regions",
         [](Writer& w) {
             ControlRequest c;
             // One region too many; their contents stay at the defaults, so the count is what the
             // case is about.
             c.regions.resize(65);
             WriteControlRequest(w, c);
         },
         [](Reader& r) {
             ControlRequest c;
             return ReadControlRequest(r, c);
         }},
        {"region bytes that disagree with its length",
         [](Writer& w) {
             ControlRequest c;
             // States 8 bytes but carries 3. A region offered for writing may state a length and
             // carry nothing, as in SampleRequest; one offered for reading must carry exactly what
             // it states.
             c.regions.push_back({0x1000, 8, kRegionRead, {1, 2, 3}});
             WriteControlRequest(w, c);
         },
         [](Reader& r) {
             ControlRequest c;
             return ReadControlRequest(r, c);
         }},
        {"error text above 4096 bytes",
         [](Writer& w) {
             // One character above the limit on the error text.
             WriteReplyPrefix(w, {0, 0, std::string(4097, 'x')});
         },
         [](Reader& r) {
             ReplyPrefix p;
             return ReadReplyPrefix(r, p);
         }},
    };
    for (const auto& c : cases) {
        Writer w;
        c.write(w);
        Reader r(w.data());
        EXPECT_FALSE(c.read(r)) << c.name;
    }
}

TEST(ProtocolTest, MalformedHeadersAreRejected) {
    const std::vector<uint8_t> body = {1, 2, 3};
    const auto good = Frame(uint16_t(Op::Open), 1, body);
    // Shows that the undamaged packet parses, so each rejection below comes from the damage and
    // not from the starting packet.
    ASSERT_TRUE(ParseHeader(good).has_value());
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // The damage goes by byte offset: the magic starts at 0, the version at 4 and the length at
    // 12, low byte first. The body has 3 bytes, so adding or taking 1 gives 4 or 2 without a carry
    // into the next byte. A change to the header's layout has to be followed here.
    const Case cases[] = {
        {"bad magic", [](auto& p) { p[0] ^= 0xFF; }},
        {"other version", [](auto& p) { p[4] = uint8_t(kVersion + 1); }},
        {"length says more", [](auto& p) { p[12] += 1; }},
        {"length says less", [](auto& p) { p[12] -= 1; }},
        {"trailing byte", [](auto& p) { p.push_back(0); }},
        {"cut inside the header", [](auto& p) { p.resize(kHeaderBytes - 1); }},
        {"larger than a message",
         [](auto& p) {
             p.resize(kMaxMessageBytes + 1);
             // The length is rewritten to agree with the grown packet, so its size is the only
             // thing left to reject. The loop stores the low byte first: 0x00012345 would become
             // 45 23 01 00.
             const auto length = uint32_t(p.size() - kHeaderBytes);
             for (int i = 0; i < 4; ++i)
                 p[12 + i] = uint8_t(length >> (8 * i));
         }},
    };
    for (const auto& c : cases) {
        // Each case damages a fresh copy, so one case's damage does not carry over into the next.
        auto packet = good;
        c.damage(packet);
        EXPECT_FALSE(ParseHeader(packet).has_value()) << c.name;
    }
}

} // namespace
} // namespace kilnar_test
