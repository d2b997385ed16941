// The network upgrade: once the agent answers a ping, the chosen file is
// written to its TFTP server as "image.bin" or "config.bin"; once it answers
// again, the checker "tftpchk.hex" is asked for, and the card finishes the
// flash and resets by itself.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/messagebox.h"
#include "platform/pump.h"
#include "platform/sockets.h"
#include "serialcommsDlg.h"

namespace {

// Values of m_nStage: the stage whose request is built next.
namespace TftpStage {
constexpr int File = 0;     // write request for the file
constexpr int Checker = 1;  // read request for the checker
}  // namespace TftpStage

// A lost acknowledgement sends the same packet again from AwaitReply; a
// datagram that is not the acknowledgement of the packet just sent changes
// nothing, since answering it would make every later block go twice.
enum class FlashState { Start, WaitForAgent, BuildRequest, Send, AwaitReply, BuildData, RequestSent, Finish };

// What a wait for the answer to a write request or DATA packet brought.
enum class Reply { Acknowledged, PeerError, Nothing };

constexpr std::uint16_t kServerPort = 69;
constexpr int kOpcodeReadRequest = 1;
constexpr int kOpcodeWriteRequest = 2;
constexpr int kOpcodeData = 3;
constexpr int kOpcodeAck = 4;
constexpr int kOpcodeError = 5;
// RFC 1350 sets 512-byte blocks and 16-bit block numbers.
constexpr int kBlockSize = 512;
constexpr int kBlockNumberModulus = 65536;
constexpr int kSendTimeout = 5;
constexpr int kReplyTimeout = 5;
// The last block ends the file, and the agent may take its time before it answers it.
constexpr int kLastReplyTimeout = 20;
// How long a wait for a reply sleeps on the socket between two looks at the
// window: a datagram ends the sleep at once, CLOSE is seen within a slice.
constexpr std::chrono::milliseconds kReplySlice{10};
constexpr std::chrono::milliseconds kPauseBeforePing{200};
constexpr std::time_t kAgentWaitSeconds = 20;
constexpr int kFailedWaitsTolerated = 3;
constexpr int kBlocksPerBytesSentStep = 16;
constexpr const char* kCheckerFile = "tftpchk.hex";
constexpr const char* kImageRemoteName = "image.bin";
constexpr const char* kConfigRemoteName = "config.bin";
constexpr int kConfigFileType = 1;

int OpcodeOf(const unsigned char* packet) { return packet[0] << 8 | packet[1]; }
int BlockOf(const unsigned char* packet) { return packet[2] << 8 | packet[3]; }

class TftpRun {
public:
    explicit TftpRun(CSerialcommsDlg& dlg) : m_dlg(dlg), m_tftp(dlg.m_tftp) {}

    void Run()
    {
        m_tftp.m_nBlock = 0;
        m_dlg.m_bCheckerRequested = false;
        // The agent of this run is the one accepted when FLASH was pressed. PING
        // stays usable during the run and rewrites m_addrAgent with whatever the
        // address control then says, at port 69: the run keeps its own copy, so
        // both stages go to the card that got the file, at the port its server
        // named, and hands it back to the client before every send and wait.
        m_destination = m_tftp.m_addrAgent;
        FlashState state = FlashState::Start;
        while (state != FlashState::Finish)
            state = Step(state);
        Finish();
    }

private:
    FlashState Step(FlashState state)
    {
        switch (state) {
        case FlashState::Start: return Start();
        case FlashState::WaitForAgent: return WaitForAgent();
        case FlashState::BuildRequest: return BuildRequest();
        case FlashState::Send: return Send();
        case FlashState::AwaitReply: return AwaitReply();
        case FlashState::BuildData: return BuildData();
        case FlashState::RequestSent: return RequestSent();
        case FlashState::Finish: break;
        }
        return FlashState::Finish;
    }

    // Every request goes to the server port; the agent's 20 seconds count from here.
    FlashState Start()
    {
        m_destination.port = platform::hostToNetwork16(kServerPort);
        m_bTransferPortKnown = false;
        m_dlg.m_nBytesSent = 0;
        m_tAgentWaitStart = platform::calendarSeconds();
        return FlashState::WaitForAgent;
    }

    // The time limit is tested before the answer is looked at, so an answer to
    // the ping that crossed it does not count.
    FlashState WaitForAgent()
    {
        platform::pause(kPauseBeforePing);
        m_dlg.m_ping.Ping();
        if (platform::calendarSeconds() - m_tAgentWaitStart >= kAgentWaitSeconds) {
            std::snprintf(m_dlg.m_ping.m_szResult, sizeof m_dlg.m_ping.m_szResult, "Unable to contact server.");
            m_dlg.AppendStatus(m_dlg.m_ping.m_szResult);
            return Fail(ExitCode::AgentSilent);
        }
        m_dlg.AppendStatus(m_dlg.m_ping.m_szResult);
        m_dlg.ExplainMissingPingRight();
        if (CancelSeen())
            return Cancelled();
        return m_dlg.m_ping.m_nReplies == 0 ? FlashState::WaitForAgent : FlashState::BuildRequest;
    }

    FlashState BuildRequest()
    {
        if (m_dlg.m_nStage == TftpStage::File) {
            if (auto failed = BuildFileRequest())
                return *failed;
        } else {
            m_tftp.m_nOpcode = kOpcodeReadRequest;
            m_nPacketLength = m_tftp.BuildRequest(kOpcodeReadRequest, kCheckerFile);
        }
        // One step per DATA packet that carries data; the checker stage keeps the file's range.
        m_dlg.m_progress.setStep(1);
        m_dlg.m_progress.setRange(0, m_dlg.m_nRemainder != 0 ? m_dlg.m_nBlocks + 1 : m_dlg.m_nBlocks);
        m_dlg.m_progress.setPos(0);
        m_tftp.m_nBlock = 1;
        ++m_dlg.m_nStage;
        return FlashState::Send;
    }

    // Opens and measures the file and builds its write request; a state to go
    // to when the file cannot be sent.
    std::optional<FlashState> BuildFileRequest()
    {
        m_tftp.m_nOpcode = kOpcodeWriteRequest;
        m_dlg.m_nFileType = m_dlg.GetFileTypeSel();
        std::snprintf(m_tftp.m_szRemoteFile, sizeof m_tftp.m_szRemoteFile, "%s",
                      m_dlg.m_nFileType == kConfigFileType ? kConfigRemoteName : kImageRemoteName);
        m_dlg.m_strPath = m_dlg.m_editFileName.text();
        m_strLocalPath = m_dlg.m_strPath;
        m_dlg.m_szLocalName = CFileHandler::NameFromPath(m_strLocalPath.c_str());
        // Letter case counts and the text may stand anywhere in the name.
        if (m_dlg.m_szLocalName.find(".bin") == std::string::npos &&
            m_dlg.m_szLocalName.find(".cfg") == std::string::npos) {
            ShowBox("Invalid file type!");
            return Fail(ExitCode::FileProblem);
        }
        m_nPacketLength = m_tftp.BuildRequest(kOpcodeWriteRequest, m_tftp.m_szRemoteFile);

        if (m_dlg.m_file.Open(m_strLocalPath.c_str()) == 0) {
            m_dlg.m_szMessage = CSerialcommsDlg::Format("Failed to open file: %s", m_strLocalPath.c_str());
            ShowBox(m_dlg.m_szMessage, m_dlg.m_file.m_strOpenError);
            return Fail(ExitCode::FileProblem);
        }
        m_dlg.m_nFileLength = m_dlg.m_file.GetLength(m_dlg.m_bSilent);
        std::snprintf(m_dlg.m_szFileLength, sizeof m_dlg.m_szFileLength, "%d bytes", m_dlg.m_nFileLength);
        m_dlg.m_editFileLength.setText(m_dlg.m_szFileLength);
        if (m_dlg.m_nFileLength == 0) {
            // The window shows the 0 bytes; a script has only standard error.
            if (m_dlg.m_bSilent)
                platform::tellScript(CSerialcommsDlg::Format("file is zero length: %s", m_strLocalPath.c_str()));
            return Fail(ExitCode::FileProblem);
        }

        m_dlg.ReadCrcTrailer();
        m_dlg.m_editCrc.setText(m_dlg.m_szCrc);
        m_dlg.m_nBlocks = m_dlg.m_nFileLength / kBlockSize;
        m_dlg.m_nRemainder = m_dlg.m_nFileLength % kBlockSize;
        m_dlg.m_szMessage = CSerialcommsDlg::Format("Sending file: %s as %s", m_dlg.m_szLocalName.c_str(),
                                                   m_tftp.m_szRemoteFile);
        m_dlg.AppendStatus(m_dlg.m_szMessage);
        return std::nullopt;
    }

    FlashState Send()
    {
        UseOwnDestination();
        m_nResult = m_tftp.SendPacket(m_nPacketLength, kSendTimeout);
        if (m_nResult <= 0) {
            m_dlg.AppendStatus(m_tftp.m_szReport);
            return Fail(ExitCode::NetworkProblem);
        }
        if (m_tftp.m_nOpcode == kOpcodeReadRequest)
            m_dlg.m_bCheckerRequested = true;
        if (CancelSeen())
            return Cancelled();
        return m_tftp.m_nOpcode == kOpcodeWriteRequest ? FlashState::AwaitReply : FlashState::RequestSent;
    }

    // A lost reply sends the same packet again, but only three times in a whole
    // run: the fourth failed wait ends it, wherever the other three were.
    FlashState AwaitReply()
    {
        const bool lastPacketSent = m_tftp.m_nBlock == m_dlg.m_nBlocks + 2;
        const Reply reply = AwaitAcknowledgement(lastPacketSent ? kLastReplyTimeout : kReplyTimeout);
        if (reply == Reply::PeerError) {
            ShowBox("Server error TFTPERROR");
            m_dlg.AppendStatus(m_tftp.m_szReport);
            return Fail(ExitCode::NetworkProblem);
        }
        FlashState next = FlashState::BuildData;
        if (reply == Reply::Nothing) {
            if (++m_nFailedWaits > kFailedWaitsTolerated) {
                ShowBox("File Error");
                m_dlg.AppendStatus(m_tftp.m_szReport);
                return Fail(ExitCode::NetworkProblem);
            }
            if (m_nResult == 0)
                m_dlg.AppendStatus(m_tftp.m_szReport);
            next = FlashState::Send;
        }
        if (CancelSeen())
            return Cancelled();
        if (reply == Reply::Acknowledged)
            FollowTransferPort();
        return next;
    }

    // Waits until the agent acknowledges the packet just sent, answers with an
    // ERROR packet, or the deadline passes. Anything else that arrives (an older
    // or repeated ACK, a datagram from another port) is passed over and the
    // wait goes on to the same deadline.
    //
    // The run paces this wait itself rather than handing it whole to
    // ReceivePacket: the client's own wait looks at the window only when it is
    // longer than 2 seconds, so the rest of a wait after a passed-over datagram
    // would freeze the window and ignore CLOSE; and a PING handled inside the
    // client's wait would change the address it takes datagrams from. Each turn
    // takes a datagram if one is waiting, pumps, tests the cancel flag and
    // sleeps on the socket until the next datagram or the end of the slice.
    Reply AwaitAcknowledgement(int nTimeout)
    {
        const std::time_t deadline = platform::calendarSeconds() + nTimeout;
        for (;;) {
            UseOwnDestination();
            std::memset(m_tftp.m_recvBuf, 0, sizeof m_tftp.m_recvBuf);
            // A time-out of 0: only the datagrams already waiting, no pause.
            m_nResult = m_tftp.ReceivePacket(0);
            const bool received = m_nResult > 0;
            PumpMessages();
            if (g_bCancel == 1) {
                std::snprintf(m_tftp.m_szReport, sizeof m_tftp.m_szReport, "Cancelled.");
                m_nResult = -2;
                return Reply::Nothing;
            }
            if (received && FromAgent() && OpcodeOf(m_tftp.m_recvBuf) == kOpcodeError)
                return Reply::PeerError;
            if (received && FromAgent() && AcknowledgesPacketSent())
                return Reply::Acknowledged;
            if (platform::calendarSeconds() >= deadline) {
                // Also when a peer keeps sending: it must not hold the wait open past its deadline.
                if (received)
                    m_nResult = -1;
                std::snprintf(m_tftp.m_szReport, sizeof m_tftp.m_szReport, "Time out on ACK. block: %d",
                              m_tftp.m_nBlock - 1);
                return Reply::Nothing;
            }
            if (!received)
                SleepUntilDatagram();
        }
    }

    // CLOSE may have released the socket during the pump; the wait then only paces itself.
    void SleepUntilDatagram()
    {
        if (m_tftp.m_socket)
            m_tftp.m_socket->waitReadable(kReplySlice);
        else
            platform::pause(kReplySlice);
    }

    // The client sends to m_addrAgent and takes datagrams only from its address.
    void UseOwnDestination() { m_tftp.m_addrAgent = m_destination; }

    // The agent's address, and its transfer port once its first reply of the stage named it.
    bool FromAgent() const
    {
        return m_tftp.m_addrPeer.address == m_destination.address &&
               (!m_bTransferPortKnown || m_tftp.m_addrPeer.port == m_destination.port);
    }

    // m_nBlock is already one past the block in flight; the write request counts as block 0.
    bool AcknowledgesPacketSent() const
    {
        return m_nResult >= 4 && OpcodeOf(m_tftp.m_recvBuf) == kOpcodeAck &&
               BlockOf(m_tftp.m_recvBuf) == (m_tftp.m_nBlock - 1) % kBlockNumberModulus;
    }

    // The server answers from a transfer port of its own; the rest of the stage goes there.
    void FollowTransferPort()
    {
        m_destination.port = m_tftp.m_addrPeer.port;
        m_bTransferPortKnown = true;
    }

    FlashState BuildData()
    {
        if (m_tftp.m_nBlock > m_dlg.m_nBlocks + 1) {
            m_tftp.m_nBlock = 0;
            m_dlg.m_file.Close();
            return FlashState::Start;
        }
        std::memset(m_tftp.m_sendBuf, 0, sizeof m_tftp.m_sendBuf);
        // The last packet carries the remainder, possibly nothing, so that the
        // file always ends with a packet shorter than a block.
        const bool lastPacket = m_tftp.m_nBlock == m_dlg.m_nBlocks + 1;
        const int nDue = lastPacket ? m_dlg.m_nRemainder : kBlockSize;
        if (lastPacket) {
            m_dlg.m_nBytesSent += ((m_tftp.m_nBlock - 1) % kBlocksPerBytesSentStep) * kBlockSize;
            ShowBytesSent();
        }
        const int nRead = nDue > 0 ? m_dlg.m_file.Read(m_tftp.m_sendBuf + 4, nDue, m_dlg.m_bSilent) : 0;
        // A short block would tell the agent the file ends here: the file shrank
        // or could not be read, and the agent must not take the rest as lost.
        if (nRead != nDue)
            return Fail(ExitCode::FileProblem);
        // All of the file has been read: if it was rewritten meanwhile, the
        // agent holds part of one version and part of another. Its last block
        // is not sent, so the agent never takes the file as complete.
        if (lastPacket && m_dlg.m_file.ChangedSinceOpen()) {
            m_dlg.AppendStatus(CSerialcommsDlg::Format("The file changed while it was sent: %s", m_strLocalPath.c_str()));
            return Fail(ExitCode::FileProblem);
        }
        if (lastPacket) {
            m_dlg.m_nBytesSent += nRead;
            ShowBytesSent();
        }
        m_nPacketLength = m_tftp.BuildData(kOpcodeData, m_tftp.m_nBlock, nRead);
        m_dlg.m_progress.stepIt();
        // At the last packet the box has already caught up with the file's length.
        if (!lastPacket && m_tftp.m_nBlock % kBlocksPerBytesSentStep == 0) {
            m_dlg.m_nBytesSent += kBlocksPerBytesSentStep * kBlockSize;
            ShowBytesSent();
        }
        ++m_tftp.m_nBlock;
        return FlashState::Send;
    }

    FlashState RequestSent() { return FlashState::Finish; }

    void Finish()
    {
        m_dlg.m_progress.setPos(0);
        m_dlg.m_file.Close();
        if (m_dlg.m_bSilent) {
            FinishUnattended();
            return;
        }
        // After a successful run this is the agent's answer to the checker
        // request, read and thrown away without an acknowledgement; after a
        // failure it takes up a late reply, if any.
        UseOwnDestination();
        // A PING pressed meanwhile re-reads the job settings, which clears the
        // failure flag: the closing lines must still tell how this run ended.
        const int bTerminated = m_dlg.m_bTerminated;
        m_tftp.ReceivePacket(kReplyTimeout);
        m_dlg.m_bTerminated = bTerminated;
        m_dlg.ShowEndMessages();
    }

    // The program ends with the run; CLOSE may already have released any of these.
    void FinishUnattended()
    {
        if (g_bCancel == 1 && !m_dlg.m_bCheckerRequested)
            m_dlg.m_nExitCode = ExitCode::NetworkProblem;  // whatever the cancel cut short
        if (!m_dlg.m_bTerminated && m_dlg.m_bCheckerRequested && !AwaitCheckerAnswer())
            std::fprintf(stderr, "avrellash: the agent did not answer the checker request (%s)\n", kCheckerFile);
        m_dlg.ShowEndMessages();
        m_tftp.m_socket.reset();
        m_dlg.m_ping.m_pReply.reset();
        m_dlg.m_ping.m_hIcmpDll.reset();
        m_dlg.StopWinsock();
        m_dlg.EndProgram();
    }

    // The agent may reset without answering, so no answer changes nothing but
    // a line for the script's log. Its server answers from a port of its own,
    // with the file's first DATA block or an ERROR.
    bool AwaitCheckerAnswer()
    {
        const std::time_t deadline = platform::calendarSeconds() + kReplyTimeout;
        while (g_bCancel != 1 && platform::calendarSeconds() < deadline) {
            UseOwnDestination();
            m_nResult = m_tftp.ReceivePacket(0);
            if (m_nResult >= 2 && (OpcodeOf(m_tftp.m_recvBuf) == kOpcodeData || OpcodeOf(m_tftp.m_recvBuf) == kOpcodeError))
                return true;
            PumpMessages();
            if (m_nResult <= 0)
                SleepUntilDatagram();
        }
        return g_bCancel == 1;
    }

    FlashState Fail(int nExitCode)
    {
        m_dlg.m_bTerminated = 1;
        m_dlg.m_nExitCode = nExitCode;
        return FlashState::Finish;
    }

    FlashState Cancelled()
    {
        m_dlg.m_bTerminated = 1;
        return FlashState::Finish;
    }

    static bool CancelSeen()
    {
        PumpMessages();
        return g_bCancel == 1;
    }

    void ShowBox(const std::string& text, const std::string& reason = {})
    {
        platform::errorBox(&m_dlg, text, m_dlg.m_bSilent, reason);
    }

    void ShowBytesSent()
    {
        std::snprintf(m_dlg.m_szBytesSent, sizeof m_dlg.m_szBytesSent, "%d", m_dlg.m_nBytesSent);
        m_dlg.m_editBytesSent.setText(m_dlg.m_szBytesSent);
    }

    CSerialcommsDlg& m_dlg;
    CTftp& m_tftp;
    int m_nPacketLength = 0;
    int m_nResult = 0;
    int m_nFailedWaits = 0;
    std::string m_strLocalPath;
    std::time_t m_tAgentWaitStart = 0;
    // Where this run's packets go; see Run.
    platform::SocketAddress m_destination;
    bool m_bTransferPortKnown = false;
};

}  // namespace

void CSerialcommsDlg::TftpFlash()
{
    TftpRun run(*this);
    run.Run();
}
