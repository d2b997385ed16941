#pragma once
// The TFTP client endpoint (RFC 1350, octet mode) of the network upgrade.
#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/sockets.h"

class CTftp {
public:
    int BuildRequest(int nOpcode, const char* pszFile);
    int BuildData(int nOpcode, int nBlock, int nLength);
    int SendPacket(int nLength, int nTimeout);
    int ReceivePacket(int nTimeout);
    void ParseAddress(const char* pszAddress);
    // True when the datagram is a TFTP ERROR packet.
    static bool IsErrorPacket(const unsigned char* pDatagram, int nLength);

    unsigned char m_sendBuf[516] = {};
    unsigned char m_recvBuf[516] = {};
    char m_szReport[256] = {};
    int m_nBlock = 0;
    char m_szRemoteFile[20] = {};
    char m_szAgentAddress[52] = {};
    int m_nOpcode = 0;
    int m_nMode = 0;
    std::unique_ptr<platform::DatagramSocket> m_socket;
    std::uint8_t m_agentOctets[4] = {};
    const platform::HostEntry* m_pAgentHost = nullptr;
    platform::SocketAddress m_addrAgent;
    platform::SocketAddress m_addrPeer;
    int m_nResult = 0;
    int m_nPeerLen = 0;
    std::time_t m_tStart = 0;
    std::time_t m_tNow = 0;
    int m_nPolls = 0;
    unsigned char* m_pCursor = nullptr;

private:
    // What a bounded wait does after one poll of the socket.
    enum class WaitStep { PollAgain, Done, Cancelled, TimedOut };

    // Polls until a call succeeds, the cancel flag is seen or the deadline
    // passes; poll makes one non-blocking socket call and gives its result.
    template <typename Poll>
    WaitStep BoundedWait(int nTimeout, bool bSending, Poll poll);
    void StartWait();
    WaitStep AfterPoll(int nTimeout);
    void SleepBeforeNextPoll(int nTimeout, bool bSending);
    int PollReceive();
    void ReportError();
};
