// The wire protocol as the host's connection reader takes it apart, without running what it
// asks: each input is a run of messages for one new connection of a local user, each message
// decoded (header, then the op's fields into its job) until one is malformed, where the reader
// would close the connection. The jobs are dropped unrun. Whole connections, requests run and
// replies read, are fuzz_wire's; this one reaches the decoding millions of times faster.
//
// Input: as fuzz_wire's, records of [u8 op][u8 id][u16 length][length bytes]; op 0xFF gives
// the bytes as the whole packet (headers of any shape).
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "connection.h"
#include "host_under_test.h"
#include "server_context.h"

namespace {

namespace wire = kilnar::wire;

constexpr uint8_t kRawPacket = 0xFF;

struct Reader {
    kilnar_fuzz::HostUnderTest host;
    kilnar_host::detail::ServerContext context{host.host()};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Reader reader;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    {
        kilnar_host::detail::Connection connection(reader.context, fds[0], reader.host.stranger(),
                                                   1);
        std::span<const uint8_t> rest(data, size);
        while (rest.size() >= 4) {
            const uint8_t op = rest[0];
            const uint8_t id = rest[1];
            const size_t length = std::min<size_t>(rest[2] | size_t(rest[3]) << 8, rest.size() - 4);
            const auto bytes = rest.subspan(4, length);
            rest = rest.subspan(4 + length);
            const std::vector<uint8_t> packet =
                op == kRawPacket ? std::vector<uint8_t>(bytes.begin(), bytes.end())
                                 : wire::Frame(op, id, bytes);
            if (packet.size() > wire::kMaxMessageBytes)
                break; // the reader refuses it before decoding
            std::string why;
            const auto message = connection.decode(packet, why);
            if (!message) {
                if (why.empty())
                    abort(); // a refusal must say why
                break;
            }
        }
    }
    ::close(fds[1]);
    return 0;
}
