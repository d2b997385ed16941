// The dialog's network set-up: the socket layer, the local host, the job
// settings with the agent's address, the one UDP socket, and the PING button.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "errorbox.h"
#include "platform/clock.h"
#include "platform/messagebox.h"
#include "platform/pump.h"
#include "platform/sockets.h"
#include "serialcommsDlg.h"

namespace {

constexpr std::uint16_t kSocketVersion = 0x0101;  // 1.1: major in the low byte, minor in the high byte

// Reads the agent's address from the IP address control, rejects 0.0.0.0,
// resolves it and makes it the destination of the TFTP client (port 69) and
// the ping's target. Leaves m_bAddressValid telling whether it was accepted.
void AcceptAgentAddress(CSerialcommsDlg& dlg)
{
    CTftp& tftp = dlg.m_tftp;
    dlg.m_bAddressValid = true;
    dlg.m_ipAgent.address(tftp.m_agentOctets);
    std::snprintf(tftp.m_szAgentAddress, sizeof tftp.m_szAgentAddress, "%d.%d.%d.%d", tftp.m_agentOctets[0],
                  tftp.m_agentOctets[1], tftp.m_agentOctets[2], tftp.m_agentOctets[3]);
    if (std::strcmp(tftp.m_szAgentAddress, "0.0.0.0") == 0) {
        ShowErrorBox(&dlg, "Not a valid IP address", dlg.m_bSilent);
        dlg.m_bAddressValid = false;
        return;
    }

    // Each owner keeps its own copy: a later look-up changes neither.
    tftp.m_pAgentHost = platform::getHostByName(tftp.m_szAgentAddress);
    dlg.m_ping.m_pHost = tftp.m_pAgentHost;
    if (!tftp.m_pAgentHost || tftp.m_pAgentHost->addresses.empty()) {
        ShowErrorBox(&dlg, "gethostbyname: failed", dlg.m_bSilent);
        dlg.m_bAddressValid = false;
        return;
    }

    tftp.m_addrAgent = platform::SocketAddress{};
    tftp.m_addrAgent.family = platform::kAddressFamilyIpv4;
    tftp.m_addrAgent.port = platform::hostToNetwork16(CTftp::kServerPort);
    tftp.m_addrAgent.address = tftp.m_pAgentHost->addresses.front();
}

}  // namespace

bool CSerialcommsDlg::StartWinsock()
{
    std::uint16_t granted = 0;
    if (platform::startSockets(kSocketVersion, granted) != 0)
        return false;
    if (granted != kSocketVersion) {
        platform::stopSockets();
        return false;
    }
    return true;
}

void CSerialcommsDlg::StopWinsock()
{
    platform::stopSockets();
    m_bAddressValid = false;
}

char* CSerialcommsDlg::LocalHostName(char* pBuffer, int nSize)
{
    if (!platform::localHostName(pBuffer, nSize)) {
        ShowErrorBox(this, "gethostname failed", m_bSilent);
        return nullptr;
    }
    return pBuffer;
}

// The address peers reach this host at is that of a real interface: a host
// name often resolves only to a loopback address. The name is asked only on a
// host with no such interface.
std::uint32_t CSerialcommsDlg::LocalAddress()
{
    if (const std::uint32_t address = platform::firstInterfaceAddress())
        return address;
    char szName[256] = {};
    if (!LocalHostName(szName, 255))
        return 0;  // no name to look up; its box has been shown
    const std::optional<platform::HostEntry> pHost = platform::getHostByName(szName);
    if (!pHost || pHost->addresses.empty()) {
        ShowErrorBox(this, "gethostbyname failed", m_bSilent);
        return 0;
    }
    return pHost->addresses.front();
}

char* CSerialcommsDlg::FormatAddress(std::uint32_t address, char* pBuffer, int nLength)
{
    if (nLength < 16)
        return nullptr;
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);  // network order: the most significant byte first
    std::memset(pBuffer, 0, static_cast<std::size_t>(nLength));
    std::snprintf(pBuffer, static_cast<std::size_t>(nLength), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return pBuffer;
}

void CSerialcommsDlg::ReadJobSettings()
{
    m_bTerminated = 0;

    // Nothing selected counts as the first entry: COM 1, an image.
    const int port = m_cbComPort.currentSelection();
    m_serial.m_nComPort = port >= 0 && port < kComPorts ? port + 1 : 1;

    m_nFileType = m_cbFileType.currentSelection() == FileType::Config ? FileType::Config : FileType::Image;

    if (m_chkSerial.check())
        m_nTransferMode = TransferMode::Serial;
    if (m_chkTftp.check())
        m_nTransferMode = TransferMode::Tftp;

    if (m_nTransferMode != TransferMode::Tftp)
        return;

    AcceptAgentAddress(*this);
}

// A job that cannot reach its agent ends the program, interactive or not: the
// scripts that start it unattended read the status, and so does the operator.
bool CSerialcommsDlg::OpenSocket()
{
    ReadJobSettings();
    if (!m_bAddressValid) {
        m_nExitCode = ExitCode::NetworkProblem;
        EndProgram();
        m_bTerminated = 1;
        return false;
    }

    // Made once: the local port it gets at the first send serves every later run.
    if (!m_bSocketCreated) {
        m_bSocketCreated = true;
        m_tftp.m_socket = platform::openUdpSocket();
        if (!m_tftp.m_socket) {
            ShowErrorBox(this, "failed to create socket", m_bSilent);
            m_nExitCode = ExitCode::NetworkProblem;
            EndProgram();
            m_bTerminated = 1;
            return false;
        }
    }
    return true;
}

void CSerialcommsDlg::OnPing()
{
    ReadJobSettings();

    // The settings read the address in TFTP mode only; whenever they did not
    // accept one, it is read and checked here by the same rules.
    if (!m_bAddressValid)
        AcceptAgentAddress(*this);
    if (!m_bAddressValid)
        return;

    if (PingAgent(m_ping.m_pHost->addresses.front(), kPingThreeTimes) == PingRound::GaveUp) {
        m_bTerminated = 1;
        ShowEndMessages();
    }
}

// The one ping loop, for PING and for the TFTP run's wait for its agent. Each
// attempt pauses, pings once and logs the result; the time limits are tested
// before the answer is looked at, so an answer that crossed them does not count.
CSerialcommsDlg::PingRound CSerialcommsDlg::PingAgent(std::uint32_t address, const PingRules& rules)
{
    const std::time_t tRoundStart = platform::calendarSeconds();
    for (int attempt = 0; rules.nAttempts == 0 || attempt < rules.nAttempts; ++attempt) {
        const std::time_t tAttemptStart = platform::calendarSeconds();
        platform::pause(rules.pauseBeforeEach);
        m_ping.PingAddress(address);
        const std::time_t tNow = platform::calendarSeconds();
        if ((rules.tGiveUpSeconds > 0 && tNow - tRoundStart >= rules.tGiveUpSeconds) ||
            (rules.tStalledSeconds > 0 && tNow - tAttemptStart >= rules.tStalledSeconds)) {
            std::snprintf(m_ping.m_szResult, sizeof m_ping.m_szResult, "Unable to contact server.");
            AppendStatus(m_ping.m_szResult);
            return PingRound::GaveUp;
        }
        AppendStatus(m_ping.m_szResult);
        ExplainMissingPingRight();
        // Taken before the pump: a PING handled in it pings another time, maybe another host.
        const bool bAnswered = m_ping.m_nReplies != 0;
        PumpMessages();
        if (g_bCancel)
            return PingRound::Cancelled;
        if (rules.nAttempts == 0 && bAnswered)
            return PingRound::Answered;
    }
    return PingRound::AttemptsMade;
}

void CSerialcommsDlg::ExplainMissingPingRight()
{
    if (!m_ping.m_bNotPermitted || m_bPingRightExplained)
        return;
    m_bPingRightExplained = true;
    const std::string program = m_args.empty() || m_args.front().empty() ? "avrellash" : m_args.front();
    const std::string line = Format(
        "Pinging is not permitted for this user: allow its group in the net.ipv4.ping_group_range setting "
        "(sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"), or give the program the right to ping "
        "(sudo setcap cap_net_raw+ep %s).",
        program.c_str());
    AppendStatus(line);
    if (m_bSilent)
        platform::tellScript(line);
}
