// The socket layer over BSD sockets.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/io.h"

namespace platform {

namespace {

// The layer speaks versions 1.0 to 2.2 of the interface it stands in for; a
// request above that is granted the highest one, as that interface does.
constexpr std::uint16_t kHighestVersion = 0x0202;

sockaddr_in toSockaddr(const SocketAddress& address)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = address.port;
    out.sin_addr.s_addr = address.address;
    return out;
}

SocketAddress fromSockaddr(const sockaddr_in& in)
{
    SocketAddress out;
    out.family = kAddressFamilyIpv4;
    out.port = in.sin_port;
    out.address = in.sin_addr.s_addr;
    return out;
}

// The descriptor itself blocks, with a receive time-out, so that a wait for a
// datagram is one call; every other call passes MSG_DONTWAIT and returns at once.
class UdpSocket : public DatagramSocket {
public:
    explicit UdpSocket(posix::Descriptor fd) : fd_(std::move(fd)) {}

    int sendTo(const void* data, int length, const SocketAddress& to) override
    {
        const sockaddr_in destination = toSockaddr(to);
        ssize_t sent;
        do {
            sent = ::sendto(fd_.get(), data, static_cast<std::size_t>(length), MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        } while (sent < 0 && errno == EINTR);
        lastSendFailedHard_ = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS;
        return sent < 0 ? -1 : static_cast<int>(sent);
    }

    int receiveFrom(void* buffer, int capacity, SocketAddress& from) override
    {
        int received;
        do {
            received = receive(buffer, capacity, from, MSG_DONTWAIT);
        } while (received < 0 && errno == EINTR);
        return received;
    }

    // A signal ends the sleep early, as a time-out would: the caller's wait
    // loop goes on to its own deadline.
    int receiveWithin(void* buffer, int capacity, SocketAddress& from, std::chrono::milliseconds atMost) override
    {
        if (atMost.count() <= 0)
            return receiveFrom(buffer, capacity, from);
        if (!setReceiveTimeout(atMost)) {
            posix::pollUntil(fd_.get(), POLLIN, posix::deadlineAfter(atMost));
            return receiveFrom(buffer, capacity, from);
        }
        return receive(buffer, capacity, from, 0);
    }

    void waitWritable(std::chrono::milliseconds atMost) override
    {
        // A send that failed outright (no route, say) will fail again at once:
        // sleep the whole slice instead of polling a socket that looks writable.
        if (lastSendFailedHard_)
            posix::sleepFor(atMost);
        else
            posix::pollUntil(fd_.get(), POLLOUT, posix::deadlineAfter(atMost));
    }

private:
    int receive(void* buffer, int capacity, SocketAddress& from, int flags)
    {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_TRUNC gives the datagram's real length, so an over-long one is
        // known as such instead of passing for a whole datagram.
        const ssize_t received = ::recvfrom(fd_.get(), buffer, static_cast<std::size_t>(capacity), flags | MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0)
            return -1;
        from = fromSockaddr(sender);
        return static_cast<int>(received);
    }

    // Set only when it changes: every wait of the client asks for the same slice.
    bool setReceiveTimeout(std::chrono::milliseconds atMost)
    {
        if (atMost == receiveTimeout_)
            return true;
        const timeval timeout{static_cast<time_t>(atMost.count() / 1000),
                              static_cast<suseconds_t>(atMost.count() % 1000 * 1000)};
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
            return false;
        receiveTimeout_ = atMost;
        return true;
    }

    posix::Descriptor fd_;
    bool lastSendFailedHard_ = false;
    std::chrono::milliseconds receiveTimeout_{0};  // 0: never set; the descriptor would block without end
};

}  // namespace

std::uint16_t hostToNetwork16(std::uint16_t value) { return htons(value); }
std::uint16_t networkToHost16(std::uint16_t value) { return ntohs(value); }

// BSD sockets need no start-up; only the version handshake is kept.
int startSockets(std::uint16_t requested, std::uint16_t& granted)
{
    const int major = requested & 0xFF;
    const int minor = requested >> 8;
    if (major == 0)
        return -1;
    const bool aboveHighest = major > (kHighestVersion & 0xFF) || (major == (kHighestVersion & 0xFF) && minor > (kHighestVersion >> 8));
    granted = aboveHighest ? kHighestVersion : requested;
    return 0;
}

void stopSockets() {}

bool localHostName(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return false;
    // POSIX may leave a cut name unterminated: a name without its end is a failure.
    return ::gethostname(buffer, static_cast<std::size_t>(size)) == 0 &&
           std::memchr(buffer, '\0', static_cast<std::size_t>(size)) != nullptr;
}

std::uint32_t firstInterfaceAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    std::uint32_t found = 0;
    for (const ifaddrs* entry = list; entry && found == 0; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<HostEntry> getHostByName(const std::string& name)
{
    HostEntry entry;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || !results)
        return std::nullopt;
    entry.name = name;
    for (const addrinfo* r = results; r; r = r->ai_next)
        entry.addresses.push_back(reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(results);
    return entry;
}

std::unique_ptr<DatagramSocket> openUdpSocket()
{
    posix::Descriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid())
        return nullptr;
    return std::make_unique<UdpSocket>(std::move(fd));
}

}  // namespace platform
