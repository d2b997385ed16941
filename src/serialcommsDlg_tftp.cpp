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
#include "errorbox.h"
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

// The states of one run, in two stages (the file, then the checker):
//
//   state          what it does                                   next states
//   Start          prepares a stage: server port, Bytes Sent 0     WaitForAgent
//   WaitForAgent   pings until the agent answers                   BuildRequest, Finish
//   BuildRequest   builds the stage's request; for the file stage  Send, Finish
//                  opens and measures the file
//   Send           sends the packet in the send buffer             AwaitReply, RequestSent, Finish
//   AwaitReply     waits for the ACK of the request or DATA sent   BuildData, Send, Finish
//   BuildData      builds the next DATA packet, or ends the stage  Send, Start, Finish
//   RequestSent    the checker request has gone out                Finish
//   Finish         cleans up and ends the run                      (none)
//
// A lost acknowledgement sends the same packet again from AwaitReply; a
// datagram that is not the acknowledgement of the packet just sent changes
// nothing, since answering it would make every later block go twice.
enum class FlashState { Start, WaitForAgent, BuildRequest, Send, AwaitReply, BuildData, RequestSent, Finish };

constexpr int kSendTimeoutSeconds = 5;
constexpr int kReplyTimeoutSeconds = 5;
// The last block ends the file, and the agent may take its time before it answers it.
constexpr int kLastReplyTimeoutSeconds = 20;
constexpr int kFailedWaitsTolerated = 3;
constexpr int kBlocksPerBytesSentStep = 16;
constexpr const char* kCheckerFile = "tftpchk.hex";
constexpr const char* kImageRemoteName = "image.bin";
constexpr const char* kConfigRemoteName = "config.bin";

// One upgrade. Everything a handler running nested inside one of its waits
// could overwrite (PING re-reads the job settings, resolves the address
// control's agent and clears the failure flag) is taken into the run at its
// start and kept here: where its packets and pings go, its file type and how
// it ends. The dialog's copies are written back only for the closing lines.
class TftpRun {
public:
    explicit TftpRun(CSerialcommsDlg& dlg)
        : m_dlg(dlg), m_tftp(dlg.m_tftp), m_nFileType(dlg.m_nFileType)
    {
        m_agent.address = dlg.m_tftp.m_addrAgent;
    }

    void Run()
    {
        m_tftp.m_nBlock = 0;
        m_dlg.m_bCheckerRequested = false;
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

    // --- Where the run stands in the file (m_nBlock is one past the block in flight)

    // The packet about to be built is the last one: the remainder, possibly empty.
    bool BuildingLastPacket() const { return m_tftp.m_nBlock == m_dlg.m_nBlocks + 1; }
    // The last packet has been sent and its acknowledgement is awaited.
    bool LastPacketInFlight() const { return m_tftp.m_nBlock == m_dlg.m_nBlocks + 2; }
    // The last packet has been acknowledged: the file stage is over.
    bool FileAcknowledged() const { return m_tftp.m_nBlock > m_dlg.m_nBlocks + 1; }
    // The block whose acknowledgement the wait looks for; the request counts as block 0.
    int BlockInFlight() const { return m_tftp.m_nBlock - 1; }

    // --- States

    // Every request goes to the server port.
    FlashState Start()
    {
        m_agent.StartTransfer();
        m_dlg.m_nBytesSent = 0;
        return FlashState::WaitForAgent;
    }

    FlashState WaitForAgent()
    {
        switch (m_dlg.PingAgent(m_agent.address.address, CSerialcommsDlg::kPingUntilAnswered)) {
        case CSerialcommsDlg::PingRound::Answered: return FlashState::BuildRequest;
        case CSerialcommsDlg::PingRound::Cancelled: return Cancelled();
        default: return Fail(ExitCode::AgentSilent);
        }
    }

    FlashState BuildRequest()
    {
        if (m_dlg.m_nStage == TftpStage::File) {
            if (auto failed = BuildFileRequest())
                return *failed;
        } else {
            m_tftp.m_nOpcode = CTftp::kOpcodeReadRequest;
            m_nPacketLength = m_tftp.BuildRequest(CTftp::kOpcodeReadRequest, kCheckerFile);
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
        m_tftp.m_nOpcode = CTftp::kOpcodeWriteRequest;
        m_nFileType = m_dlg.m_nFileType = m_dlg.GetFileTypeSel();
        std::snprintf(m_tftp.m_szRemoteFile, sizeof m_tftp.m_szRemoteFile, "%s",
                      m_nFileType == FileType::Config ? kConfigRemoteName : kImageRemoteName);
        m_dlg.m_strPath = m_dlg.m_editFileName.text();
        m_strLocalPath = m_dlg.m_strPath;
        m_dlg.m_szLocalName = CFileHandler::NameFromPath(m_strLocalPath.c_str());
        // Letter case counts and the text may stand anywhere in the name.
        if (m_dlg.m_szLocalName.find(".bin") == std::string::npos &&
            m_dlg.m_szLocalName.find(".cfg") == std::string::npos) {
            ShowBox("Invalid file type!");
            return Fail(ExitCode::FileProblem);
        }
        m_nPacketLength = m_tftp.BuildRequest(CTftp::kOpcodeWriteRequest, m_tftp.m_szRemoteFile);

        // Any length but 0 is sent.
        switch (m_dlg.OpenFileToSend(m_strLocalPath, CTftp::kBlockSize, 1)) {
        case CSerialcommsDlg::FileCheck::NotOpened:
            m_dlg.m_szMessage = CSerialcommsDlg::Format("Failed to open file: %s", m_strLocalPath.c_str());
            ShowBox(m_dlg.m_szMessage, m_dlg.m_file.m_strOpenError);
            return Fail(ExitCode::FileProblem);
        case CSerialcommsDlg::FileCheck::Empty:
        case CSerialcommsDlg::FileCheck::TooShort:
            // The window shows the 0 bytes; a script has only standard error.
            if (m_dlg.m_bSilent)
                platform::tellScript(CSerialcommsDlg::Format("file is zero length: %s", m_strLocalPath.c_str()));
            return Fail(ExitCode::FileProblem);
        case CSerialcommsDlg::FileCheck::Ready: break;
        }
        m_dlg.m_szMessage = CSerialcommsDlg::Format("Sending file: %s as %s", m_dlg.m_szLocalName.c_str(),
                                                   m_tftp.m_szRemoteFile);
        m_dlg.AppendStatus(m_dlg.m_szMessage);
        return std::nullopt;
    }

    FlashState Send()
    {
        m_nResult = m_tftp.SendPacketTo(m_agent.address, m_nPacketLength, kSendTimeoutSeconds);
        if (m_nResult <= 0) {
            m_dlg.AppendStatus(m_tftp.m_szReport);
            return Fail(ExitCode::NetworkProblem);
        }
        if (m_tftp.m_nOpcode == CTftp::kOpcodeReadRequest)
            m_dlg.m_bCheckerRequested = true;
        if (CancelSeen())
            return Cancelled();
        return m_tftp.m_nOpcode == CTftp::kOpcodeWriteRequest ? FlashState::AwaitReply : FlashState::RequestSent;
    }

    // A lost reply sends the same packet again, but only three times in a whole
    // run: the fourth failed wait ends it, wherever the other three were.
    FlashState AwaitReply()
    {
        const int nTimeout = LastPacketInFlight() ? kLastReplyTimeoutSeconds : kReplyTimeoutSeconds;
        const CTftp::WaitOutcome outcome = m_tftp.AwaitAck(m_agent, BlockInFlight(), nTimeout);
        if (outcome == CTftp::WaitOutcome::PeerError) {
            ShowBox("Server error TFTPERROR");
            m_dlg.AppendStatus(m_tftp.m_szReport);
            return Fail(ExitCode::NetworkProblem);
        }
        FlashState next = FlashState::BuildData;
        if (outcome == CTftp::WaitOutcome::TimedOut || outcome == CTftp::WaitOutcome::Cancelled) {
            if (++m_nFailedWaits > kFailedWaitsTolerated) {
                ShowBox("File Error");
                m_dlg.AppendStatus(m_tftp.m_szReport);
                return Fail(ExitCode::NetworkProblem);
            }
            if (outcome == CTftp::WaitOutcome::TimedOut && m_tftp.TimedOutOnEmptyDatagram())
                m_dlg.AppendStatus(m_tftp.m_szReport);
            next = FlashState::Send;
        }
        if (CancelSeen())
            return Cancelled();
        if (outcome == CTftp::WaitOutcome::Acknowledged)
            m_agent.FollowTransferPort(m_tftp.m_addrPeer);
        return next;
    }

    FlashState BuildData()
    {
        if (FileAcknowledged()) {
            m_tftp.m_nBlock = 0;
            m_dlg.m_file.Close();
            return FlashState::Start;
        }
        std::memset(m_tftp.m_sendBuf, 0, sizeof m_tftp.m_sendBuf);
        // The last packet carries the remainder, possibly nothing, so that the
        // file always ends with a packet shorter than a block.
        const bool lastPacket = BuildingLastPacket();
        const int nDue = lastPacket ? m_dlg.m_nRemainder : CTftp::kBlockSize;
        if (lastPacket) {
            m_dlg.m_nBytesSent += ((m_tftp.m_nBlock - 1) % kBlocksPerBytesSentStep) * CTftp::kBlockSize;
            m_dlg.ShowBytesSent();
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
            const std::string why = CSerialcommsDlg::Format("The file changed while it was sent: %s", m_strLocalPath.c_str());
            m_dlg.AppendStatus(why);
            // No box says it, so a script would learn only the status.
            if (m_dlg.m_bSilent)
                platform::tellScript(why);
            return Fail(ExitCode::FileProblem);
        }
        if (lastPacket) {
            m_dlg.m_nBytesSent += nRead;
            m_dlg.ShowBytesSent();
        }
        m_nPacketLength = m_tftp.BuildData(CTftp::kOpcodeData, m_tftp.m_nBlock, nRead);
        m_dlg.m_progress.stepIt();
        // At the last packet the box has already caught up with the file's length.
        if (!lastPacket && m_tftp.m_nBlock % kBlocksPerBytesSentStep == 0) {
            m_dlg.m_nBytesSent += kBlocksPerBytesSentStep * CTftp::kBlockSize;
            ShowBytesSentSoon();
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
        m_tftp.ReceivePacketFrom(m_agent.address, kReplyTimeoutSeconds);
        ShowEndMessages();
    }

    // The program ends with the run; CLOSE may already have released any of these.
    void FinishUnattended()
    {
        if (g_bCancel == 1 && !m_dlg.m_bCheckerRequested)
            m_dlg.m_nExitCode = ExitCode::NetworkProblem;  // whatever the cancel cut short
        if (!m_bTerminated && m_dlg.m_bCheckerRequested && !AwaitCheckerAnswer())
            platform::tellScript(CSerialcommsDlg::Format("the agent did not answer the checker request (%s)", kCheckerFile));
        ShowEndMessages();
        m_tftp.m_socket.reset();
        m_dlg.m_ping.m_pReply.reset();
        m_dlg.m_ping.m_hIcmpDll.reset();
        m_dlg.StopWinsock();
        m_dlg.EndProgram();
    }

    // The closing lines tell how this run ended, whatever a nested handler set.
    void ShowEndMessages()
    {
        m_dlg.m_bTerminated = m_bTerminated;
        m_dlg.m_nFileType = m_nFileType;
        m_dlg.ShowEndMessages();
    }

    // The agent may reset without answering, so no answer changes nothing but
    // a line for the script's log. Its server answers from a port of its own,
    // with the checker's first DATA block or an ERROR.
    bool AwaitCheckerAnswer()
    {
        CTftp::Endpoint server = m_agent;
        server.StartTransfer();
        const CTftp::WaitOutcome outcome =
            m_tftp.AwaitReply(server, kReplyTimeoutSeconds, [](const unsigned char* pDatagram, int nLength) {
                return CTftp::OpcodeOf(pDatagram, nLength) == CTftp::kOpcodeData;
            });
        return outcome != CTftp::WaitOutcome::TimedOut;
    }

    FlashState Fail(int nExitCode)
    {
        m_bTerminated = 1;
        m_dlg.m_nExitCode = nExitCode;
        return FlashState::Finish;
    }

    FlashState Cancelled()
    {
        m_bTerminated = 1;
        return FlashState::Finish;
    }

    // Between packets the window is looked at when a pass is due, not at every
    // packet: CLOSE is still seen within a few milliseconds.
    static bool CancelSeen()
    {
        PumpMessagesWhenDue();
        return g_bCancel == 1;
    }

    void ShowBox(const std::string& text, const std::string& reason = {})
    {
        ShowErrorBox(&m_dlg, text, m_dlg.m_bSilent, reason);
    }

    // A fast upload moves the count thousands of times a second; setting the
    // box costs more than sending a block, so those steps reach the box at a
    // later look at the window, a few dozen times a second. The last packet's
    // counts go in at once (ShowBytesSent): the box must end on the file's length.
    void ShowBytesSentSoon()
    {
        std::snprintf(m_dlg.m_szBytesSent, sizeof m_dlg.m_szBytesSent, "%d", m_dlg.m_nBytesSent);
        m_dlg.m_editBytesSent.setTextSoon(m_dlg.m_szBytesSent);
    }

    CSerialcommsDlg& m_dlg;
    CTftp& m_tftp;
    int m_nPacketLength = 0;   // length of the packet in the send buffer
    int m_nResult = 0;         // result of the last send or receive
    int m_nFailedWaits = 0;    // waits for a reply that ended without it, over the whole run
    std::string m_strLocalPath;
    // The agent of this run: the one accepted when FLASH was pressed, at its
    // server port or at the transfer port its server named.
    CTftp::Endpoint m_agent;
    int m_bTerminated = 0;     // this run failed or was cancelled
    int m_nFileType;           // the type this run sends, for its closing lines
};

}  // namespace

void CSerialcommsDlg::TftpFlash()
{
    TftpRun run(*this);
    run.Run();
}
