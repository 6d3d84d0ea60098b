// Whole connections to the host's server, as a local user who may open the devices but is no
// administrator: each input is a run of messages, sent through a socket pair that the server
// serves like any accepted connection, with the replies read as they come until the server
// closes its end. Every reply must be a well-formed message.
//
// Input: records of [u8 op][u8 id][u16 length][length bytes]. The op and id go into a proper
// header around the bytes as the body; op 0xFF sends the bytes as the whole packet instead
// (headers of any shape); op 0xFE (its bytes unused) makes the client read no more replies,
// so that the server's replies back up. A record cut short by the end of the input is sent as
// far as it goes.
// Each framed request but a cancel (which has no reply) waits, boundedly, for its first reply
// before the next is sent, so that a request finds the state the ones before it made (an Open's
// handle, a job started).
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "host_under_test.h"

namespace {

namespace wire = kilnar::wire;

constexpr uint8_t kRawPacket = 0xFF;
constexpr uint8_t kStopReading = 0xFE;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kilnar_fuzz::HostUnderTest host;
    kilnar_fuzz::ClientConnection connection(host);
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= 4) {
        const uint8_t op = rest[0];
        const uint8_t id = rest[1];
        const size_t length = std::min<size_t>(rest[2] | size_t(rest[3]) << 8, rest.size() - 4);
        const auto bytes = rest.subspan(4, length);
        rest = rest.subspan(4 + length);
        bool sent = false;
        if (op == kStopReading) {
            connection.stopReading();
            continue;
        }
        if (op == kRawPacket)
            sent = connection.send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        else if (op == uint8_t(wire::Op::Cancel)) // no reply of its own to wait for
            sent = connection.send(wire::Frame(op, id, bytes));
        else
            sent = connection.sendAndAwait(wire::Frame(op, id, bytes), id);
        if (!sent)
            break; // the server closed the connection: a malformed message
    }
    return 0;
}
