#pragma once
// The main dialog: owns the port, the file, the TFTP client and the ping, and
// runs every job on the one user-interface thread.
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <string>
#include <vector>

#include "commandline.h"
#include "filehandler.h"
#include "ping.h"
#include "platform/qt/controls.h"
#include "platform/qt/dialog.h"
#include "SerialPort.h"
#include "tftpclass.h"

// Control ids of dialog template 102.
namespace Ctl {
inline constexpr int ComPort = 1000;
inline constexpr int Status = 1002;
inline constexpr int FileType = 1005;
inline constexpr int Flash = 1006;
inline constexpr int Progress = 1011;
inline constexpr int Crc = 1015;
inline constexpr int FileName = 1024;
inline constexpr int AgentAddress = 1029;
inline constexpr int Serial = 1031;
inline constexpr int Tftp = 1032;
inline constexpr int HostName = 1033;
inline constexpr int LocalAddress = 1034;
inline constexpr int Ping = 1035;
inline constexpr int FileLength = 1036;
inline constexpr int BytesSent = 1037;
inline constexpr int Browse = 1041;
inline constexpr int ResetUnit = 1042;
inline constexpr int Close = 2;
}  // namespace Ctl

inline constexpr int kMainDialogTemplate = 102;
inline constexpr int kAboutDialogTemplate = 100;
inline constexpr int WM_APP_AUTOFLASH = 0x0400 + 500;

// The empty line of the status log: two spaces.
extern const char* const g_szBlankLine;

class CSerialcommsDlg : public platform::Dialog {
public:
    // args: the process arguments as started, program name first.
    explicit CSerialcommsDlg(platform::Dialog* pParent = nullptr, std::vector<std::string> args = {});
    ~CSerialcommsDlg() override;

    // Start-up and lifecycle
    void DoDataExchange(bool bSaving) override;
    bool OnInitDialog() override;
    void OnCancel() override;
    // A signal asking the program to end (from the event loop, never from the
    // signal handler): ends it the way CLOSE does, with its own status.
    void OnTerminationSignal(int nSignal);
    void OnFlash();
    int OnAutoFlash();
    bool ApplyCommandLine();  // false on a usage error: the program is ending

    // Status log and instructions
    void AppendStatus(const std::string& text);
    void ShowSerialInstructions();
    void ShowTftpInstructions();
    // The closing lines of a network job: "Connection closed" and the outcome.
    void ShowEndMessages();
    // The two blank lines and how the job ended: PROCESS TERMINATED, or what
    // the card does next with a file of this type.
    void ShowOutcome(int nFileType);
    // m_nBytesSent into the Bytes Sent box.
    void ShowBytesSent();
    int GetFileTypeSel();

    // Control handlers
    void OnSerialClicked();
    void OnTftpClicked();
    void OnFileTypeChanged();
    void OnBrowse();
    void OnAddressFieldChanged();
    void OnPing();
    void OnResetUnit();
    void OnSerialDevices();  // "Serial devices...": point a COM port at a device

    // Settings
    void LoadSettings();
    void SaveSettings();

    // Image files
    void ReadCrcTrailer();
    // How OpenFileToSend found the file.
    enum class FileCheck { Ready, NotOpened, Empty, TooShort };
    // The start of every job that sends a file: opens it into m_file, shows
    // its length ("%d bytes") and, when it is at least nShortest bytes long,
    // its CRC trailer, and splits it into m_nBlocks blocks of nBlockSize bytes
    // and m_nRemainder. The caller tells the operator what went wrong, and
    // closes the file when it was opened.
    FileCheck OpenFileToSend(const std::string& strPath, int nBlockSize, int nShortest);

    // Serial upgrade
    int SerialFlash();
    void OpenSerialPort();
    int ReadResponse(char* pBuffer, int nTimeout);
    void FinishSerialJob();

    // Network set-up and upgrade
    bool StartWinsock();
    void StopWinsock();
    char* LocalHostName(char* pBuffer, int nSize);
    std::uint32_t LocalAddress();
    char* FormatAddress(std::uint32_t address, char* pBuffer, int nLength);
    void ReadJobSettings();
    bool OpenSocket();
    void TftpFlash();
    // After a ping: says once per program why no ping can be sent, when the
    // user lacks the right to ping, and how to grant it.
    void ExplainMissingPingRight();

    // How a round of pings ended.
    enum class PingRound { Answered, AttemptsMade, GaveUp, Cancelled };
    struct PingRules {
        std::chrono::milliseconds pauseBeforeEach;
        int nAttempts;                // 0: until the agent answers
        std::time_t tGiveUpSeconds;   // since the round began; 0: no limit
        std::time_t tStalledSeconds;  // one attempt at most; 0: no limit
    };
    // The TFTP run's wait for its agent: every 200 ms, until it answers, 20 s at most.
    static constexpr PingRules kPingUntilAnswered{std::chrono::milliseconds(200), 0, 20, 0};
    // PING: three attempts half a second apart. A ping waits 5 seconds for its
    // answer; an attempt twice that long means the network stack itself is
    // stuck, and trying again would only stall the window.
    static constexpr PingRules kPingThreeTimes{std::chrono::milliseconds(500), 3, 0, 10};
    // Pings `address` by `rules`, logging each attempt.
    PingRound PingAgent(std::uint32_t address, const PingRules& rules);

    // printf-style formatting into a string of any length.
    static std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

    // Ends the program with m_nExitCode once control is back in the modal loop.
    void EndProgram();

private:
    void FillComPortList();
    void ShowComPortDevice();
    void ShowLocalHost();
    void SetControlsForTftp();
    void SetControlsForSerial();
    void DisableSerialOnlyControls();
    void SwitchTransferMode();

protected:
    void onCommand(int id) override;
    void onSelectionChanged(int id) override;
    void onFieldChanged(int id) override;
    void onMessage(int message) override;
    void onAbout() override;
    bool offersAbout() const override { return true; }

public:
    // Each member: what it holds, and who writes it.
    std::vector<std::string> m_args;  // the process arguments, program name first; the constructor

    CSerialPort m_serial;  // the COM port; opened by the serial job and RESET UNIT, closed by FinishSerialJob
    CFileHandler m_file;   // the file being sent; opened by a job (OpenFileToSend), closed by it or by CLOSE
    CTftp m_tftp;          // the TFTP client; its agent set when an address is accepted, its socket by OpenSocket
    CPing m_ping;          // the ping; its host set with the agent, its echo service released by CLOSE
    std::string m_strPath;        // the file's path as a job, the profile or the command line last set it
    std::string m_strBrowsePath;  // the last file chosen with Browse...
    // The profile was there but could not be read: it is neither used nor overwritten.
    bool m_bProfileUnreadable = false;
    int m_nExitCode = ExitCode::Completed;  // the status the program ends with; set where a run's outcome is decided
    // The controls, bound by DoDataExchange to the ids in Ctl.
    platform::Button m_btnFlash;             // FLASH
    platform::Button m_btnPing;              // PING, enabled in TFTP mode
    platform::Button m_btnReset;             // RESET UNIT, serial mode only; a job disables it at its start
    platform::Edit m_editFileName;           // File Name: the path a job reads at its start
    platform::Edit m_editBytesSent;          // Bytes Sent (ShowBytesSent)
    platform::Edit m_editFileLength;         // File Length: "N bytes"
    platform::Edit m_editCrc;                // CRC32: the file's last four bytes
    platform::Edit m_editLocalAddress;       // this host's address, shown at the start
    platform::Edit m_editHostName;           // this host's name, shown at the start
    platform::Button m_chkTftp;              // the TFTP mode box
    platform::Button m_chkSerial;            // the Serial mode box
    platform::AddressControl m_ipAgent;      // the agent's address, read when a job or a ping starts
    platform::Progress m_progress;           // one step per block sent
    platform::Edit m_editStatus;             // the instructions, then the status log (AppendStatus)
    platform::ComboBox m_cbFileType;         // File Type: indexes are FileType values
    platform::ComboBox m_cbComPort;          // COM Port: index + 1 is the port number
    platform::Icon m_hIcon;                  // the window's icon
    // Arguments of an unattended run, kept whole: a cut name would name another file.
    std::string m_szArgFileName;  // the file to send
    std::string m_szArgFileType;  // chooses image or config when it contains either word
    std::string m_szArgAddress;   // the agent, four numbers joined by dots
    std::string m_szArgMode;      // "silent" starts the window minimised
    int m_bSilent = 0;            // 1 in an unattended run (ApplyCommandLine): no boxes, errors to the script
    std::string m_szLocalName;    // the file name without its folder, for the log; set by each job
    int m_bBusy = 0;              // 1 while a FLASH job runs, so a second FLASH returns at once
    int m_nTransferMode = TransferMode::Serial;  // set by the profile, the command line, the mode boxes and FLASH
    int m_nFileType = FileType::Image;           // set by the profile, the command line, the File Type list and each job
    int m_bTerminated = 0;        // 1 once the current job failed or was cancelled; cleared by ReadJobSettings
    char m_szBuffer[3072] = {};   // the serial job's buffer: the card's last text, or the block being sent
    int m_nStage = 0;             // the TFTP run's stage (the file, then the checker); OnFlash and the run
    char m_szCrc[12] = {};        // the CRC32 box's text; ReadCrcTrailer
    int m_nFileLength = 0;        // the length of the file being sent; OpenFileToSend
    char m_szFileLength[20] = {};  // the File Length box's text; OpenFileToSend
    int m_nBlocks = 0;            // whole blocks in the file (1024 bytes on the line, 512 over TFTP); OpenFileToSend
    int m_nRemainder = 0;         // bytes after the last whole block; OpenFileToSend
    int m_nBytesSent = 0;         // what Bytes Sent shows; advanced by the job as blocks go out
    char m_szBytesSent[20] = {};  // the Bytes Sent box's text; ShowBytesSent
    bool m_bSocketCreated = false;  // the UDP socket was made; once per program, by OpenSocket
    bool m_bAddressValid = false;   // the agent's address was accepted; ReadJobSettings and OnPing
    int m_bPortOpen = 0;          // 1 while the COM port stays open between a good image and RESET UNIT
    std::string m_szMessage;      // the last line composed for the log or a box
    // An unattended run also writes every status line to standard output.
    bool m_bEchoStatus = false;
    // The signal that ended the program, or 0.
    int m_nSignal = 0;
    // The missing right to ping has been explained (ExplainMissingPingRight).
    bool m_bPingRightExplained = false;
    // The TFTP run now under way, or the last one, sent its checker request:
    // an unattended run cancelled before that has not upgraded the card.
    bool m_bCheckerRequested = false;
};
