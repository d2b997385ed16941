#include "ping.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int kRequestSize = 64;
constexpr unsigned char kRequestByte = 0xAA;
// Room for one reply record and the 64 bytes it echoes.
constexpr std::size_t kReplyBufferSize = 92;
constexpr std::chrono::milliseconds kReplyWait{5000};

static_assert(sizeof(platform::EchoReply) <= kReplyBufferSize);

// Results as the callers have always known them; loading a library (2, 4) has
// no counterpart on this platform.
enum PingResult { Sent = 0, NoEchoService = 5, NoReplyBuffer = 6 };

}  // namespace

CPing::CPing() : m_szResult{}, m_requestData{}, m_nReplies(0) {}

int CPing::Ping()
{
    if (!m_pHost || m_pHost->addresses.empty()) {
        std::snprintf(m_szResult, sizeof m_szResult, "No response from server");
        return Sent;
    }
    return PingAddress(m_pHost->addresses.front());
}

int CPing::PingAddress(std::uint32_t address)
{
    // The earlier service and buffer go first: repeated pings hold one of each.
    m_hIcmpDll.reset();
    platform::EchoOpenError why;
    m_hIcmpDll = platform::openEchoService(why);
    m_bNotPermitted = why == platform::EchoOpenError::NotPermitted;
    if (!m_hIcmpDll) {
        std::snprintf(m_szResult, sizeof m_szResult, "Unable to open ping service.");
        return NoEchoService;
    }

    std::memset(m_requestData, kRequestByte, kRequestSize);

    m_pReply.reset();
    m_pReply.reset(new (std::nothrow) std::uint8_t[kReplyBufferSize]());
    if (!m_pReply) {
        m_hIcmpDll.reset();
        std::snprintf(m_szResult, sizeof m_szResult, "Failed to allocate global ping packet buffer.");
        return NoReplyBuffer;
    }

    auto* reply = new (m_pReply.get()) platform::EchoReply{};
    m_nReplies = static_cast<std::uint32_t>(
        m_hIcmpDll->sendEcho(address, m_requestData, kRequestSize, kReplyWait, *reply));

    if (m_nReplies != 0) {
        unsigned char from[4];
        std::memcpy(from, &reply->address, sizeof from);
        std::snprintf(m_szResult, sizeof m_szResult, "Addr: %d.%d.%d.%d, RTT: %dmS, TTL: %d", from[0], from[1],
                      from[2], from[3], static_cast<int>(reply->roundTripMs), reply->ttl);
    } else {
        std::snprintf(m_szResult, sizeof m_szResult, "No response from server");
    }
    return Sent;
}
