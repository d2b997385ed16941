#pragma once
// The few socket services the network upgrade needs: start and stop, the
// local host's name and address, name resolution, and one UDP socket that
// never blocks longer than its caller asks. The real build sits on BSD
// sockets; tests can link a fake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::uint16_t kAddressFamilyIpv4 = 2;

// An IPv4 socket address as peers see it: family, port and address in network
// byte order, then eight zero bytes. 16 bytes.
struct SocketAddress {
    std::uint16_t family = 0;
    std::uint16_t port = 0;     // network byte order
    std::uint32_t address = 0;  // network byte order
    std::uint8_t zero[8] = {};
};
static_assert(sizeof(SocketAddress) == 16);

std::uint16_t hostToNetwork16(std::uint16_t value);
std::uint16_t networkToHost16(std::uint16_t value);

// A resolved host: its first address is IPv4, in network byte order. Each
// look-up gives a value of its own, so no later look-up changes it.
struct HostEntry {
    std::string name;
    std::vector<std::uint32_t> addresses;
};

// Starts the socket layer at the requested version (major in the low byte,
// minor in the high byte). Returns 0 on success and the version granted.
int startSockets(std::uint16_t requested, std::uint16_t& granted);
void stopSockets();

// The local host's name into buffer (at most size bytes). False on failure.
bool localHostName(char* buffer, int size);

// The first IPv4 address (network order) of an interface that is up and not
// loopback; 0 when there is none.
std::uint32_t firstInterfaceAddress();

// Resolves a host name or dotted address text; nothing when it cannot be resolved.
std::optional<HostEntry> getHostByName(const std::string& name);

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // Sends one datagram. The count sent, or -1 when nothing was sent.
    virtual int sendTo(const void* data, int length, const SocketAddress& to) = 0;
    // Takes one waiting datagram: its first `capacity` bytes are stored and its
    // whole length is returned, so a caller can tell an over-long datagram (the
    // result is then larger than `capacity`) and decide what to make of it.
    // -1 when none is waiting.
    virtual int receiveFrom(void* buffer, int capacity, SocketAddress& from) = 0;
    // As receiveFrom, but when no datagram is waiting it sleeps until one
    // comes or the time passes, and takes it: one call per datagram where a
    // receive, a wait and a second receive would be three.
    virtual int receiveWithin(void* buffer, int capacity, SocketAddress& from, std::chrono::milliseconds atMost) = 0;
    // Sleeps until a datagram can be sent or the time passes; after a send that
    // failed for another reason than a full queue, for the whole time.
    virtual void waitWritable(std::chrono::milliseconds atMost) = 0;
};

// A UDP socket whose calls never block longer than asked, or null when none can be made.
std::unique_ptr<DatagramSocket> openUdpSocket();

}  // namespace platform
