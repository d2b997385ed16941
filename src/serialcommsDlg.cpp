#include "serialcommsDlg.h"

#include <cstdio>
#include <string_view>

#include "platform/messagebox.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "platform/qt/serialdevicesdialog.h"
#include "platform/qt/signals.h"
#include "platform/serialdevices.h"
#include "serialcomms.h"

const char* const g_szBlankLine = "  ";

namespace {

// nullptr stands for the blank line.
constexpr const char* kSerialInstructions[] = {
    "                       SERIAL FLASH INSTRUCTIONS",
    nullptr,
    "-Set DIL switches on the card to Service Upgrade Mode (1 Up, 2 Down).",
    nullptr,
    "-Configure the 'Serial Port Settings' by selecting an available COM Port.",
    nullptr,
    "-Configure the 'File Settings' by selecting the file's name and type.",
    nullptr,
    "-Click on the FLASH button.",
    nullptr,
    "-Reboot the card to begin the file transfer.",
    nullptr,
    "              DO NOT INTERRUPT THE FLASH PROCESS",
    "              UNTIL IT IS COMPLETED, OTHERWISE,",
    "              THE AGENT MAY BECOME UNSTABLE.",
    nullptr,
    "-For TFTP Flash, select the TFTP box under 'Transfer Mode'.",
    nullptr,
};

constexpr const char* kTftpInstructions[] = {
    "                        TFTP FLASH INSTRUCTIONS",
    nullptr,
    "-Configure the 'TFTP Settings' by entering the agent's IP address.",
    nullptr,
    "-Configure the 'File Settings' by selecting the file's name and type.",
    nullptr,
    "-Click on the PING button to verify the TFTP connection to the agent.",
    nullptr,
    "-Click on the FLASH button to begin the flash process.",
    nullptr,
    "              DO NOT INTERRUPT THE FLASH PROCESS",
    "              UNTIL IT IS COMPLETED, OTHERWISE,",
    "              THE AGENT MAY BECOME UNSTABLE.",
    nullptr,
    "-For Serial Flash, select the Serial box under 'Transfer Mode'.",
    nullptr,
};

}  // namespace

CSerialcommsDlg::CSerialcommsDlg(platform::Dialog* pParent, std::vector<std::string> args)
    : platform::Dialog(kMainDialogTemplate, pParent), m_args(std::move(args))
{
    addMenuEntry("Serial devices...", [this] { OnSerialDevices(); });
}

CSerialcommsDlg::~CSerialcommsDlg() { StopWinsock(); }

std::string CSerialcommsDlg::Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pszFormat, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, pszFormat, again);
    va_end(again);
    return text;
}

// A signal's status outlasts whatever the unwinding job sets afterwards: the
// caller asked for the end, whatever the job had reached.
void CSerialcommsDlg::EndProgram() { endProgram(m_nSignal != 0 ? ExitCode::SignalBase + m_nSignal : m_nExitCode); }

// --- Start-up -------------------------------------------------------------

void CSerialcommsDlg::DoDataExchange(bool bSaving)
{
    platform::Dialog::DoDataExchange(bSaving);
    // Saving leaves the members alone: the jobs read the controls themselves
    // before they use them, and the check-box handlers and SaveSettings rely
    // on the members still holding the operator's choices.
    if (bSaving)
        return;
    LoadSettings();
    m_btnFlash.bind(item(Ctl::Flash));
    m_btnPing.bind(item(Ctl::Ping));
    m_btnReset.bind(item(Ctl::ResetUnit));
    m_editFileName.bind(item(Ctl::FileName));
    m_editBytesSent.bind(item(Ctl::BytesSent));
    m_editFileLength.bind(item(Ctl::FileLength));
    m_editCrc.bind(item(Ctl::Crc));
    m_editLocalAddress.bind(item(Ctl::LocalAddress));
    m_editHostName.bind(item(Ctl::HostName));
    m_chkTftp.bind(item(Ctl::Tftp));
    m_chkSerial.bind(item(Ctl::Serial));
    m_ipAgent.bind(item(Ctl::AgentAddress));
    m_progress.bind(item(Ctl::Progress));
    m_editStatus.bind(item(Ctl::Status));
    m_cbFileType.bind(item(Ctl::FileType));
    m_cbComPort.bind(item(Ctl::ComPort));
}

bool CSerialcommsDlg::OnInitDialog()
{
    platform::Dialog::OnInitDialog();
    setIcon(m_hIcon);
    m_bSilent = 0;
    m_nExitCode = ExitCode::Completed;
    if (m_args.size() > 1 && !ApplyCommandLine())
        return true;

    m_editStatus.limitText(0x7FFFFFFF);
    m_btnReset.enable(false);
    FillComPortList();
    m_cbFileType.insertString(FileType::Image, "Image.bin");
    m_cbFileType.insertString(FileType::Config, "Config.bin");
    m_cbFileType.selectString(m_nFileType == FileType::Config ? "Config.bin" : "Image.bin");
    m_editFileName.setText(m_strPath);
    m_ipAgent.setAddress(m_tftp.m_agentOctets);
    m_tftp.m_addrAgent = platform::SocketAddress{};
    m_tftp.m_nMode = CTftp::kModeOctet;

    StartWinsock();
    m_bAddressValid = false;
    m_bSocketCreated = false;
    ShowLocalHost();

    if (m_nTransferMode == TransferMode::Tftp)
        SetControlsForTftp();
    else
        SetControlsForSerial();

    m_nFileType = GetFileTypeSel();
    if (m_nFileType == FileType::Config)
        DisableSerialOnlyControls();

    g_bCancel = 0;
    m_bBusy = 0;
    m_bPortOpen = 0;

    if (m_bSilent == 1) {
        if (m_szArgMode == "silent")
            minimise();
        postMessage(WM_APP_AUTOFLASH);
    }
    return true;
}

void CSerialcommsDlg::FillComPortList()
{
    for (int port = 1; port <= kComPorts; ++port)
        m_cbComPort.insertString(port - 1, Format("COM %d", port));
    const int port = m_serial.m_nComPort;
    m_cbComPort.setCurrentSelection(port >= 2 && port <= kComPorts ? port - 1 : 0);
    ShowComPortDevice();
}

void CSerialcommsDlg::ShowComPortDevice()
{
    // The list keeps the operator's familiar names; the tooltip tells which
    // device the selected one opens and whether it is there now.
    const int selection = m_cbComPort.currentSelection();
    const int port = selection >= 0 ? selection + 1 : 1;
    const std::string device = CSerialPort::DevicePath(port);
    m_cbComPort.setToolTip(Format("COM %d opens %s: %s", port, device.c_str(),
                                  platform::statusText(platform::serialDeviceStatus(device)).c_str()));
}

void CSerialcommsDlg::OnSerialDevices()
{
    std::vector<std::string> devices;
    for (int port = 1; port <= kComPorts; ++port)
        devices.push_back(CSerialPort::DevicePath(port));
    const int selection = m_cbComPort.currentSelection();
    const auto choice = platform::chooseSerialDevice(*this, selection >= 0 ? selection + 1 : 1, devices);
    if (!choice)
        return;
    // Through the profile's own save, so the rest of the file stays as it was
    // and a failed save leaves the previous file whole.
    if (!platform::WriteProfileString("Ports", Format("COM%d", choice->comPort), choice->device)) {
        platform::errorBox(this, "Unable to save the serial device in the settings file.");
        return;
    }
    ShowComPortDevice();
}

void CSerialcommsDlg::ShowLocalHost()
{
    char szHostName[256] = {};
    if (const char* name = LocalHostName(szHostName, 255))
        m_editHostName.setText(name);
    char szAddress[256] = {};
    if (const char* text = FormatAddress(LocalAddress(), szAddress, 255))
        m_editLocalAddress.setText(text);
}

void CSerialcommsDlg::SetControlsForTftp()
{
    m_chkSerial.setCheck(0);
    m_nTransferMode = TransferMode::Tftp;
    m_chkTftp.setCheck(1);
    m_ipAgent.enable(true);
    m_cbComPort.enable(false);
    m_editHostName.enable(true);
    m_editLocalAddress.enable(true);
    m_btnReset.enable(false);
    m_btnPing.enable(true);
    ShowTftpInstructions();
}

void CSerialcommsDlg::SetControlsForSerial()
{
    m_chkSerial.setCheck(1);
    m_nTransferMode = TransferMode::Serial;
    m_chkTftp.setCheck(0);
    m_ipAgent.enable(false);
    m_cbComPort.enable(true);
    m_editHostName.enable(false);
    m_editLocalAddress.enable(false);
    m_btnPing.enable(false);
    ShowSerialInstructions();
}

void CSerialcommsDlg::DisableSerialOnlyControls()
{
    // A configuration file cannot go over the serial line.
    m_cbComPort.enable(false);
    m_btnReset.enable(false);
    m_chkSerial.enable(false);
}

// --- Jobs and the end of the program ---------------------------------------

int CSerialcommsDlg::OnAutoFlash()
{
    m_bEchoStatus = m_bSilent == 1;
    OnFlash();
    return 1;
}

void CSerialcommsDlg::OnFlash()
{
    if (m_bBusy)
        return;
    m_bBusy = 1;
    if (m_chkSerial.check())
        m_nTransferMode = TransferMode::Serial;
    if (m_chkTftp.check())
        m_nTransferMode = TransferMode::Tftp;
    if (m_nTransferMode == TransferMode::Serial) {
        SerialFlash();
    } else if (m_nTransferMode == TransferMode::Tftp) {
        m_nStage = 0;
        if (OpenSocket())
            TftpFlash();
    }
    m_bBusy = 0;
}

void CSerialcommsDlg::OnCancel()
{
    m_file.Close();
    m_tftp.m_socket.reset();
    m_ping.m_pReply.reset();
    m_ping.m_hIcmpDll.reset();
    m_bTerminated = 1;
    // A script must not count a card that never got its checker request as upgraded.
    if (m_bSilent && !m_bCheckerRequested)
        m_nExitCode = ExitCode::NetworkProblem;
    // A running FLASH job writes its own closing lines when it sees the cancel
    // flag, right after this returns to it; writing them here as well printed
    // them two or three times.
    if (!m_bBusy) {
        FinishSerialJob();
        ShowEndMessages();
    }
    g_bCancel = 1;
    SaveSettings();
    EndProgram();
    endDialog();
}

void CSerialcommsDlg::OnTerminationSignal(int nSignal)
{
    // After CLOSE, or once a run has ended by itself, the program is already
    // on its way out and keeps the status it has.
    if (programEnded())
        return;
    m_nSignal = nSignal;
    AppendStatus(Format("Stopped by %s.", platform::TerminationSignals::name(nSignal).c_str()));
    OnCancel();
}

// --- Status log --------------------------------------------------------------

void CSerialcommsDlg::AppendStatus(const std::string& text)
{
    // Every line goes to the end of the log, wherever the operator has clicked
    // or selected: the log is the record of the job and must stay in order.
    const int end = m_editStatus.length();
    m_editStatus.setSelection(end, end);
    m_editStatus.scrollCaretIntoView();
    m_editStatus.replaceSelection(text + "\r\n");
    if (m_bEchoStatus) {
        // The script's reader may go away before the run ends (`| head -1`).
        // The card still needs the rest of the run, so a failed write only
        // ends the echo: nothing more is written to that output.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            m_bEchoStatus = false;
    }
}

void CSerialcommsDlg::ShowSerialInstructions()
{
    m_editStatus.setText("");
    for (const char* line : kSerialInstructions)
        AppendStatus(line ? line : g_szBlankLine);
}

void CSerialcommsDlg::ShowTftpInstructions()
{
    m_editStatus.setText("");
    for (const char* line : kTftpInstructions)
        AppendStatus(line ? line : g_szBlankLine);
}

void CSerialcommsDlg::ShowEndMessages()
{
    AppendStatus("Connection closed");
    ShowOutcome(m_nFileType);
}

void CSerialcommsDlg::ShowOutcome(int nFileType)
{
    AppendStatus(g_szBlankLine);
    AppendStatus(g_szBlankLine);
    if (m_bTerminated) {
        AppendStatus("                        PROCESS TERMINATED");
    } else if (nFileType == FileType::Image) {
        AppendStatus("Please wait while the flash process is being finalized.");
        AppendStatus("The card will reset at the completion of the flash.");
    } else {
        AppendStatus("Configuration file transfer complete.");
    }
}

void CSerialcommsDlg::ShowBytesSent()
{
    std::snprintf(m_szBytesSent, sizeof m_szBytesSent, "%d", m_nBytesSent);
    m_editBytesSent.setText(m_szBytesSent);
}

int CSerialcommsDlg::GetFileTypeSel() { return m_cbFileType.currentSelection(); }

// --- Control handlers --------------------------------------------------------

void CSerialcommsDlg::OnSerialClicked() { SwitchTransferMode(); }

void CSerialcommsDlg::OnTftpClicked() { SwitchTransferMode(); }

void CSerialcommsDlg::SwitchTransferMode()
{
    // Either box flips the mode; both boxes are then set, so they always show
    // opposite states. A stored mode that is neither changes nothing.
    if (m_nTransferMode == TransferMode::Tftp)
        SetControlsForSerial();
    else if (m_nTransferMode == TransferMode::Serial)
        SetControlsForTftp();
}

void CSerialcommsDlg::OnFileTypeChanged()
{
    m_nFileType = GetFileTypeSel();
    if (m_nTransferMode == TransferMode::Serial && m_nFileType == FileType::Config)
        DisableSerialOnlyControls();
    if (m_nFileType == FileType::Image) {
        m_chkSerial.enable(true);
        if (m_nTransferMode == TransferMode::Serial) {
            m_cbComPort.enable(true);
            m_btnReset.enable(true);
        }
    }
    if (m_nTransferMode == TransferMode::Tftp && m_nFileType == FileType::Config)
        DisableSerialOnlyControls();
}

void CSerialcommsDlg::OnAddressFieldChanged()
{
    // The address is read from the control when a job or a ping starts.
}

void CSerialcommsDlg::OnBrowse()
{
    const auto chosen = platform::chooseFileToOpen(
        this, {"Binary Files (*.bin)", "Config Files (*.cfg)", "All Files (*.*)"}, "bin");
    if (!chosen)
        return;
    m_strBrowsePath = *chosen;
    m_editFileName.setText(m_strBrowsePath);
    DoDataExchange(true);
}

// --- Message map -------------------------------------------------------------

void CSerialcommsDlg::onCommand(int id)
{
    switch (id) {
    case Ctl::Flash: OnFlash(); break;
    case Ctl::Serial: OnSerialClicked(); break;
    case Ctl::Tftp: OnTftpClicked(); break;
    case Ctl::Ping: OnPing(); break;
    case Ctl::Browse: OnBrowse(); break;
    case Ctl::ResetUnit: OnResetUnit(); break;
    default: break;
    }
}

void CSerialcommsDlg::onSelectionChanged(int id)
{
    if (id == Ctl::FileType)
        OnFileTypeChanged();
    else if (id == Ctl::ComPort)
        ShowComPortDevice();
}

void CSerialcommsDlg::onFieldChanged(int id)
{
    if (id == Ctl::AgentAddress)
        OnAddressFieldChanged();
}

void CSerialcommsDlg::onMessage(int message)
{
    if (message == WM_APP_AUTOFLASH)
        OnAutoFlash();
}

void CSerialcommsDlg::onAbout() { CAboutDlg(this).doModal(); }
