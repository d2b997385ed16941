// The serial upgrade in the real dialog, on a scripted line and the fake
// clock: the file checks, the card's dialogue, the time-outs of minutes, the
// block loop and its counters, CLOSE, RESET UNIT, and lines that misbehave.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QComboBox>
#include <QTemporaryDir>
#include <QTest>

#include "fake_serialline.h"
#include "fakes.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

// Drives CSerialcommsDlg::SerialFlash from start to finish against a fake serial line, a fake
// clock and a pump hook, with ScriptedCard playing the card. Each test resets the fakes in init
// and installs a fresh ScriptedCard, whose pump and hear callbacks react to what the dialog
// writes. startDialog then builds the dialog from profile settings, and the test runs SerialFlash.
// Afterwards it compares the tail of the status log, the message boxes, the edit boxes, the port
// flags and the bytes the card heard. Tests that need extra timing or side effects replace a
// callback with their own lambda and forward to the card's handlers.
constexpr const char* kCardDevice = "/dev/fake-card";
// The card's menu and its reply to "1". successLog expects both in the status log exactly as the
// card sent them, while the trailer the card prints after the menu must not appear there.
constexpr const char* kMenu = "1  Download a firmware image\r\nChoice: ";
constexpr const char* kMenuAnswer = "1\r\nSend the image now";
// A verdict that contains "reboot" anywhere (the rows even pass "done:rebootnow") leads to
// kDilLine and a successful end. Any other verdict is logged as it stands and ends the run with
// kTerminated.
constexpr const char* kRebootVerdict = "Image stored. Set the switches and reboot the card.";
constexpr const char* kDilLine = "Set DIL switches to OFF and click the RESET UNIT button.";
// Every failed run's log ends with this line, after two lines of two spaces each (see
// terminatedEnd).
constexpr const char* kTerminated = "                        PROCESS TERMINATED";
// Names COM 2 and the fake device because startDialog sets port 2 and maps COM2 to kCardDevice in
// [Ports].
constexpr const char* kWaiting = "Waiting for the card to reboot on COM 2 (/dev/fake-card)...";

// The card as the test plays it. It reboots at the first pump with the line
// open (the operator reboots it after clicking FLASH), prints its start-up texts, answers "1" and a carriage return,
// acknowledges every kilobyte of the image (chatter the program must drop),
// and once the whole image is in, gives its verdict.
struct ScriptedCard {
    // Set to false so the card never boots, and the dialog's wait for the first text has to run
    // out.
    bool answers = true;
    // Bytes sent just before firstText at boot, so the dialog has to cope with junk ahead of the
    // card's first text.
    std::string noise;
    std::string verdict = kRebootVerdict;
    // Replaced by a 5000-byte burst in the buffer tests.
    std::string firstText = "Power card monitor 4.2\r\n";
    // Image bytes the card waits for before giving its verdict. While it stays 0, the verdict
    // comes at the first pump after the answer, because image().size() >= 0 always holds.
    // lineGoneEndsTheJobAtOnce sets it one past the file size so that the verdict never comes.
    size_t imageSize = 0;

    bool booted = false;
    bool answered = false;
    bool verdictGiven = false;
    // Offset into everything the card has heard at which the image begins. It stays npos until the
    // history ends in "1\r".
    size_t imageStart = std::string::npos;

    // Returns the image received so far: the heard history past imageStart, or empty before the
    // answer.
    std::string image() const
    {
        std::string heard = fakes::heardByCard();
        return imageStart == std::string::npos ? std::string() : heard.substr(imageStart);
    }

    // Both callbacks capture this, so the card must stay at the same address while installed. A
    // test that swaps in its own hook must call onPump or onHears itself, or the script stalls.
    void install()
    {
        fakes::onPump([this](int) { onPump(); });
        fakes::onCardHears([this](const std::string& bytes) { onHears(bytes); });
    }

    // Runs on every pump. Booting happens once, at the first pump that finds the line open, and
    // sends four texts in a fixed order. The verdict check also runs on every pump. With imageSize
    // 131372, the verdict goes out at the first pump after the 131372nd image byte arrives, and
    // never again.
    void onPump()
    {
        if (answers && !booted && fakes::lineIsOpen()) {
            booted = true;
            fakes::cardSays(noise + firstText);
            fakes::cardSays("Self test passed\r\n");
            fakes::cardSays(kMenu);
            fakes::cardSays("(menu trailer the program drops)");
        }
        if (imageStart != std::string::npos && image().size() >= imageSize && !verdictGiven) {
            verdictGiven = true;
            fakes::cardSays(verdict);
        }
    }

    // Ignores the bytes passed in and inspects the whole heard history, so it works whether "1"
    // and "\r" arrive in one write or two. Once the history ends in "1\r" it replies with the menu
    // answer and marks where the image starts. After that, each write that leaves the image at a
    // whole kilobyte below imageSize draws an ack. For example, 3072 bytes draws "ack 3", while
    // the full 131072 of a 131072-byte image draws none.
    void onHears(const std::string&)
    {
        std::string heard = fakes::heardByCard();
        if (!answered && heard.size() >= 2 && heard.compare(heard.size() - 2, 2, "1\r") == 0) {
            answered = true;
            fakes::cardSays(kMenuAnswer);
            imageStart = heard.size();
            return;
        }
        size_t received = image().size();
        if (imageStart != std::string::npos && received % 1024 == 0 && received < imageSize)
            fakes::cardSays("ack " + std::to_string(received / 1024) + "\r\n");
    }
};

}  // namespace

// Each private slot is a test. init runs before each one and cleanup after it, so a test starts
// with a fresh card, fresh fakes and no dialog.
class TestSerialFlash : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Created anew by each startDialog. cleanup destroys it before the fakes are reset, so the
    // dialog shuts down while the fake line still holds its test state.
    std::unique_ptr<CSerialcommsDlg> m_dlg;
    ScriptedCard m_card;
    // Status log and file length box as they stood once the dialog had initialised. newLog and the
    // length check in outcomes compare against these.
    std::string m_logBefore;
    std::string m_lengthBefore;

    // Writes patternedBytes(size) under images/ in the temporary directory and returns the path.
    // Intermediate directories are created, so a name containing slashes, as in longPathAndName,
    // works too. Tests compare what the card received against the same patternedBytes call.
    std::string writeImage(const std::string& name, int size)
    {
        std::string path = m_dir->filePath("images").toStdString() + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << patternedBytes(size).toStdString();
        return path;
    }

    // The profile is written before the dialog is constructed, so that initialise reads port 2,
    // the file type and the COM2 mapping. Bytes Sent is preset to "old" so a test can tell whether
    // the dialog ever wrote to it.
    CSerialcommsDlg& startDialog(const std::string& path, int fileType = 0)
    {
        platform::WriteProfileInt("Settings", "port", 2);
        platform::WriteProfileInt("Settings", "type", fileType);
        platform::WriteProfileString("Ports", "COM2", kCardDevice);
        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();
        m_dlg->m_editFileName.setText(path);
        m_dlg->m_editBytesSent.setText("old");
        m_logBefore = m_dlg->m_editStatus.text();
        m_lengthBefore = m_dlg->m_editFileLength.text();
        return *m_dlg;
    }

    // What the run added to the status log.
    std::string newLog() const { return m_dlg->m_editStatus.text().substr(m_logBefore.size()); }

    // The full log of a successful run. The verdict itself is not in it; kDilLine stands in its
    // place.
    static std::string successLog(const std::string& name)
    {
        return logText({kWaiting, kMenu, kMenuAnswer, "Sending file: " + name, kDilLine});
    }

    // The closing lines of every terminated run.
    static std::string terminatedEnd() { return logText({"  ", "  ", kTerminated}); }

private slots:
    // The temporary config home comes first, so the profile writes in startDialog land there. The
    // card is installed after the fakes are reset, so its callbacks are the current hooks.
    void init()
    {
        m_dir = temporaryConfigHome();
        fakes::resetClock();
        fakes::resetPump();
        fakes::resetBoxes();
        fakes::resetLine();
        m_card = ScriptedCard{};
        m_card.install();
    }

    void cleanup()
    {
        m_dlg.reset();
        fakes::resetPump();
        fakes::resetLine();
    }

    // One row per outcome. An empty box means no message box is expected, and an empty fileLength
    // means the length box keeps its earlier text. Sizes are worked examples: 131072 + 300 shows
    // as "131372 bytes", 131071 is one short of the smallest size accepted, and 131072 passes.
    // "image.bin.old" passes while "IMAGE.BIN" is rejected, so the name check is expected to match
    // ".bin" anywhere, in lower case only.
    void outcomes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("fileType");
        QTest::addColumn<bool>("cardAnswers");
        QTest::addColumn<QByteArray>("noise");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("fileLength");
        QTest::addColumn<QString>("log");
        QTest::addColumn<bool>("resetEnabled");
        QTest::addColumn<bool>("portOpen");

        const QString none;
        const QString ok = QString::fromStdString(successLog("image.bin"));
        const QString terminated = QString::fromStdString(terminatedEnd());
        QTest::newRow("image with a remainder") << "image.bin" << 131072 + 300 << 0 << true << QByteArray() << kRebootVerdict
                                                << none << "131372 bytes" << ok << true << true;
        QTest::newRow("multiple of 1024") << "image.bin" << 3 * 65536 << 0 << true << QByteArray() << kRebootVerdict << none
                                          << "196608 bytes" << ok << true << true;
        QTest::newRow("noise before the first text")
            << "image.bin" << 131072 << 0 << true << QByteArray("\0\x80\xff\x07\x7f", 5) << kRebootVerdict << none
            << "131072 bytes" << ok << true << true;
        QTest::newRow("reboot inside the verdict") << "image.bin" << 131072 << 0 << true << QByteArray()
                                                   << "done:rebootnow" << none << "131072 bytes" << ok << true << true;
        QTest::newRow("name passes on .bin anywhere") << "image.bin.old" << 131072 << 0 << true << QByteArray()
                                                      << kRebootVerdict << none << "131072 bytes"
                                                      << QString::fromStdString(successLog("image.bin.old")) << true
                                                      << true;
        QTest::newRow("verdict without reboot")
            << "image.bin" << 131072 << 0 << true << QByteArray() << "Image rejected: checksum error" << none
            << "131072 bytes"
            << QString::fromStdString(logText({kWaiting, kMenu, kMenuAnswer, "Sending file: image.bin",
                                               "Image rejected: checksum error", "  ", "  ", kTerminated}))
            << true << false;
        QTest::newRow("no card answering") << "image.bin" << 131072 << 0 << false << QByteArray() << "" << none
                                           << "131072 bytes" << QString::fromStdString(logText({kWaiting, "Comms Timeout"})) + terminated
                                           << false << false;
        QTest::newRow("configuration file") << "config.bin" << 131072 << 1 << true << QByteArray() << "" 
                                            << "Config upgrades not available over RS232" << "" << terminated << false
                                            << false;
        QTest::newRow("upper-case IMAGE.BIN") << "IMAGE.BIN" << 131072 << 0 << true << QByteArray() << ""
                                              << "Invalid file type!" << "" << terminated << false << false;
        QTest::newRow("131071 bytes") << "image.bin" << 131071 << 0 << true << QByteArray() << ""
                                      << "file is too small to be an application image!" << "131071 bytes" << terminated
                                      << false << false;
        QTest::newRow("empty file") << "image.bin" << 0 << 0 << true << QByteArray() << "" << "file is zero length"
                                    << "0 bytes" << terminated << false << false;
    }

    // The card is configured before startDialog, because booting happens at the first pump of the
    // run. SerialFlash returns 0 in every row, so outcomes are told apart only by the log, the
    // boxes and the flags. The port stays open only after a reboot verdict, and m_bTerminated is 0
    // exactly then.
    void outcomes()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(int, fileType);
        QFETCH(bool, cardAnswers);
        QFETCH(QByteArray, noise);
        QFETCH(QString, verdict);
        QFETCH(QString, box);
        QFETCH(QString, fileLength);
        QFETCH(QString, log);
        QFETCH(bool, resetEnabled);
        QFETCH(bool, portOpen);

        m_card.answers = cardAnswers;
        m_card.noise = noise.toStdString();
        m_card.verdict = verdict.toStdString();
        m_card.imageSize = static_cast<size_t>(size);
        CSerialcommsDlg& dlg = startDialog(writeImage(name.toStdString(), size), fileType);
        QCOMPARE(dlg.SerialFlash(), 0);

        QCOMPARE(QString::fromStdString(newLog()), log);
        QCOMPARE(shownBoxTexts(), box.isEmpty() ? QStringList() : QStringList{box});
        // Checks that stop before the length leave the box as it was.
        QCOMPARE(dlg.m_editFileLength.text(), fileLength.isEmpty() ? m_lengthBefore : fileLength.toStdString());
        QCOMPARE(dlg.m_btnReset.isEnabled(), resetEnabled);
        QCOMPARE(bool(dlg.m_bPortOpen), portOpen);
        QCOMPARE(fakes::lineIsOpen(), portOpen);
        QCOMPARE(dlg.m_file.m_hFile, 0);
        // Only a card that received the whole image gives its verdict. Those runs must also show
        // the full size in Bytes Sent and have set the line to 38400 baud.
        if (m_card.verdictGiven) {
            QVERIFY2(m_card.image() == patternedBytes(size).toStdString(),
                     "the card must receive the image byte for byte");
            QCOMPARE(dlg.m_editBytesSent.text(), std::to_string(size));
            QCOMPARE(fakes::lineBaud(), 38400u);
        }
        // A configuration file must leave the file type selection back at 0.
        if (fileType == 1) {
            QCOMPARE(dlg.GetFileTypeSel(), 0);
            QCOMPARE(dlg.m_nFileType, 0);
        }
        QCOMPARE(dlg.m_bTerminated, portOpen ? 0 : 1);
    }

    // The operator gets between 25 and 26 seconds for the card to speak.
    void silentCardTimesOutAfter25Seconds()
    {
        // A silent card gives a window of 25000 to 26200 fake milliseconds before the dialog gives
        // up.
        m_card.answers = false;
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        dlg.SerialFlash();
        QVERIFY2(fakes::clockMillis() >= 25000 && fakes::clockMillis() <= 26200,
                 qPrintable(QString("gave up after %1 ms").arg(fakes::clockMillis())));
        // The dialog must not send the "1" or anything else to a card that never spoke.
        QVERIFY(fakes::heardByCard().empty());
    }

    // The card's pauses: 1 s before the "1", 0.5 s before the carriage return,
    // 1 s before the first block.
    void pausesAroundTheAnswer()
    {
        // pausedMillis accumulates the fake time spent pausing. The expected 1000, 1500 and 2500
        // are the one second before the "1", plus half a second before the carriage return, plus
        // one more second before the first block.
        m_card.imageSize = 131072;
        std::vector<std::pair<std::string, std::int64_t>> heardAt;
        startDialog(writeImage("image.bin", 131072));
        fakes::onCardHears([&](const std::string& bytes) {
            // Only the first byte of each write is recorded, which is enough to tell the "1" from
            // the "\r". The third entry is the first image block.
            heardAt.emplace_back(bytes.substr(0, 1), fakes::pausedMillis());
            m_card.onHears(bytes);
        });
        m_dlg->SerialFlash();
        QVERIFY(heardAt.size() >= 3);
        QCOMPARE(heardAt[0].first, std::string("1"));
        QCOMPARE(heardAt[0].second, std::int64_t(1000));
        QCOMPARE(heardAt[1].first, std::string("\r"));
        QCOMPARE(heardAt[1].second, std::int64_t(1500));
        QCOMPARE(heardAt[2].second, std::int64_t(2500));
    }

    // Size is 20 × 1024 + 300 + 131072 = 152876, which makes 149 whole blocks and a 300-byte
    // remainder, so 150 writes follow the answer. Bytes Sent is expected to change only after
    // every eighth block. Blocks 1 to 8 see "old", blocks 9 to 16 see "8192", blocks 17 to 24 see
    // "16384", and so on. The remainder's write sees 152576, and the box ends at 152876.
    void bytesSentMovesEveryEightBlocks()
    {
        const int blocks = 20;
        const int size = blocks * 1024 + 300 + 131072;
        m_card.imageSize = size;
        std::vector<std::string> shownAtWrite;
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", size));
        fakes::onCardHears([&](const std::string& bytes) {
            // The text is read before the card handles the write, and only once imageStart is set,
            // so the "1" and "\r" writes are never counted.
            if (m_card.imageStart != std::string::npos)
                shownAtWrite.push_back(dlg.m_editBytesSent.text());
            m_card.onHears(bytes);
        });
        dlg.SerialFlash();
        const int whole = size / 1024;
        QCOMPARE(int(shownAtWrite.size()), whole + 1);
        for (int block = 1; block <= whole; ++block) {
            int done = block - 1;
            std::string expected = done >= 8 ? std::to_string(done / 8 * 8192) : "old";
            QCOMPARE(shownAtWrite[static_cast<size_t>(block - 1)], expected);
        }
        QCOMPARE(shownAtWrite.back(), std::to_string(whole * 1024));
        QCOMPARE(dlg.m_editBytesSent.text(), std::to_string(size));
    }

    // The pump hook presses CLOSE once, when exactly 5 KB have arrived. The card must end with
    // exactly 5120 bytes, so no further block may go out after CLOSE. The port and file must both
    // be closed, and RESET UNIT must stay disabled.
    void closeDuringBlocksStopsAtNextBlock()
    {
        m_card.imageSize = 131072;
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        fakes::onPump([&](int) {
            m_card.onPump();
            if (m_card.image().size() == 5 * 1024 && !g_bCancel)
                dlg.OnCancel();
        });
        dlg.SerialFlash();
        QCOMPARE(m_card.image().size(), size_t(5 * 1024));
        QVERIFY(!fakes::lineIsOpen());
        QVERIFY(!dlg.m_serial.m_hComm);
        QCOMPARE(dlg.m_bPortOpen, 0);
        QCOMPARE(dlg.m_file.m_hFile, 0);
        QVERIFY(!dlg.m_btnReset.isEnabled());
        std::string log = newLog();
        QVERIFY(log.size() >= terminatedEnd().size());
        QCOMPARE(log.substr(log.size() - terminatedEnd().size()), terminatedEnd());
    }

    // After a successful run, RESET UNIT must send a single carriage return, log the two
    // finalising lines, close the port and disable itself.
    void resetUnitAfterSuccess()
    {
        m_card.imageSize = 131072;
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        dlg.SerialFlash();
        QVERIFY(dlg.m_btnReset.isEnabled());
        std::string heard = fakes::heardByCard();
        dlg.OnResetUnit();
        QCOMPARE(fakes::heardByCard(), heard + "\r");
        QCOMPARE(newLog(), successLog("image.bin") +
                               logText({"  ", "  ", "Please wait while the flash process is being finalized.",
                                        "The card will reset at the completion of the flash."}));
        QVERIFY(!fakes::lineIsOpen());
        QCOMPARE(dlg.m_bPortOpen, 0);
        QVERIFY(!dlg.m_btnReset.isEnabled());
    }

    // Without RESET UNIT the port stays open, and a new COM Port choice waits
    // until it has been closed.
    void secondFlashReusesTheOpenPort()
    {
        // The first run leaves the port open. A new card is installed because the old one has
        // already answered and given its verdict. m_logBefore is reset so that newLog covers only
        // the second run. The last device opened is still kCardDevice, even though selection 3 was
        // chosen in between.
        m_card.imageSize = 131072;
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        dlg.SerialFlash();
        QCOMPARE(dlg.m_bPortOpen, 1);
        dlg.m_cbComPort.setCurrentSelection(3);
        m_card = ScriptedCard{};
        m_card.imageSize = 131072;
        m_card.install();
        m_logBefore = dlg.m_editStatus.text();
        dlg.SerialFlash();
        QCOMPARE(QString::fromStdString(fakes::lastOpenedDevice()), QString(kCardDevice));
        QCOMPARE(newLog(), successLog("image.bin"));
        QVERIFY(m_card.image() == patternedBytes(131072).toStdString());
    }

    // With no port open and m_bTerminated set, OnResetUnit is expected to open the configured
    // device itself, send "\r" and close the port again.
    void resetUnitOpensAClosedPort()
    {
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        dlg.m_bTerminated = 1;
        dlg.OnResetUnit();
        QCOMPARE(QString::fromStdString(fakes::lastOpenedDevice()), QString(kCardDevice));
        QCOMPARE(fakes::heardByCard(), std::string("\r"));
        QVERIFY(!fakes::lineIsOpen());
        QCOMPARE(newLog(), logText({"  ", "  ", "Please wait while the flash process is being finalized.",
                                    "The card will reset at the completion of the flash."}));
    }

    // The port that cannot be had is reported with its device, the system's
    // reason and what to do; the job still runs its file checks and waits out the card.
    void portProblems_data()
    {
        // The fault kind is stored as an int and cast back in portProblems. The group column is
        // the group name the fake reports, and the expected line names dialout whether or not it
        // is given.
        QTest::addColumn<int>("fault");  // platform::LineFault; None: the settings are refused
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("line");
        using platform::LineFault;
        const QString openBox = "Failed to open comm port";
        QTest::newRow("device absent")
            << int(LineFault::Absent) << "No such file or directory" << "" << openBox
            << "/dev/fake-card: No such file or directory - map COM 2 to your adapter in [Ports]";
        QTest::newRow("no permission") << int(LineFault::NoPermission) << "Permission denied" << "dialout" << openBox
                                       << "/dev/fake-card: Permission denied - add yourself to the dialout group";
        QTest::newRow("no permission, group unknown")
            << int(LineFault::NoPermission) << "Permission denied" << "" << openBox
            << "/dev/fake-card: Permission denied - add yourself to the dialout group";
        QTest::newRow("held by another program")
            << int(LineFault::Busy) << "Device or resource busy" << "" << openBox
            << "/dev/fake-card: Device or resource busy - used by another program";
        QTest::newRow("not a serial port") << int(LineFault::NotSerial) << "not a serial port" << "" << openBox
                                           << "/dev/fake-card: not a serial port - map COM 2 to your adapter in [Ports]";
        // Here the open succeeds and applying the line settings fails instead, which gives a
        // different box and no advice after the reason.
        QTest::newRow("settings refused") << int(LineFault::None) << "" << "" << "Failed to set up comm port"
                                          << "/dev/fake-card: Invalid argument";
    }

    void portProblems()
    {
        QFETCH(int, fault);
        QFETCH(QString, reason);
        QFETCH(QString, group);
        QFETCH(QString, box);
        QFETCH(QString, line);
        // Only the "settings refused" row, with fault None, makes the fake refuse the settings;
        // every other row fails at the open.
        const auto kind = static_cast<platform::LineFault>(fault);
        fakes::lineRefusesOpenWith({kind, reason.toStdString(), group.toStdString()});
        fakes::lineRefusesSettings(kind == platform::LineFault::None);
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        const int pumpsBefore = fakes::pumpCount();
        dlg.SerialFlash();
        // A closed port answers reads at once; the wait paces itself like a
        // silent line (about ten polls a second) instead of spinning.
        const int polls = fakes::pumpCount() - pumpsBefore;
        // 240 to 270 pumps is the 25-second wait at about ten polls a second.
        QVERIFY2(polls >= 240 && polls <= 270, qPrintable(QString::number(polls)));
        QCOMPARE(fakes::shownTexts(), std::vector<std::string>{box.toStdString()});
        QCOMPARE(QString::fromStdString(fakes::lastOpenedDevice()), QString(kCardDevice));
        // The file checks still run after the port fails, so the length box is filled in.
        QCOMPARE(dlg.m_editFileLength.text(), std::string("131072 bytes"));
        QCOMPARE(newLog(), logText({line.toStdString(), kWaiting, "Comms Timeout"}) + terminatedEnd());
        QVERIFY(!fakes::lineIsOpen());
        QCOMPARE(dlg.m_bPortOpen, 0);
    }

    // A burst longer than the buffer keeps its first 3071 bytes, and the rest
    // of it is not mistaken for the card's next text.
    void burstLongerThanTheBuffer()
    {
        // The 5000-byte first text is longer than the read buffer. The run must still produce the
        // normal log, so the surplus bytes are not read as the menu.
        m_card.imageSize = 131072;
        m_card.firstText = std::string(5000, 'B');
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        dlg.SerialFlash();
        QCOMPARE(newLog(), successLog("image.bin"));
        QVERIFY(dlg.m_btnReset.isEnabled());
    }

    void burstLongerThanTheBufferIsCut()
    {
        // The card stays silent so that only the burst arrives. The port is opened and read
        // directly, without SerialFlash.
        m_card.answers = false;
        startDialog(writeImage("image.bin", 131072));
        m_dlg->OpenSerialPort();
        fakes::cardSays("\r\n" + std::string(5000, 'B'));
        // ReadResponse counts every byte read (2 + 5000 = 5002), while the buffer keeps a
        // terminated string of 3071 bytes.
        QCOMPARE(m_dlg->ReadResponse(m_dlg->m_szBuffer, 25), 5002);
        QCOMPARE(std::strlen(m_dlg->m_szBuffer), size_t(3071));
    }

    // A line that never falls silent must not take the window with it: CLOSE
    // still ends the job.
    void neverSilentLineHonoursClose()
    {
        // The chatter starts at pump 1 and CLOSE comes at pump 5000. The run must end at exactly
        // that pump, with nothing sent to the card.
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        fakes::onPump([&](int pump) {
            if (pump == 1)
                fakes::cardChattersForever('x');
            if (pump == 5000)
                dlg.OnCancel();
        });
        dlg.SerialFlash();
        QCOMPARE(fakes::pumpCount(), 5000);
        QVERIFY(!fakes::lineIsOpen());
        QCOMPARE(dlg.m_bTerminated, 1);
        QVERIFY(fakes::heardByCard().empty());
    }

    // Nor may it hold the job: the wait ends by its deadline even while a
    // burst is coming in, and a burst far longer than any text of the card
    // ends it at once. Either way with the wait's time-out line.
    void neverSilentLineEndsTheWait_data()
    {
        // In the first row the chatter starts at once, and the wait must end within 5000 ms with
        // the 16384-byte line. In the second row it starts at 24500 ms and must not push the end
        // past 26200 ms.
        QTest::addColumn<int>("talksFromMillis");  // fake time the chatter begins at
        QTest::addColumn<int>("endsByMillis");
        QTest::addColumn<QString>("log");
        QTest::newRow("never pauses") << 0 << 5000
                                      << QString::fromStdString(logText(
                                             {kWaiting, "/dev/fake-card: the card sent 16384 bytes without a pause",
                                              "Comms Timeout"}));
        QTest::newRow("starts before the deadline, never stops")
            << 24500 << 26200 << QString::fromStdString(logText({kWaiting, "Comms Timeout"}));
    }

    void neverSilentLineEndsTheWait()
    {
        QFETCH(int, talksFromMillis);
        QFETCH(int, endsByMillis);
        QFETCH(QString, log);
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", 131072));
        // Calls cardChattersForever on every pump from talksFromMillis on, not just once.
        fakes::onPump([&](int) {
            if (fakes::clockMillis() >= talksFromMillis)
                fakes::cardChattersForever('x');
        });
        dlg.SerialFlash();
        QVERIFY2(fakes::clockMillis() <= endsByMillis, qPrintable(QString::number(fakes::clockMillis())));
        QCOMPARE(QString::fromStdString(newLog()), log + QString::fromStdString(terminatedEnd()));
        QVERIFY(fakes::heardByCard().empty());
        QVERIFY(!fakes::lineIsOpen());
        QCOMPARE(dlg.m_bTerminated, 1);
    }

    // The card or its adapter goes away: the job ends at once, naming the
    // device and the reason, instead of waiting out the card's six minutes.
    void lineGoneEndsTheJobAtOnce_data()
    {
        QTest::addColumn<int>("size");
        // Counts every byte the card hears before vanishing, the "1" and the carriage return
        // included. So the image received is this count minus 2, except in "after the 1", where
        // the card is gone before any image. For example, 2 + 3 × 1024 + 100 leaves 3172 image
        // bytes, which the expected line reports as "3172 of 131072".
        QTest::addColumn<int>("heardBeforeGone");  // "1", carriage return and the image
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("imageReceived");
        const QString writeFailed = "/dev/fake-card: Input/output error - ";
        QTest::newRow("after the 1") << 131072 << 1
                                     << "/dev/fake-card: Input/output error - check the card, the cable and the adapter"
                                     << 0;
        QTest::newRow("between blocks") << 131072 << 2 + 3 * 1024
                                        << writeFailed + "the image stopped after 3072 of 131072 bytes" << 3 * 1024;
        QTest::newRow("inside a block") << 131072 << 2 + 3 * 1024 + 100
                                        << writeFailed + "the image stopped after 3172 of 131072 bytes" << 3 * 1024 + 100;
        QTest::newRow("inside the remainder")
            << 131072 + 300 << 2 + 131072 + 50 << writeFailed + "the image stopped after 131122 of 131372 bytes"
            << 131072 + 50;
        // Every byte was written here, so the failure surfaces as a hang-up rather than a write
        // error, and it carries the card, cable and adapter advice.
        QTest::newRow("after the last byte")
            << 131072 << 2 + 131072
            << "/dev/fake-card: the line hung up - check the card, the cable and the adapter" << 131072;
    }

    void lineGoneEndsTheJobAtOnce()
    {
        QFETCH(int, size);
        QFETCH(int, heardBeforeGone);
        QFETCH(QString, line);
        QFETCH(int, imageReceived);
        // Setting imageSize one past the file size means the verdict never comes, so only the lost
        // line can end the run.
        m_card.imageSize = static_cast<size_t>(size) + 1;  // no verdict: the card is gone
        fakes::cardVanishesAfter(static_cast<size_t>(heardBeforeGone));
        CSerialcommsDlg& dlg = startDialog(writeImage("image.bin", size));
        const std::int64_t before = fakes::clockMillis();
        dlg.SerialFlash();
        // The pauses around the answer and before the first block, and the
        // quiet gaps after the card's texts: seconds, not the verdict's minutes.
        QVERIFY2(fakes::clockMillis() - before <= 5000, qPrintable(QString::number(fakes::clockMillis() - before)));
        QCOMPARE(int(m_card.image().size()), imageReceived);
        const std::string log = newLog();
        // Only the end of the log is checked, because rows fail at different points of the
        // dialogue.
        const std::string end = logText({line.toStdString()}) + terminatedEnd();
        QVERIFY2(log.size() >= end.size() && log.substr(log.size() - end.size()) == end, log.c_str());
        QVERIFY(!fakes::lineIsOpen());
        QCOMPARE(dlg.m_bPortOpen, 0);
        QCOMPARE(dlg.m_file.m_hFile, 0);
        QCOMPARE(dlg.m_bTerminated, 1);
        QVERIFY(!dlg.m_btnReset.isEnabled());
    }

    // The file shrinks under the job: no block goes out with bytes of the block before.
    void fileShrinksDuringTransfer()
    {
        // When 3 KB have arrived, the file is cut to 3 × 1024 + 500 bytes. The card must end with
        // exactly the first 3072 bytes: neither the short 500-byte read nor a block filled with
        // stale bytes may go out.
        m_card.imageSize = 131072;
        std::string path = writeImage("image.bin", 131072);
        CSerialcommsDlg& dlg = startDialog(path);
        fakes::onPump([&](int) {
            m_card.onPump();
            if (m_card.image().size() == 3 * 1024)
                std::filesystem::resize_file(path, 3 * 1024 + 500);
        });
        dlg.SerialFlash();
        QCOMPARE(m_card.image(), patternedBytes(3 * 1024).toStdString());
        QCOMPARE(dlg.m_file.m_hFile, 0);
        QVERIFY(!fakes::lineIsOpen());
        std::string log = newLog();
        QCOMPARE(log.substr(log.size() - terminatedEnd().size()), terminatedEnd());
        QVERIFY(!dlg.m_btnReset.isEnabled());
    }

    // Six folder names of over forty characters each push the path past 300 characters. The log
    // must still name only the file, as in successLog(name).
    void longPathAndName()
    {
        m_card.imageSize = 131072;
        std::string dirs;
        for (int i = 0; i < 6; ++i)
            dirs += "a-folder-with-a-rather-long-name-number-" + std::to_string(i) + "/";
        std::string name = "power-card-firmware-release-4.2.1-build-20261215-final-signed.bin";
        std::string path = writeImage(dirs + name, 131072);
        QVERIFY(path.size() > 300);
        CSerialcommsDlg& dlg = startDialog(path);
        dlg.SerialFlash();
        QCOMPARE(newLog(), successLog(name));
        QVERIFY(m_card.image() == patternedBytes(131072).toStdString());
    }
};

// Creates the application and runs every private slot in order, with init and cleanup around each
// one.
QTEST_MAIN(TestSerialFlash)
#include "test_serial_flash.moc"
