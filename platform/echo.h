#pragma once
// ICMP echo: one request, one awaited answer. The real build uses an
// unprivileged ICMP datagram socket where the system allows it, else a raw one.
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

struct EchoReply {
    std::uint32_t address = 0;  // network byte order
    std::uint32_t roundTripMs = 0;
    std::uint8_t ttl = 0;
};

class EchoService {
public:
    virtual ~EchoService() = default;
    // Sends one echo request with the given payload to destination (network
    // order) and waits up to `timeout` for its reply. Returns the number of
    // replies stored in `reply`: 1, or 0 when none came in time or sending failed.
    virtual int sendEcho(std::uint32_t destination, const void* payload, int size,
                         std::chrono::milliseconds timeout, EchoReply& reply) = 0;
};

// Why no echo service could be opened.
enum class EchoOpenError {
    None,
    NotPermitted,  // the system lets this user open neither kind of ICMP socket
    Other,
};

// Null when no ICMP socket can be opened; `why` then says why.
std::unique_ptr<EchoService> openEchoService(EchoOpenError& why);
inline std::unique_ptr<EchoService> openEchoService()
{
    EchoOpenError why;
    return openEchoService(why);
}

}  // namespace platform
