#pragma once
// One ICMP echo of the agent per call.
#include <cstdint>
#include <memory>

#include "platform/echo.h"
#include "platform/sockets.h"

class CPing {
public:
    CPing();
    int Ping();

    std::unique_ptr<std::uint8_t[]> m_pReply;          // reply buffer of the last request
    std::unique_ptr<platform::EchoService> m_hIcmpDll;  // the echo service of the last request
    const platform::HostEntry* m_pHost;                 // the agent; not owned
    char m_szResult[256];
    unsigned char m_requestData[64];
    std::uint32_t m_nReplies;
    // The last call found no echo service because this user may not ping.
    bool m_bNotPermitted = false;
};
