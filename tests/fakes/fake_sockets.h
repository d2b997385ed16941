#pragma once
// Steering for the fake socket layer (fake_sockets). Link it with fake_clock:
// a wait on a socket with nothing to do moves the fake clock forward by the
// wait instead of sleeping, so time-outs of seconds pass at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace fakes {

// 127.0.0.1:69 style addresses for tests: octets most significant first, port in host order.
platform::SocketAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
std::uint32_t ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);  // network order

// Back to a host with a name, one interface and no datagrams; clears every rule below.
void resetSockets();

// --- start-up and the local host
// The version the next startSockets grants; nothing = it fails.
void grantSocketVersion(std::optional<std::uint16_t> version);
int socketStops();
// The local host name; nothing = it cannot be read.
void setLocalHostName(std::optional<std::string> name);
// The first up, non-loopback interface's address (network order); 0 = none.
void setInterfaceAddress(std::uint32_t address);
// getHostByName(name) gives these addresses (network order). Dotted text resolves by itself.
void addHost(const std::string& name, std::vector<std::uint32_t> addresses);

// --- the UDP socket
// The next openUdpSocket calls fail (true) or succeed (false).
void failSocketOpen(bool fail);
int socketsOpened();

struct Datagram {
    std::vector<std::uint8_t> bytes;
    platform::SocketAddress peer;  // the sender of a queued datagram, the destination of a sent one
    bool dropped = false;          // sent datagrams only: lost on the way (see dropNextSends)
};

// Queues a datagram for receiveFrom, from `from`. It becomes readable once the
// fake clock reaches `atMillis` (fakes::clockMillis); 0 = at once.
void queueDatagram(std::vector<std::uint8_t> bytes, platform::SocketAddress from, std::int64_t atMillis = 0);
int queuedDatagrams();

// Everything sent so far, dropped datagrams included, in order.
const std::vector<Datagram>& sentDatagrams();
void clearSent();
// The next n sends report success but the datagrams are lost: recorded with
// dropped = true and not shown to the peer.
void dropNextSends(int n);
// The next n sends find the queue full: they report nothing sent (-1).
void blockNextSends(int n);

// A scripted peer: runs for every datagram that is sent and not dropped; it may
// queue the answer (queueDatagram). Replaced by the next call; null removes it.
void onSend(std::function<void(const Datagram& sent)> peer);

}  // namespace fakes
