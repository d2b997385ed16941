#pragma once
// The TFTP client endpoint (RFC 1350, octet mode) of the network upgrade, and
// the one home of what the program knows about the wire: opcodes, the server
// port, the block size, which datagram is the ACK or ERROR awaited, and how a
// transfer follows the port its server answers from.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "platform/sockets.h"

class CTftp {
public:
    // --- The wire (RFC 1350) -------------------------------------------------
    static constexpr int kOpcodeReadRequest = 1;
    static constexpr int kOpcodeWriteRequest = 2;
    static constexpr int kOpcodeData = 3;
    static constexpr int kOpcodeAck = 4;
    static constexpr int kOpcodeError = 5;
    static constexpr std::uint16_t kServerPort = 69;
    // 512-byte blocks with 16-bit block numbers; a longer file wraps.
    static constexpr int kBlockSize = 512;
    static constexpr int kBlockNumberModulus = 65536;
    static constexpr int kPacketSize = 4 + kBlockSize;
    // Values of m_nMode, indexes of the transfer-mode names.
    static constexpr int kModeNetascii = 0;
    static constexpr int kModeOctet = 1;
    static constexpr int kModeMail = 2;

    // The 16-bit opcode of a datagram, or -1 when it is too short to have one.
    static int OpcodeOf(const unsigned char* pDatagram, int nLength);
    // The block number a DATA or ACK datagram carries (its bytes 3 and 4).
    static int BlockOf(const unsigned char* pDatagram);
    // The block number that goes on the wire for block nBlock of a transfer.
    static int WireBlock(int nBlock) { return nBlock % kBlockNumberModulus; }
    static bool IsErrorPacket(const unsigned char* pDatagram, int nLength);
    static bool IsAckOf(const unsigned char* pDatagram, int nLength, int nBlock);

    // The agent end of one transfer. Requests go to its server port; its
    // server answers from a transfer port of its own, which the rest of the
    // transfer then goes to and takes replies from.
    struct Endpoint {
        platform::SocketAddress address;  // where the next packet goes
        bool bTransferPortKnown = false;

        // Back to the server port of the agent, for the next request.
        void StartTransfer();
        // The sender is the agent, at its transfer port once that is known.
        bool Sent(const platform::SocketAddress& sender) const;
        void FollowTransferPort(const platform::SocketAddress& sender);
    };

    // What one received datagram is to a wait for the ACK of a block.
    enum class Reply { AckAwaited, PeerError, Other };
    using Awaited = std::function<bool(const unsigned char* pDatagram, int nLength)>;
    // Reads one datagram as a wait for `isAwaited` from `from` reads it.
    static Reply ClassifyReply(const unsigned char* pDatagram, int nLength, const platform::SocketAddress& sender,
                               const Endpoint& from, const Awaited& isAwaited);
    // Reads one datagram as the wait for the ACK of nBlock from `from` reads it.
    static Reply ClassifyReply(const unsigned char* pDatagram, int nLength, const platform::SocketAddress& sender,
                               const Endpoint& from, int nBlock);

    // How a wait for a reply ended.
    enum class WaitOutcome { Acknowledged, PeerError, TimedOut, Cancelled };

    // --- Operations ------------------------------------------------------------
    int BuildRequest(int nOpcode, const char* pszFile);
    int BuildData(int nOpcode, int nBlock, int nLength);
    // Sends the packet built to m_addrAgent; bytes sent, -2 when cancelled, 0 or less on time-out.
    int SendPacket(int nLength, int nTimeout);
    int SendPacketTo(const platform::SocketAddress& to, int nLength, int nTimeout);
    // One datagram from the agent's address into m_recvBuf; its length, -2 when cancelled, 0 or less on time-out.
    int ReceivePacket(int nTimeout);
    int ReceivePacketFrom(const platform::SocketAddress& agent, int nTimeout);
    // Waits for a datagram from `from` that isAwaited accepts, or an ERROR
    // from it. Anything else that arrives is passed over and the wait goes on
    // to the same deadline.
    WaitOutcome AwaitReply(const Endpoint& from, int nTimeout, const Awaited& isAwaited);
    // Waits for the ACK of nBlock from `from`, or an ERROR from it.
    WaitOutcome AwaitAck(const Endpoint& from, int nBlock, int nTimeout);
    // After a wait that timed out: the last receive call found an empty
    // datagram (result exactly 0), the one case the time-out line is logged
    // for while the packet is sent again.
    bool TimedOutOnEmptyDatagram() const { return m_nResult == 0; }
    void ParseAddress(const char* pszAddress);

    // --- State (the dialog's procedures read and write these directly) ---------
    unsigned char m_sendBuf[kPacketSize] = {};  // the packet to send: a request or a DATA packet
    unsigned char m_recvBuf[kPacketSize] = {};  // the last datagram taken (an over-long ERROR cut to fit)
    char m_szReport[256] = {};                  // what the last send or wait leaves for the log
    int m_nBlock = 0;                           // block number of the run, one past the block in flight; set by the run
    char m_szRemoteFile[20] = {};               // "image.bin" or "config.bin"; set by the run
    char m_szAgentAddress[52] = {};             // the agent as dotted text; written when an address is accepted
    int m_nOpcode = 0;                          // request of the current stage: read or write; set by the run
    int m_nMode = 0;                            // transfer mode (kModeOctet); set once when the dialog starts
    std::unique_ptr<platform::DatagramSocket> m_socket;  // the one UDP socket; made by OpenSocket, released by CLOSE
    std::uint8_t m_agentOctets[4] = {};         // the agent's address, most significant first; the address control's
    std::optional<platform::HostEntry> m_pAgentHost;  // the agent as last resolved; our own copy
    platform::SocketAddress m_addrAgent;        // where SendPacket sends: the accepted agent at port 69
    platform::SocketAddress m_addrPeer;         // the sender of the last datagram taken
    int m_nResult = 0;                          // result of the last socket call of the current wait
    int m_nPeerLen = 0;                         // size of m_addrPeer handed to the receive call
    std::time_t m_tStart = 0;                   // when the current wait started, whole seconds
    std::time_t m_tNow = 0;                     // when the current wait last polled
    int m_nPolls = 0;                           // polls made at or after the current wait's deadline
    unsigned char* m_pCursor = nullptr;         // where the last built packet's payload starts in m_sendBuf

private:
    // What a bounded wait does after one poll of the socket.
    enum class WaitStep { PollAgain, Done, Cancelled, TimedOut };

    // The one wait loop: polls until a call succeeds, the cancel flag is seen
    // or the deadline passes; poll makes one socket call that may sleep up to
    // the slice it is given (none past the deadline) and gives its result
    // (above 0: done).
    template <typename Poll>
    WaitStep BoundedWait(int nTimeout, Poll poll);
    void StartWait();
    WaitStep AfterPoll(int nTimeout);
    std::chrono::milliseconds SliceForNextPoll(int nTimeout) const;
    // One datagram from the address of `agent` into m_recvBuf, or -1; waits
    // up to `slice` for one.
    int PollReceive(const platform::SocketAddress& agent, std::chrono::milliseconds slice);
    void ReportError();
};
