// The serial upgrade: the card's start-up texts, "1" and a carriage return,
// the image as raw 1024-byte blocks, and the card's verdict; then RESET UNIT.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/messagebox.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"

namespace {

constexpr unsigned kBaudRate = 38400;
constexpr int kBlockSize = 1024;
constexpr int kSmallestImage = 131072;
// Bytes Sent moves in steps of 8 blocks, 8192 bytes, until the last block.
constexpr int kBlocksPerUpdate = 8;
constexpr int kBufferSize = sizeof(CSerialcommsDlg::m_szBuffer);
constexpr const char* kSuccessKeyword = "reboot";
// How long a one-byte read takes on a silent line.
constexpr std::chrono::milliseconds kSilentPoll{100};
// The card needs these pauses to get from printing its menu to reading a key,
// from the key to the carriage return, and from its answer to the image.
constexpr std::chrono::milliseconds kPauseBeforeMenuKey{1000};
constexpr std::chrono::milliseconds kPauseBeforeMenuEnter{500};
constexpr std::chrono::milliseconds kPauseBeforeImage{1000};

// One wait for a burst of text from the card: its deadline in whole seconds
// of the calendar clock, and whether the operator gets to read the text. A
// wait that runs out logs "Comms Timeout" and ends the job.
struct CardWait {
    int nTimeout;
    bool bShown;
};
// The card prints two texts while it starts that say nothing to the operator,
// then its menu, which it may take minutes to reach.
constexpr CardWait kFirstStartupText{25, false};
constexpr CardWait kSecondStartupText{25, false};
constexpr CardWait kMenu{180, true};
constexpr CardWait kMenuAnswer{180, true};
// Writing the image into flash takes the card up to six minutes.
constexpr CardWait kVerdict{360, false};

// The card's texts are a few hundred bytes. A burst this long (over four
// seconds of the line at 38400 baud) is not a text but a line that never
// falls silent, and ends the wait.
constexpr int kLongestBurst = 16384;

bool CanBeginText(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\n' || byte == '\r';
}

// What the operator is told to do about a port that failed.
std::string HintFor(const CSerialPort& port)
{
    switch (port.m_lastError.fault) {
    case platform::LineFault::Absent:
    case platform::LineFault::NotSerial:
        return CSerialcommsDlg::Format("map COM %d to your adapter in [Ports]", port.m_nComPort);
    case platform::LineFault::NoPermission:
        return "add yourself to the " + (port.m_lastError.group.empty() ? "dialout" : port.m_lastError.group) +
               " group";
    case platform::LineFault::Busy: return "used by another program";
    case platform::LineFault::HungUp: return "check the card, the cable and the adapter";
    case platform::LineFault::None:
    case platform::LineFault::Failed: break;
    }
    return {};
}

// "/dev/ttyUSB0: Permission denied - add yourself to the dialout group": the
// device, the system's reason and, where there is one, what to do about it.
std::string LineProblem(const CSerialPort& port, const std::string& detail = {})
{
    std::string line = port.m_strDevice + ": " + port.m_lastError.reason;
    const std::string hint = detail.empty() ? HintFor(port) : detail;
    if (!hint.empty())
        line += " - " + hint;
    return line;
}

// How the collection of a burst ended.
enum class BurstEnd { QuietGap, Cancelled, Deadline, TooLong, LineGone };

struct Burst {
    BurstEnd end;
    int nReceived;  // bytes read in this collection, stored or not
};

// A burst ends at the first quiet gap: a one-byte read that comes back empty
// means the card has said nothing for about 100 ms. The text stays terminated
// behind the last byte stored; bytes beyond the buffer are read and dropped,
// so the next wait begins after this burst. The window is served between
// bytes, because a line that never falls silent would otherwise freeze it;
// and the wait's deadline holds here too, with a burst no longer than
// kLongestBurst, so such a line cannot hold the job either.
Burst CollectUntilQuietGap(CSerialPort& port, char* pBuffer, int nStored, std::time_t start, int nTimeout)
{
    const int nBefore = nStored;
    int nReceived = 0;
    char byte = 0;
    while (port.Read(&byte, 1) == 1) {
        ++nReceived;
        if (nStored < kBufferSize - 1) {
            pBuffer[nStored++] = byte;
            pBuffer[nStored] = 0;
        }
        PumpMessages();
        if (g_bCancel)
            return {BurstEnd::Cancelled, nReceived};
        if (platform::calendarSeconds() - start > nTimeout)
            return {BurstEnd::Deadline, nReceived};
        if (nBefore + nReceived >= kLongestBurst)
            return {BurstEnd::TooLong, nReceived};
    }
    if (port.m_lastError.fault == platform::LineFault::HungUp)
        return {BurstEnd::LineGone, nReceived};
    return {BurstEnd::QuietGap, nReceived};
}

// The job as the card sees it, one stage per thing awaited or sent.
enum class SerialStage {
    PreparePort,
    CheckFile,
    AskForReboot,
    AwaitFirstStartupText,
    AwaitSecondStartupText,
    AwaitMenu,
    AnswerMenu,
    AwaitMenuAnswer,
    AnnounceImage,
    SendBlocks,
    SendRemainder,
    AwaitVerdict,
    ReportVerdict,
    TerminateWithFile,
    Terminate,
    Finished,
};

class SerialJob {
public:
    explicit SerialJob(CSerialcommsDlg& dlg) : d(dlg) {}

    void run()
    {
        auto stage = SerialStage::PreparePort;
        while (stage != SerialStage::Finished)
            stage = step(stage);
    }

private:
    SerialStage step(SerialStage stage)
    {
        switch (stage) {
        case SerialStage::PreparePort: return preparePort();
        case SerialStage::CheckFile: return checkFile();
        case SerialStage::AskForReboot: return askForReboot();
        case SerialStage::AwaitFirstStartupText: return awaitCard(kFirstStartupText, SerialStage::AwaitSecondStartupText);
        case SerialStage::AwaitSecondStartupText: return awaitCard(kSecondStartupText, SerialStage::AwaitMenu);
        case SerialStage::AwaitMenu: return awaitCard(kMenu, SerialStage::AnswerMenu);
        case SerialStage::AnswerMenu: return answerMenu();
        case SerialStage::AwaitMenuAnswer: return awaitCard(kMenuAnswer, SerialStage::AnnounceImage);
        case SerialStage::AnnounceImage: return announceImage();
        case SerialStage::SendBlocks: return sendNextBlock();
        case SerialStage::SendRemainder: return sendRemainder();
        case SerialStage::AwaitVerdict: return awaitCard(kVerdict, SerialStage::ReportVerdict);
        case SerialStage::ReportVerdict: return reportVerdict();
        case SerialStage::TerminateWithFile: return terminateWithFile();
        case SerialStage::Terminate: return terminate();
        case SerialStage::Finished: break;
        }
        return SerialStage::Finished;
    }

    // A port left open by a successful run is used as it is. A port that does
    // not open is not fatal here: the first wait then runs out.
    SerialStage preparePort()
    {
        d.m_serial.m_nBlocksSent = 0;
        d.m_nBytesSent = 0;
        if (!d.m_bPortOpen)
            d.OpenSerialPort();
        d.m_serial.FlushAndPurge();
        return SerialStage::CheckFile;
    }

    SerialStage checkFile()
    {
        d.m_nFileType = d.GetFileTypeSel();
        if (d.m_nFileType == FileType::Config) {
            platform::errorBox(&d, "Config upgrades not available over RS232");
            d.m_nFileType = FileType::Image;
            d.m_cbFileType.selectString("Image.bin");
            return SerialStage::Terminate;
        }
        d.m_strPath = d.m_editFileName.text();
        d.m_szLocalName = CFileHandler::NameFromPath(d.m_strPath.c_str());
        if (d.m_szLocalName.find(".bin") == std::string::npos) {
            platform::errorBox(&d, "Invalid file type!");
            return SerialStage::Terminate;
        }
        switch (d.OpenFileToSend(d.m_strPath, kBlockSize, kSmallestImage)) {
        case CSerialcommsDlg::FileCheck::NotOpened:
            platform::errorBox(&d, "Failed to open file");
            return SerialStage::Terminate;
        case CSerialcommsDlg::FileCheck::Empty:
            platform::errorBox(&d, "file is zero length");
            return SerialStage::TerminateWithFile;
        case CSerialcommsDlg::FileCheck::TooShort:
            platform::errorBox(&d, "file is too small to be an application image!");
            return SerialStage::TerminateWithFile;
        case CSerialcommsDlg::FileCheck::Ready: break;
        }
        d.m_progress.setStep(1);
        d.m_progress.setRange(0, d.m_nBlocks);
        d.m_progress.setPos(0);
        d.m_btnReset.enable(false);
        return SerialStage::AskForReboot;
    }

    // The instructions said to reboot the card after FLASH; from here on the
    // job waits for it, which can take minutes, so the log says so once.
    SerialStage askForReboot()
    {
        d.AppendStatus(CSerialcommsDlg::Format("Waiting for the card to reboot on COM %d (%s)...",
                                               d.m_serial.m_nComPort, d.m_serial.m_strDevice.c_str()));
        return SerialStage::AwaitFirstStartupText;
    }

    SerialStage awaitCard(const CardWait& wait, SerialStage next)
    {
        if (d.ReadResponse(d.m_szBuffer, wait.nTimeout) == 0)
            return SerialStage::TerminateWithFile;
        if (wait.bShown)
            d.AppendStatus(d.m_szBuffer);
        return next;
    }

    // Whatever the card adds after its menu is not an answer to us.
    SerialStage answerMenu()
    {
        d.m_serial.FlushAndPurge();
        platform::pause(kPauseBeforeMenuKey);
        if (d.m_serial.Write("1", 1) < 1)
            return lineFailed();
        platform::pause(kPauseBeforeMenuEnter);
        if (d.m_serial.Write("\r", 1) < 1)
            return lineFailed();
        return SerialStage::AwaitMenuAnswer;
    }

    SerialStage announceImage()
    {
        d.m_szMessage = CSerialcommsDlg::Format("Sending file: %s", d.m_szLocalName.c_str());
        d.AppendStatus(d.m_szMessage);
        platform::pause(kPauseBeforeImage);
        return d.m_nBlocks > 0 ? SerialStage::SendBlocks : SerialStage::SendRemainder;
    }

    // The card acknowledges nothing: each block is drained before the next so
    // the line paces the file, and what the card says meanwhile is dropped.
    // A block read short means the file changed under us; sending the rest of
    // the buffer would put the previous block's bytes into the card's flash.
    // A write that fails or falls short means the card or its adapter has
    // gone: the job ends at once, as for a block the file could not give.
    SerialStage sendNextBlock()
    {
        if (d.m_file.Read(d.m_szBuffer, kBlockSize, d.m_bSilent) < kBlockSize)
            return SerialStage::TerminateWithFile;
        const int nWritten = d.m_serial.Write(d.m_szBuffer, kBlockSize);
        if (nWritten < kBlockSize)
            return lineFailed(d.m_serial.m_nBlocksSent * kBlockSize + nWritten);
        ++d.m_serial.m_nBlocksSent;
        if (d.m_serial.m_nBlocksSent % kBlocksPerUpdate == 0) {
            d.m_nBytesSent += kBlocksPerUpdate * kBlockSize;
            d.ShowBytesSent();
        }
        d.m_progress.stepIt();
        d.m_serial.FlushAndPurge();
        PumpMessages();
        if (g_bCancel)
            return SerialStage::TerminateWithFile;
        return d.m_serial.m_nBlocksSent < d.m_nBlocks ? SerialStage::SendBlocks : SerialStage::SendRemainder;
    }

    SerialStage sendRemainder()
    {
        d.m_nBytesSent += kBlockSize * (d.m_serial.m_nBlocksSent % kBlocksPerUpdate);
        d.ShowBytesSent();
        if (d.m_nRemainder > 0) {
            if (d.m_file.Read(d.m_szBuffer, d.m_nRemainder, d.m_bSilent) < d.m_nRemainder)
                return SerialStage::TerminateWithFile;
            const int nWritten = d.m_serial.Write(d.m_szBuffer, d.m_nRemainder);
            d.m_nBytesSent += nWritten;
            d.ShowBytesSent();
            if (nWritten < d.m_nRemainder)
                return lineFailed(d.m_serial.m_nBlocksSent * kBlockSize + nWritten);
        }
        return SerialStage::AwaitVerdict;
    }

    // After "reboot" the port stays open for RESET UNIT, which the operator
    // clicks once the DIL switches are back to OFF.
    SerialStage reportVerdict()
    {
        d.m_progress.setPos(0);
        d.m_file.Close();
        if (std::strstr(d.m_szBuffer, kSuccessKeyword)) {
            d.AppendStatus("Set DIL switches to OFF and click the RESET UNIT button.");
            d.m_serial.FlushAndPurge();
        } else {
            d.AppendStatus(d.m_szBuffer);
            d.m_bTerminated = 1;
            d.FinishSerialJob();
        }
        d.m_btnReset.enable(true);
        return SerialStage::Finished;
    }

    // nImageBytes: how much of the image had gone out, or -1 before the image.
    SerialStage lineFailed(int nImageBytes = -1)
    {
        // CLOSE may have closed the port in a pump: then nothing failed on the line.
        if (!d.m_serial.m_hComm)
            return SerialStage::TerminateWithFile;
        std::string detail;
        if (nImageBytes >= 0)
            detail = CSerialcommsDlg::Format("the image stopped after %d of %d bytes", nImageBytes, d.m_nFileLength);
        d.AppendStatus(LineProblem(d.m_serial, detail));
        return SerialStage::TerminateWithFile;
    }

    SerialStage terminateWithFile()
    {
        d.m_file.Close();
        return SerialStage::Terminate;
    }

    SerialStage terminate()
    {
        d.m_bTerminated = 1;
        d.FinishSerialJob();
        return SerialStage::Finished;
    }

    CSerialcommsDlg& d;
};

}  // namespace

int CSerialcommsDlg::SerialFlash()
{
    SerialJob(*this).run();
    return 0;
}

void CSerialcommsDlg::OpenSerialPort()
{
    ReadJobSettings();
    if (!m_serial.Open(m_serial.m_nComPort)) {
        AppendStatus(LineProblem(m_serial));
        platform::errorBox(this, "Failed to open comm port");
        return;
    }
    if (!m_serial.Configure(kBaudRate)) {
        AppendStatus(LineProblem(m_serial));
        platform::errorBox(this, "Failed to set up comm port");
        m_serial.FlushAndPurge();
        m_serial.Close();
        m_bPortOpen = 0;
        return;
    }
    m_serial.FlushAndPurge();
    m_bPortOpen = 1;
}

// Waits up to nTimeout whole seconds for the first byte that can begin a text
// (a card that is resetting puts noise on the line first), then collects the
// burst into pBuffer, which is always m_szBuffer. Returns the burst's length,
// or 0 after "Comms Timeout" or a cancel.
int CSerialcommsDlg::ReadResponse(char* pBuffer, int nTimeout)
{
    std::memset(pBuffer, 0, 20);
    const std::time_t start = platform::calendarSeconds();
    for (;;) {
        int nRead = m_serial.Read(pBuffer, 1);
        // A port that did not open answers at once; waiting as long as a silent
        // line would keeps the wait from spinning a core for minutes.
        if (!m_serial.m_hComm)
            platform::pause(kSilentPoll);
        // A byte from the poll that crosses the deadline arrived too late.
        if (platform::calendarSeconds() - start > nTimeout) {
            AppendStatus("Comms Timeout");
            return 0;
        }
        // A card that has gone will not answer within any deadline.
        if (m_serial.m_hComm && m_serial.m_lastError.fault == platform::LineFault::HungUp) {
            AppendStatus(LineProblem(m_serial));
            return 0;
        }
        PumpMessages();
        if (g_bCancel)
            return 0;
        if (nRead == 1 && CanBeginText(pBuffer[0]))
            break;
    }
    const Burst burst = CollectUntilQuietGap(m_serial, pBuffer, 1, start, nTimeout);
    switch (burst.end) {
    case BurstEnd::QuietGap: return 1 + burst.nReceived;
    case BurstEnd::Cancelled: return 0;
    case BurstEnd::LineGone: AppendStatus(LineProblem(m_serial)); return 0;
    case BurstEnd::TooLong:
        AppendStatus(Format("%s: the card sent %d bytes without a pause", m_serial.m_strDevice.c_str(),
                            1 + burst.nReceived));
        break;
    case BurstEnd::Deadline: break;
    }
    AppendStatus("Comms Timeout");
    return 0;
}

void CSerialcommsDlg::FinishSerialJob()
{
    m_progress.setPos(0);
    m_serial.FlushAndPurge();
    m_serial.Close();
    // The serial line carries images only.
    ShowOutcome(FileType::Image);
    m_btnFlash.setFocus();
    m_btnReset.enable(false);
    m_bPortOpen = 0;
}

// The carriage return tells the card, its DIL switches back to OFF, to start
// the new firmware. Nothing comes back that we wait for.
void CSerialcommsDlg::OnResetUnit()
{
    if (!m_bPortOpen)
        OpenSerialPort();
    m_serial.Write("\r", 1);
    FinishSerialJob();
}
