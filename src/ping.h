#pragma once
// One ICMP echo of the agent per call.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/echo.h"
#include "platform/sockets.h"

class CPing {
public:
    CPing();
    // One echo of the first address of m_pHost.
    int Ping();
    // One echo of `address` (network order).
    int PingAddress(std::uint32_t address);

    std::unique_ptr<std::uint8_t[]> m_pReply;          // reply buffer of the last request; released by CLOSE
    std::unique_ptr<platform::EchoService> m_hIcmpDll;  // the echo service of the last request; released by CLOSE
    std::optional<platform::HostEntry> m_pHost;         // the agent PING pings; our own copy, set when an address is accepted
    char m_szResult[256];                               // the log line of the last call
    unsigned char m_requestData[64];                    // the payload of the last request
    std::uint32_t m_nReplies;                           // replies to the last request sent (0: no answer)
    // The last call found no echo service because this user may not ping.
    bool m_bNotPermitted = false;
};
