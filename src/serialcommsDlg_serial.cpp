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

using namespace std::chrono_literals;

constexpr unsigned kBaudRate = 38400;
constexpr int kBlockSize = 1024;
constexpr int kSmallestImage = 131072;
// Bytes Sent moves in steps of 8 blocks, 8192 bytes, until the last block.
constexpr int kBlocksPerUpdate = 8;
constexpr int kBufferSize = sizeof(CSerialcommsDlg::m_szBuffer);
constexpr const char* kSuccessKeyword = "reboot";
// How long a one-byte read takes on a silent line.
constexpr std::chrono::milliseconds kSilentPoll{100};
constexpr const char* kTerminatedLine = "                        PROCESS TERMINATED";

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

bool CanBeginText(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\n' || byte == '\r';
}

// A burst ends at the first quiet gap: a one-byte read that comes back empty
// means the card has said nothing for about 100 ms. The text stays terminated
// behind the last byte stored; bytes beyond the buffer are read and dropped,
// so the next wait begins after this burst. The window is served between
// bytes, because a line that never falls silent would otherwise freeze it.
// Returns the bytes received from `nStored` on, or -1 once the job is cancelled.
int CollectUntilQuietGap(CSerialPort& port, char* pBuffer, int nStored)
{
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
            return -1;
    }
    return nReceived;
}

// The job as the card sees it, one stage per thing awaited or sent.
enum class SerialStage {
    PreparePort,
    CheckFile,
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
        if (d.m_nFileType == 1) {
            platform::errorBox(&d, "Config upgrades not available over RS232");
            d.m_nFileType = 0;
            d.m_cbFileType.selectString("Image.bin");
            return SerialStage::Terminate;
        }
        d.m_strPath = d.m_editFileName.text();
        d.m_szLocalName = CFileHandler::NameFromPath(d.m_strPath.c_str());
        if (d.m_szLocalName.find(".bin") == std::string::npos) {
            platform::errorBox(&d, "Invalid file type!");
            return SerialStage::Terminate;
        }
        if (!d.m_file.Open(d.m_strPath.c_str())) {
            platform::errorBox(&d, "Failed to open file");
            return SerialStage::Terminate;
        }
        d.m_nFileLength = d.m_file.GetLength(d.m_bSilent);
        std::snprintf(d.m_szFileLength, sizeof d.m_szFileLength, "%d bytes", d.m_nFileLength);
        d.m_editFileLength.setText(d.m_szFileLength);
        if (d.m_nFileLength == 0) {
            platform::errorBox(&d, "file is zero length");
            return SerialStage::TerminateWithFile;
        }
        if (d.m_nFileLength < kSmallestImage) {
            platform::errorBox(&d, "file is too small to be an application image!");
            return SerialStage::TerminateWithFile;
        }
        d.ReadCrcTrailer();
        d.m_editCrc.setText(d.m_szCrc);
        d.m_nBlocks = d.m_nFileLength / kBlockSize;
        d.m_nRemainder = d.m_nFileLength % kBlockSize;
        d.m_progress.setStep(1);
        d.m_progress.setRange(0, d.m_nBlocks);
        d.m_progress.setPos(0);
        d.m_btnReset.enable(false);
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

    // Whatever the card adds after its menu is not an answer to us. The card
    // needs the pauses to get from printing its menu to reading a key.
    SerialStage answerMenu()
    {
        d.m_serial.FlushAndPurge();
        platform::pause(1000ms);
        d.m_serial.Write("1", 1);
        platform::pause(500ms);
        d.m_serial.Write("\r", 1);
        return SerialStage::AwaitMenuAnswer;
    }

    SerialStage announceImage()
    {
        d.m_szMessage = CSerialcommsDlg::Format("Sending file: %s", d.m_szLocalName.c_str());
        d.AppendStatus(d.m_szMessage);
        platform::pause(1000ms);
        return d.m_nBlocks > 0 ? SerialStage::SendBlocks : SerialStage::SendRemainder;
    }

    // The card acknowledges nothing: each block is drained before the next so
    // the line paces the file, and what the card says meanwhile is dropped.
    // A block read short means the file changed under us; sending the rest of
    // the buffer would put the previous block's bytes into the card's flash.
    SerialStage sendNextBlock()
    {
        if (d.m_file.Read(d.m_szBuffer, kBlockSize, d.m_bSilent) < kBlockSize)
            return SerialStage::TerminateWithFile;
        d.m_serial.Write(d.m_szBuffer, kBlockSize);
        ++d.m_serial.m_nBlocksSent;
        if (d.m_serial.m_nBlocksSent % kBlocksPerUpdate == 0) {
            d.m_nBytesSent += kBlocksPerUpdate * kBlockSize;
            showBytesSent();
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
        showBytesSent();
        if (d.m_nRemainder > 0) {
            if (d.m_file.Read(d.m_szBuffer, d.m_nRemainder, d.m_bSilent) < d.m_nRemainder)
                return SerialStage::TerminateWithFile;
            d.m_nBytesSent += d.m_serial.Write(d.m_szBuffer, d.m_nRemainder);
            showBytesSent();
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

    void showBytesSent()
    {
        std::snprintf(d.m_szBytesSent, sizeof d.m_szBytesSent, "%d", d.m_nBytesSent);
        d.m_editBytesSent.setText(d.m_szBytesSent);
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
        platform::errorBox(this, "Failed to open comm port");
        return;
    }
    if (!m_serial.Configure(kBaudRate)) {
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
        PumpMessages();
        if (g_bCancel)
            return 0;
        if (nRead == 1 && CanBeginText(pBuffer[0]))
            break;
    }
    int nRest = CollectUntilQuietGap(m_serial, pBuffer, 1);
    return nRest < 0 ? 0 : 1 + nRest;
}

void CSerialcommsDlg::FinishSerialJob()
{
    m_progress.setPos(0);
    m_serial.FlushAndPurge();
    m_serial.Close();
    AppendStatus(g_szBlankLine);
    AppendStatus(g_szBlankLine);
    if (!m_bTerminated) {
        AppendStatus("Please wait while the flash process is being finalized.");
        AppendStatus("The card will reset at the completion of the flash.");
    } else {
        AppendStatus(kTerminatedLine);
    }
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
