#include "tftpclass.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/clock.h"
#include "platform/pump.h"

namespace {

const char* const kOpcodeNames[] = {"", "RRQ", "WRQ", "DATA", "ACK", "ERROR"};
const char* const kModes[] = {"netascii", "octet", "mail"};
// RFC 1350's error codes. Servers with option support (RFC 2347) also send 8,
// and anything may come from a broken peer: those get a text of their own.
const char* const kErrorTexts[] = {
    "Not defined, see error message",
    "File not found",
    "Access violation",
    "Disk full or allocation exceeded",
    "Illegal TFTP operation",
    "Unknown transfer ID",
    "File already exists",
    "No such user",
};
const char* const kUnknownErrorText = "Unknown error";

// A wait gives up at this many polls past its deadline, polled back to back.
constexpr int kPollsPastDeadline = 3;
// Polls before the deadline sleep on the socket up to this long: a reply still
// ends the sleep at once, and a transfer no longer keeps a core busy.
constexpr std::chrono::milliseconds kPollSlice{10};
// Waits this long or shorter are the short pauses inside a stage, not the
// stage itself: they neither look at the window nor at the cancel flag.
constexpr int kLongestDeafWaitSeconds = 2;

// Reads one part of a dotted address the way atoi would: leading white space
// and a sign, then digits up to the first other character; no digits give 0.
// Only the low 8 bits are kept, so the sum may wrap instead of overflowing.
std::uint8_t OctetOf(std::string_view part)
{
    std::size_t i = 0;
    while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i])))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
        negative = part[i] == '-';
        ++i;
    }
    std::uint32_t value = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
        value = value * 10 + static_cast<std::uint32_t>(part[i] - '0');
    return static_cast<std::uint8_t>(negative ? 0u - value : value);
}

}  // namespace

int CTftp::OpcodeOf(const unsigned char* pDatagram, int nLength)
{
    return nLength >= 2 ? pDatagram[0] << 8 | pDatagram[1] : -1;
}

int CTftp::BlockOf(const unsigned char* pDatagram) { return pDatagram[2] << 8 | pDatagram[3]; }

bool CTftp::IsErrorPacket(const unsigned char* pDatagram, int nLength)
{
    return OpcodeOf(pDatagram, nLength) == kOpcodeError;
}

bool CTftp::IsAckOf(const unsigned char* pDatagram, int nLength, int nBlock)
{
    return nLength >= 4 && OpcodeOf(pDatagram, nLength) == kOpcodeAck && BlockOf(pDatagram) == WireBlock(nBlock);
}

void CTftp::Endpoint::StartTransfer()
{
    address.port = platform::hostToNetwork16(kServerPort);
    bTransferPortKnown = false;
}

bool CTftp::Endpoint::Sent(const platform::SocketAddress& sender) const
{
    return sender.address == address.address && (!bTransferPortKnown || sender.port == address.port);
}

void CTftp::Endpoint::FollowTransferPort(const platform::SocketAddress& sender)
{
    address.port = sender.port;
    bTransferPortKnown = true;
}

// Only the agent's own datagrams count: any host on the network could
// otherwise answer for it. An older or repeated ACK is passed over; answering
// it with DATA would make every later block go twice.
CTftp::Reply CTftp::ClassifyReply(const unsigned char* pDatagram, int nLength, const platform::SocketAddress& sender,
                                  const Endpoint& from, const Awaited& isAwaited)
{
    if (nLength <= 0 || !from.Sent(sender))
        return Reply::Other;
    if (IsErrorPacket(pDatagram, nLength))
        return Reply::PeerError;
    return isAwaited(pDatagram, nLength) ? Reply::AckAwaited : Reply::Other;
}

CTftp::Reply CTftp::ClassifyReply(const unsigned char* pDatagram, int nLength, const platform::SocketAddress& sender,
                                  const Endpoint& from, int nBlock)
{
    return ClassifyReply(pDatagram, nLength, sender, from, [nBlock](const unsigned char* pAck, int nAckLength) {
        return IsAckOf(pAck, nAckLength, nBlock);
    });
}

int CTftp::BuildRequest(int nOpcode, const char* pszFile)
{
    const char* pszMode = kModes[m_nMode >= kModeNetascii && m_nMode <= kModeMail ? m_nMode : kModeOctet];
    const std::size_t nameLength = std::strlen(pszFile);
    const std::size_t modeLength = std::strlen(pszMode);
    if (2 + nameLength + 1 + modeLength + 1 > sizeof m_sendBuf)
        return 0;  // a request that does not fit is not built at all rather than cut
    m_pCursor = m_sendBuf + 2;
    std::memcpy(m_pCursor, pszFile, nameLength + 1);
    std::memcpy(m_pCursor + nameLength + 1, pszMode, modeLength + 1);
    m_sendBuf[0] = 0;
    m_sendBuf[1] = static_cast<unsigned char>(nOpcode & 0xFF);
    return static_cast<int>(nameLength + modeLength + 4);
}

int CTftp::BuildData(int nOpcode, int nBlock, int nLength)
{
    // RFC 1350 block numbers are 16 bits: a longer file wraps, as servers expect.
    m_pCursor = m_sendBuf + 4;
    m_sendBuf[0] = 0;
    m_sendBuf[1] = static_cast<unsigned char>(nOpcode & 0xFF);
    m_sendBuf[2] = static_cast<unsigned char>((nBlock >> 8) & 0xFF);
    m_sendBuf[3] = static_cast<unsigned char>(nBlock & 0xFF);
    return nLength + 4;
}

void CTftp::StartWait()
{
    m_nPolls = 0;
    m_nResult = -1;
    m_tStart = platform::calendarSeconds();
    m_tNow = m_tStart;
}

// The window is looked at when a pass is due rather than at every poll: a
// fast transfer then spends its time on the wire, and CLOSE is still seen
// within a few milliseconds.
CTftp::WaitStep CTftp::AfterPoll(int nTimeout)
{
    if (nTimeout > kLongestDeafWaitSeconds) {
        PumpMessagesWhenDue();
        if (g_bCancel) {
            std::snprintf(m_szReport, sizeof m_szReport, "Cancelled.");
            return WaitStep::Cancelled;
        }
    }
    m_tNow = platform::calendarSeconds();
    if (m_tNow - m_tStart >= nTimeout && ++m_nPolls > kPollsPastDeadline)
        return WaitStep::TimedOut;
    return m_nResult > 0 ? WaitStep::Done : WaitStep::PollAgain;
}

// Before the deadline a poll may sleep up to a slice on its socket (a reply
// still ends the sleep at once); past it the last polls follow at once, so the
// wait still ends within its whole seconds.
std::chrono::milliseconds CTftp::SliceForNextPoll(int nTimeout) const
{
    return m_tNow - m_tStart < nTimeout ? kPollSlice : std::chrono::milliseconds{0};
}

template <typename Poll>
CTftp::WaitStep CTftp::BoundedWait(int nTimeout, Poll poll)
{
    StartWait();
    WaitStep step;
    do {
        m_nResult = poll(SliceForNextPoll(nTimeout));
        step = AfterPoll(nTimeout);
    } while (step == WaitStep::PollAgain);
    return step;
}

int CTftp::SendPacket(int nLength, int nTimeout) { return SendPacketTo(m_addrAgent, nLength, nTimeout); }

int CTftp::SendPacketTo(const platform::SocketAddress& to, int nLength, int nTimeout)
{
    const WaitStep step = BoundedWait(nTimeout, [&](std::chrono::milliseconds slice) {
        const int sent = m_socket ? m_socket->sendTo(m_sendBuf, nLength, to) : -1;
        // A full queue is waited out on the socket. The socket may have been
        // closed by a handler that ran during the pump; the wait then only
        // paces itself.
        if (sent <= 0 && slice.count() > 0) {
            if (m_socket)
                m_socket->waitWritable(slice);
            else
                platform::pause(slice);
        }
        return sent;
    });
    if (step == WaitStep::Cancelled)
        return -2;
    if (step == WaitStep::TimedOut)
        std::snprintf(m_szReport, sizeof m_szReport, "Time out on PUT. block: %d", m_nBlock);
    return m_nResult;
}

// One datagram from the agent into m_recvBuf. A datagram from any other address
// is dropped unseen, as if none had come: otherwise any host on the network
// could answer for the agent. The agent's port is not checked here, since its
// server answers from a transfer port of its own.
int CTftp::PollReceive(const platform::SocketAddress& agent, std::chrono::milliseconds slice)
{
    if (!m_socket) {
        platform::pause(slice);
        return -1;
    }
    unsigned char datagram[sizeof m_recvBuf];
    platform::SocketAddress sender;
    m_nPeerLen = sizeof sender;
    int length = m_socket->receiveWithin(datagram, sizeof datagram, sender, slice);
    if (length <= 0)
        return length;
    if (sender.address != agent.address)
        return -1;
    if (length > static_cast<int>(sizeof datagram)) {
        // An ERROR with a long message is still the agent's refusal, and it
        // must end the transfer now rather than pass for silence; anything
        // else that long is no packet of this protocol.
        if (!IsErrorPacket(datagram, length))
            return -1;
        length = sizeof datagram;
    }
    std::memcpy(m_recvBuf, datagram, static_cast<std::size_t>(length));
    m_addrPeer = sender;
    return length;
}

int CTftp::ReceivePacket(int nTimeout) { return ReceivePacketFrom(m_addrAgent, nTimeout); }

int CTftp::ReceivePacketFrom(const platform::SocketAddress& agent, int nTimeout)
{
    const WaitStep step =
        BoundedWait(nTimeout, [&](std::chrono::milliseconds slice) { return PollReceive(agent, slice); });
    if (step == WaitStep::Cancelled)
        return -2;
    if (step == WaitStep::TimedOut)
        std::snprintf(m_szReport, sizeof m_szReport, "Time out on ACK. block: %d", m_nBlock - 1);
    if (m_nResult > 0 && IsErrorPacket(m_recvBuf, m_nResult))
        ReportError();
    return m_nResult;
}

CTftp::WaitOutcome CTftp::AwaitAck(const Endpoint& from, int nBlock, int nTimeout)
{
    return AwaitReply(from, nTimeout, [nBlock](const unsigned char* pDatagram, int nLength) {
        return IsAckOf(pDatagram, nLength, nBlock);
    });
}

CTftp::WaitOutcome CTftp::AwaitReply(const Endpoint& from, int nTimeout, const Awaited& isAwaited)
{
    Reply reply = Reply::Other;
    const WaitStep step = BoundedWait(nTimeout, [&](std::chrono::milliseconds slice) {
        std::memset(m_recvBuf, 0, sizeof m_recvBuf);
        const int length = PollReceive(from.address, slice);
        reply = ClassifyReply(m_recvBuf, length, m_addrPeer, from, isAwaited);
        // A datagram passed over counts as none: the wait goes on.
        return reply == Reply::Other && length > 0 ? -1 : length;
    });
    if (step == WaitStep::Cancelled)
        return WaitOutcome::Cancelled;
    if (step == WaitStep::TimedOut) {
        std::snprintf(m_szReport, sizeof m_szReport, "Time out on ACK. block: %d", m_nBlock - 1);
        return WaitOutcome::TimedOut;
    }
    if (reply == Reply::PeerError) {
        ReportError();
        return WaitOutcome::PeerError;
    }
    return WaitOutcome::Acknowledged;
}

void CTftp::ReportError()
{
    // The code is 16 bits on the wire (RFC 1350) and is shown as sent.
    const unsigned code = static_cast<unsigned>(m_recvBuf[2] << 8 | m_recvBuf[3]);
    const bool known = code < std::size(kErrorTexts);
    std::snprintf(m_szReport, sizeof m_szReport, "%s: error code: %u msg: %s", kOpcodeNames[kOpcodeError], code,
                  known ? kErrorTexts[code] : kUnknownErrorText);
}

void CTftp::ParseAddress(const char* pszAddress)
{
    // The whole text is read, however long: a cut text would name another host.
    std::string_view rest = pszAddress ? pszAddress : "";
    if (std::count(rest.begin(), rest.end(), '.') < 3) {
        // Not four parts: 0.0.0.0, which every job rejects, rather than an
        // address the user did not give.
        std::fill(std::begin(m_agentOctets), std::end(m_agentOctets), 0);
        return;
    }
    for (int octet = 3; octet > 0; --octet) {
        const std::size_t dot = rest.rfind('.');
        m_agentOctets[octet] = OctetOf(rest.substr(dot + 1));
        rest = rest.substr(0, dot);
    }
    m_agentOctets[0] = OctetOf(rest);
}
