// ICMP echo over Linux sockets. An ICMP datagram socket needs no privilege
// where net.ipv4.ping_group_range admits the process's group, and the kernel
// then hands it only the replies to its own requests; elsewhere a raw socket
// (root or CAP_NET_RAW) sees every ICMP packet and has to pick out ours.
#include "platform/echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/io.h"

namespace platform {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kReceiveCapacity = 65536;

// Every request of the process gets its own number, so a late reply to an
// earlier request is not taken for the answer to this one.
std::uint16_t g_sequence = 0;

// The Internet checksum of RFC 1071.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2)
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

void write16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// An ICMP message as it arrived, whichever socket it came from.
struct Arrival {
    std::uint32_t source = 0;  // network order
    const std::uint8_t* icmp = nullptr;
    std::size_t length = 0;
    int ttl = -1;
};

class IcmpEcho : public EchoService {
public:
    IcmpEcho(posix::Descriptor fd, bool raw) : fd_(std::move(fd)), raw_(raw), buffer_(kReceiveCapacity)
    {
        if (!raw_) {
            const int on = 1;
            ::setsockopt(fd_.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        }
    }

    int sendEcho(std::uint32_t destination, const void* payload, int size, std::chrono::milliseconds timeout,
                 EchoReply& reply) override
    {
        const auto sentAt = std::chrono::steady_clock::now();
        const std::uint16_t sequence = ++g_sequence;
        if (!sendRequest(destination, payload, size, sequence))
            return 0;
        const std::uint16_t identifier = ourIdentifier();
        const auto deadline = sentAt + timeout;
        while (waitReadable(deadline)) {
            Arrival arrival;
            if (!receive(arrival))
                continue;
            if (!isOurReply(arrival, destination, identifier, sequence))
                continue;
            reply.address = arrival.source;
            reply.roundTripMs = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt).count());
            reply.ttl = static_cast<std::uint8_t>(std::max(arrival.ttl, 0));
            return 1;
        }
        return 0;
    }

private:
    // A raw socket carries the identifier we choose; on a datagram socket the
    // kernel puts in the socket's own port, which it knows only after the send.
    std::uint16_t ourIdentifier() const
    {
        if (raw_)
            return static_cast<std::uint16_t>(::getpid() & 0xFFFF);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    bool sendRequest(std::uint32_t destination, const void* payload, int size, std::uint16_t sequence)
    {
        std::vector<std::uint8_t> packet(kIcmpHeaderSize + static_cast<std::size_t>(size));
        packet[0] = kEchoRequest;
        packet[1] = 0;
        write16(&packet[4], raw_ ? ourIdentifier() : 0);
        write16(&packet[6], sequence);
        std::memcpy(packet.data() + kIcmpHeaderSize, payload, static_cast<std::size_t>(size));
        write16(&packet[2], internetChecksum(packet.data(), packet.size()));

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destination;
        ssize_t sent;
        do {
            sent = ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(packet.size());
    }

    // Once the deadline has passed, whatever still arrives is not looked at.
    bool waitReadable(posix::Deadline deadline) const
    {
        return posix::timeLeft(deadline).count() > 0 && posix::pollUntil(fd_.get(), POLLIN, deadline) != 0;
    }

    bool receive(Arrival& arrival)
    {
        sockaddr_in from{};
        iovec part{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t received;
        do {
            received = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
        } while (received < 0 && errno == EINTR);
        if (received <= 0)
            return false;

        arrival.source = from.sin_addr.s_addr;
        if (raw_)
            return fromIpPacket(static_cast<std::size_t>(received), arrival);
        arrival.icmp = buffer_.data();
        arrival.length = static_cast<std::size_t>(received);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&arrival.ttl, CMSG_DATA(c), sizeof(int));
        }
        return true;
    }

    // A raw socket hands over the whole IP packet: the TTL is in its header.
    bool fromIpPacket(std::size_t received, Arrival& arrival) const
    {
        if (received < 20)
            return false;
        const std::size_t headerLength = static_cast<std::size_t>(buffer_[0] & 0x0F) * 4;
        if (headerLength < 20 || received < headerLength + kIcmpHeaderSize)
            return false;
        arrival.ttl = buffer_[8];
        arrival.icmp = buffer_.data() + headerLength;
        arrival.length = received - headerLength;
        return true;
    }

    static bool isOurReply(const Arrival& arrival, std::uint32_t destination, std::uint16_t identifier,
                           std::uint16_t sequence)
    {
        return arrival.length >= kIcmpHeaderSize && arrival.icmp[0] == kEchoReply && arrival.icmp[1] == 0 &&
               arrival.source == destination && read16(arrival.icmp + 4) == identifier &&
               read16(arrival.icmp + 6) == sequence;
    }

    posix::Descriptor fd_;
    bool raw_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<EchoService> openEchoService(EchoOpenError& why)
{
    why = EchoOpenError::None;
    posix::Descriptor datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (datagram.valid())
        return std::make_unique<IcmpEcho>(std::move(datagram), false);
    // The datagram socket is refused with EACCES outside ping_group_range, the
    // raw one with EPERM without CAP_NET_RAW: together they mean no right to ping.
    const bool datagramRefused = errno == EACCES || errno == EPERM;
    posix::Descriptor raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (raw.valid())
        return std::make_unique<IcmpEcho>(std::move(raw), true);
    const bool rawRefused = errno == EACCES || errno == EPERM;
    why = datagramRefused && rawRefused ? EchoOpenError::NotPermitted : EchoOpenError::Other;
    return nullptr;
}

}  // namespace platform
