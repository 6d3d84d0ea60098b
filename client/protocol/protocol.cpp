/*
 * Encodes and decodes the messages between client and host: integers are little-endian on any
 * machine, and byte blocks and strings follow a 32-bit count. Writer appends to one buffer and
 * returns itself for chaining. Reader walks a span, and once a read fails each later one fails
 * too, so reads can be joined with && and tested once. The wire holds no field names, so the two
 * halves of each write and read pair must keep the same order.
 */
#include "kilnar/protocol.h"

#include <cstring>

namespace kilnar::wire {
namespace {

template <typename T>
void AppendLittleEndian(std::vector<uint8_t>& data, T value) {
    // The low byte goes first: a 16-bit 0x1234 is stored as 34 12.
    for (size_t i = 0; i < sizeof(T); ++i)
        data.push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

template <typename T>
T LoadLittleEndian(const uint8_t* at) {
    uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, since shifting a plain int by 32 or more
    // is undefined.
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= uint64_t(at[i]) << (8 * i);
    return T(value);
}

// withAccess is true for requests and false for replies, whose regions have no access byte. A
// wrong choice would shift each field after it by one byte.
bool ReadRegions(Reader& r, std::vector<Region>& regions, bool withAccess) {
    uint32_t count = 0;
    // The limit is tested before resize, so a bad count cannot cause a huge allocation.
    if (!r.u32(count) || count > 64)
        return false;
    regions.resize(count);
    for (Region& region : regions) {
        if (!r.u64(region.address) || !r.u32(region.length))
            return false;
        // A region the driver may neither read nor write is no client memory at all.
        if (withAccess && (!r.u8(region.access) || region.access == 0 ||
                           (region.access & ~(kRegionRead | kRegionWrite)) != 0))
            return false;
        if (!r.bytes(region.bytes, kMaxDataBytes))
            return false;
        // A length without bytes is allowed: a write-only region of 4096 bytes arrives that way in
        // a request. If bytes are present they must fill the region, so 10 bytes for that length
        // fail.
        if (!region.bytes.empty() && region.bytes.size() != region.length)
            return false;
    }
    return true;
}

} // namespace

Writer& Writer::u8(uint8_t v) {
    data_.push_back(v);
    return *this;
}
Writer& Writer::u16(uint16_t v) {
    AppendLittleEndian(data_, v);
    return *this;
}
Writer& Writer::u32(uint32_t v) {
    AppendLittleEndian(data_, v);
    return *this;
}
Writer& Writer::u64(uint64_t v) {
    AppendLittleEndian(data_, v);
    return *this;
}
// The count is 32 bits wide, so v must be shorter than 4 GiB.
Writer& Writer::bytes(std::span<const uint8_t> v) {
    u32(uint32_t(v.size()));
    return raw(v);
}
Writer& Writer::string(std::string_view v) {
    return bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
}
// Writes no count, so the reading side must know the length beforehand.
Writer& Writer::raw(std::span<const uint8_t> v) {
    data_.insert(data_.end(), v.begin(), v.end());
    return *this;
}

bool Reader::take(size_t length, const uint8_t*& at) {
    // Comparing with what is left avoids adding length to offset_, which could wrap. With 10 bytes
    // and offset_ at 8, a request for 4 fails because 2 remain, and offset_ does not move.
    if (!ok_ || data_.size() - offset_ < length)
        return ok_ = false;
    at = data_.data() + offset_;
    offset_ += length;
    return true;
}

bool Reader::u8(uint8_t& v) {
    const uint8_t* at = nullptr;
    if (!take(1, at))
        return false;
    v = *at;
    return true;
}
bool Reader::u16(uint16_t& v) {
    const uint8_t* at = nullptr;
    if (!take(2, at))
        return false;
    v = LoadLittleEndian<uint16_t>(at);
    return true;
}
bool Reader::u32(uint32_t& v) {
    const uint8_t* at = nullptr;
    if (!take(4, at))
        return false;
    v = LoadLittleEndian<uint32_t>(at);
    return true;
}
bool Reader::u64(uint64_t& v) {
    const uint8_t* at = nullptr;
    if (!take(8, at))
        return false;
    v = LoadLittleEndian<uint64_t>(at);
    return true;
}
bool Reader::bytes(std::vector<uint8_t>& v, size_t max) {
    uint32_t length = 0;
    const uint8_t* at = nullptr;
    if (!u32(length))
        return false;
    // The count has already been consumed here, so ok_ is cleared to keep later reads from taking
    // the block's bytes for fields. v is left unchanged.
    if (length > max)
        return ok_ = false;
    if (!take(length, at))
        return false;
    v.assign(at, at + length);
    return true;
}
bool Reader::string(std::string& v, size_t max) {
    uint32_t length = 0;
    const uint8_t* at = nullptr;
    if (!u32(length))
        return false;
    if (length > max)
        return ok_ = false;
    if (!take(length, at))
        return false;
    v.assign(reinterpret_cast<const char*>(at), length);
    return true;
}
// The caller must provide room for length bytes; on failure none of them is written.
bool Reader::raw(uint8_t* v, size_t length) {
    const uint8_t* at = nullptr;
    if (!take(length, at))
        return false;
    std::memcpy(v, at, length);
    return true;
}

std::vector<uint8_t> Frame(uint16_t op, uint32_t id, std::span<const uint8_t> body) {
    Writer w;
    w.u32(kMagic).u16(kVersion).u16(op).u32(id).u32(uint32_t(body.size())).raw(body);
    return w.take();
}

std::optional<Header> ParseHeader(std::span<const uint8_t> packet) {
    Reader r(packet);
    Header h;
    if (!r.u32(h.magic) || !r.u16(h.version) || !r.u16(h.op) || !r.u32(h.id) || !r.u32(h.length))
        return std::nullopt;
    // The length must equal what follows the header exactly, so a cut packet and one with extra
    // bytes are both rejected.
    if (h.magic != kMagic || h.version != kVersion || packet.size() > kMaxMessageBytes ||
        h.length != packet.size() - kHeaderBytes)
        return std::nullopt;
    return h;
}

// ReadReplyPrefix takes at most 4096 bytes of error text, so a longer one would make the reply
// unreadable.
void WriteReplyPrefix(Writer& w, const ReplyPrefix& prefix) {
    w.u32(prefix.status).u32(prefix.flags).string(prefix.error);
}

bool ReadReplyPrefix(Reader& r, ReplyPrefix& prefix) {
    return r.u32(prefix.status) && r.u32(prefix.flags) && r.string(prefix.error, 4096);
}

void WriteControlRequest(Writer& w, const ControlRequest& request) {
    w.u32(request.handle).u32(request.code).u32(request.outputLength).bytes(request.input);
    w.u32(uint32_t(request.regions.size()));
    for (const Region& region : request.regions)
        w.u64(region.address).u32(region.length).u8(region.access).bytes(region.bytes);
}

// The reads run in wire order and stop at the first failure, so after false the request may be
// partly filled and must not be used.
bool ReadControlRequest(Reader& r, ControlRequest& request) {
    return r.u32(request.handle) && r.u32(request.code) && r.u32(request.outputLength) &&
           request.outputLength <= kMaxDataBytes && r.bytes(request.input, kMaxDataBytes) &&
           ReadRegions(r, request.regions, true);
}

// Regions go back without their access byte; the client finds the matching memory by address and
// length.
void WriteControlReply(Writer& w, const ControlReply& reply) {
    w.u64(reply.information).bytes(reply.output).u32(uint32_t(reply.regions.size()));
    for (const Region& region : reply.regions)
        w.u64(region.address).u32(region.length).bytes(region.bytes);
}

bool ReadControlReply(Reader& r, ControlReply& reply) {
    return r.u64(reply.information) && r.bytes(reply.output, kMaxDataBytes) &&
           ReadRegions(r, reply.regions, false);
}

} // namespace kilnar::wire
