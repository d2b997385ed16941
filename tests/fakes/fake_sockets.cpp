/*
 * Stands in for the platform socket layer with one process-wide State reached through state(). The
 * fakes functions set its rules, and the platform functions and each FakeDatagramSocket read them.
 * Sent datagrams are recorded in order, may be dropped or blocked, and are shown to a scripted
 * peer that can queue replies. Incoming datagrams wait in one shared queue, stamped with the
 * fake-clock time they become readable. receiveWithin moves the fake clock to the first due
 * datagram instead of sleeping, and resetSockets restores every default.
 */
#include "fake_sockets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "fakes.h"

namespace {

struct QueuedDatagram {
    fakes::Datagram datagram;
    std::int64_t atMillis;
};

struct State {
    // An empty optional makes startSockets fail with -1.
    std::optional<std::uint16_t> grantedVersion = 0x0101;
    int stops = 0;
    std::optional<std::string> hostName = std::string("testhost");
    std::uint32_t interfaceAddress = fakes::ipv4Address(192, 168, 1, 20);
    // Searched by getHostByName only when the name is not dotted text.
    std::map<std::string, std::vector<std::uint32_t>> hosts;
    bool failOpen = false;
    int opened = 0;
    std::deque<QueuedDatagram> queue;
    std::vector<fakes::Datagram> sent;
    // Sends still to drop and to block. Blocking is checked first, so a blocked send is neither
    // recorded nor counted against drops.
    int dropSends = 0;
    int blockSends = 0;
    std::function<void(const fakes::Datagram&)> peer;
};

State& state()
{
    static State s;
    return s;
}

// Picks the earliest-queued datagram that is already due, not the one due soonest. With A due at
// 50 and B at 10 queued in that order, at time 60 A comes first; at 20 only B is readable.
bool firstReadable(std::deque<QueuedDatagram>::iterator& found)
{
    auto& queue = state().queue;
    found = std::find_if(queue.begin(), queue.end(),
                         [](const QueuedDatagram& q) { return q.atMillis <= fakes::clockMillis(); });
    return found != queue.end();
}

class FakeDatagramSocket : public platform::DatagramSocket {
public:
    int sendTo(const void* data, int length, const platform::SocketAddress& to) override
    {
        auto& s = state();
        // A blocked send returns -1 and is not added to sent.
        if (s.blockSends > 0) {
            --s.blockSends;
            return -1;
        }
        fakes::Datagram d;
        d.bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
        d.peer = to;
        if (s.dropSends > 0) {
            --s.dropSends;
            d.dropped = true;
        }
        s.sent.push_back(d);
        // The peer runs after the datagram is recorded, so a reply it queues comes after a
        // complete sent list.
        if (!d.dropped && s.peer)
            s.peer(d);
        return length;
    }

    int receiveFrom(void* buffer, int capacity, platform::SocketAddress& from) override
    {
        std::deque<QueuedDatagram>::iterator it;
        if (!firstReadable(it))
            return -1;
        // Removed from the queue whatever the buffer size, so a cut datagram's tail is lost: 600
        // bytes into a capacity of 512 copies 512 and returns 600.
        QueuedDatagram q = std::move(*it);
        state().queue.erase(it);
        // As the real layer: an over-long datagram is cut, and its whole length told.
        const int length = static_cast<int>(q.datagram.bytes.size());
        // An empty datagram is a datagram too; there is just nothing to copy.
        if (length > 0)
            std::memcpy(buffer, q.datagram.bytes.data(), static_cast<std::size_t>(std::min(length, capacity)));
        from = q.datagram.peer;
        return length;
    }

    // A datagram already waiting is taken at once; otherwise the clock moves on
    // to the first one due, or by the whole time, and whatever is there is taken.
    int receiveWithin(void* buffer, int capacity, platform::SocketAddress& from,
                      std::chrono::milliseconds atMost) override
    {
        std::deque<QueuedDatagram>::iterator it;
        // No wait happens when a datagram is already due or atMost is zero or less; receiveFrom
        // then returns -1 if nothing is due.
        if (!firstReadable(it) && atMost.count() > 0) {
            // At 1000 with atMost 300 and one datagram due at 1200, the clock jumps to 1200 and
            // the datagram is read; had it been due at 1500, the clock would stop at 1300 and -1
            // would come back.
            std::int64_t wakeAt = fakes::clockMillis() + atMost.count();
            for (const auto& q : state().queue)
                wakeAt = std::min(wakeAt, q.atMillis);
            fakes::advanceClock(std::chrono::milliseconds(wakeAt - fakes::clockMillis()));
        }
        return receiveFrom(buffer, capacity, from);
    }

    void waitWritable(std::chrono::milliseconds atMost) override
    {
        // Only a blocked next send makes the wait cost time, and then atMost passes in full on the
        // fake clock.
        if (state().blockSends > 0)
            fakes::advanceClock(atMost);
    }
};

}  // namespace

namespace fakes {

std::uint32_t ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

platform::SocketAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port)
{
    platform::SocketAddress address;
    address.family = platform::kAddressFamilyIpv4;
    address.port = htons(port);
    address.address = ipv4Address(a, b, c, d);
    return address;
}

void resetSockets()
{
    // Replaces the whole State: counters, queue, sent list and peer are cleared, and the rules
    // return to version 0x0101, host name testhost and interface 192.168.1.20.
    state() = State{};
}

void grantSocketVersion(std::optional<std::uint16_t> version) { state().grantedVersion = version; }
int socketStops() { return state().stops; }
void setLocalHostName(std::optional<std::string> name) { state().hostName = std::move(name); }
void setInterfaceAddress(std::uint32_t address) { state().interfaceAddress = address; }
void addHost(const std::string& name, std::vector<std::uint32_t> addresses) { state().hosts[name] = std::move(addresses); }

void failSocketOpen(bool fail) { state().failOpen = fail; }
int socketsOpened() { return state().opened; }

void queueDatagram(std::vector<std::uint8_t> bytes, platform::SocketAddress from, std::int64_t atMillis)
{
    state().queue.push_back({Datagram{std::move(bytes), from, false}, atMillis});
}
int queuedDatagrams() { return static_cast<int>(state().queue.size()); }

const std::vector<Datagram>& sentDatagrams() { return state().sent; }
void clearSent() { state().sent.clear(); }
void dropNextSends(int n) { state().dropSends = n; }
void blockNextSends(int n) { state().blockSends = n; }
void onSend(std::function<void(const Datagram&)> peer) { state().peer = std::move(peer); }

}  // namespace fakes

namespace platform {

std::uint16_t hostToNetwork16(std::uint16_t value) { return htons(value); }
std::uint16_t networkToHost16(std::uint16_t value) { return ntohs(value); }

// The requested version is ignored; on success the scripted one is put in granted and 0 is
// returned.
int startSockets(std::uint16_t, std::uint16_t& granted)
{
    if (!state().grantedVersion)
        return -1;
    granted = *state().grantedVersion;
    return 0;
}

void stopSockets() { ++state().stops; }

bool localHostName(char* buffer, int size)
{
    const auto& name = state().hostName;
    // Room is needed for the terminator: "testhost" fits a buffer of 9 or more, while a buffer of
    // 8 gets false and is left untouched.
    if (!name || size <= 0 || static_cast<int>(name->size()) >= size)
        return false;
    std::memcpy(buffer, name->c_str(), name->size() + 1);
    return true;
}

std::uint32_t firstInterfaceAddress() { return state().interfaceAddress; }

std::optional<HostEntry> getHostByName(const std::string& name)
{
    auto& s = state();
    in_addr dotted{};
    // Dotted text resolves to itself without a lookup, even when the same text was given to
    // addHost.
    if (inet_pton(AF_INET, name.c_str(), &dotted) == 1)
        return HostEntry{name, {dotted.s_addr}};
    const auto found = s.hosts.find(name);
    // A name added with an empty list counts as unknown.
    if (found == s.hosts.end() || found->second.empty())
        return std::nullopt;
    return HostEntry{name, found->second};
}

std::unique_ptr<DatagramSocket> openUdpSocket()
{
    auto& s = state();
    if (s.failOpen)
        return nullptr;
    // Only successful opens are counted.
    ++s.opened;
    return std::make_unique<FakeDatagramSocket>();
}

}  // namespace platform
