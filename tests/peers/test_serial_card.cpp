// The serial upgrade in the dialog against the simulated card on a real
// pseudo-terminal. The fake clock makes the pauses instant and moves only
// with them; the line and its read time-outs are real, so bursts end at real
// quiet gaps.
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "fakes.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"
#include "tests/peers/simulated_card.h"
#include "tests/support/testsupport.h"

namespace {

constexpr const char* kDilLine = "Set DIL switches to OFF and click the RESET UNIT button.";
constexpr const char* kTerminated = "                        PROCESS TERMINATED";

}  // namespace

class TestSerialCard : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void init()
    {
        m_dir = temporaryConfigHome();
        fakes::resetClock();
        fakes::resetPump();
        fakes::resetBoxes();
    }

    void cleanup() { fakes::resetPump(); }

    void upgrade_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("cardOptions");
        QTest::addColumn<bool>("deviceAbsent");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("resetEnabled");
        QTest::addColumn<bool>("portOpen");

        auto log = [](std::initializer_list<std::string> lines) { return QString::fromStdString(logText(lines)); };
        const std::string waiting = "Waiting for the card to reboot on COM 5 (DEVICE)...";
        const QString ok = log({waiting, SimulatedCard::kMenu, SimulatedCard::kMenuAnswer, "Sending file: image.bin",
                                kDilLine});
        QTest::newRow("image with a remainder") << 131072 + 5 << QStringList() << false << ok << QStringList() << true << true;
        QTest::newRow("multiple of 1024") << 2 * 131072 << QStringList() << false << ok << QStringList() << true << true;
        QTest::newRow("noise before the first text") << 131072 << QStringList{"--noise", "40"} << false << ok
                                                     << QStringList() << true << true;
        QTest::newRow("final text without reboot")
            << 131072 << QStringList{"--final", "Flash written, checksum OK"} << false
            << log({waiting, SimulatedCard::kMenu, SimulatedCard::kMenuAnswer, "Sending file: image.bin",
                    "Flash written, checksum OK", "  ", "  ", kTerminated})
            << QStringList() << true << false;
        QTest::newRow("COM port without a device")
            << 131072 << QStringList() << true
            << log({"DEVICE: No such file or directory - map COM 5 to your adapter in [Ports]", waiting,
                    "Comms Timeout", "  ", "  ", kTerminated})
                                                   << QStringList{"Failed to open comm port"} << false << false;
    }

    void upgrade()
    {
        QFETCH(int, size);
        QFETCH(QStringList, cardOptions);
        QFETCH(bool, deviceAbsent);
        QFETCH(QString, log);
        QFETCH(QStringList, boxes);
        QFETCH(bool, resetEnabled);
        QFETCH(bool, portOpen);

        const QByteArray image = patternedBytes(size);
        const QString imagePath = m_dir->filePath("image.bin");
        const QString receivedPath = m_dir->filePath("received.bin");
        QVERIFY(writeFile(imagePath, image));
        SimulatedCard card;
        // The card's default timing leaves room for a busy machine: 300 ms
        // between texts against the 100 ms that ends a burst, 500 ms of flash
        // writing before its verdict, which a purge after the last block must not catch.
        QVERIFY(card.start(QStringList{"--expect", imagePath, "--save", receivedPath} + cardOptions));

        platform::WriteProfileInt("Settings", "port", 5);
        platform::WriteProfileString("Settings", "path", imagePath.toStdString());
        const QString device = deviceAbsent ? "/dev/no-such-serial-device" : card.device();
        platform::WriteProfileString("Ports", "COM5", device.toStdString());
        CSerialcommsDlg dlg;
        dlg.initialise();
        const std::string logBefore = dlg.m_editStatus.text();
        // The card reboots at the first look at the line. A port that did not
        // open is polled with a pause between polls, so its 25 s pass on the
        // fake clock at once.
        fakes::onPump([&](int pump) {
            if (pump == 1)
                card.command("boot\n");
        });
        dlg.OnFlash();

        QCOMPARE(QString::fromStdString(dlg.m_editStatus.text().substr(logBefore.size())),
                 QString(log).replace("DEVICE", device));
        QCOMPARE(shownBoxTexts(), boxes);
        QCOMPARE(dlg.m_btnReset.isEnabled(), resetEnabled);
        QCOMPARE(bool(dlg.m_bPortOpen), portOpen);
        QCOMPARE(bool(dlg.m_serial.m_hComm), portOpen);
        if (!deviceAbsent) {
            QVERIFY2(card.waitFor("verdict"), qPrintable(card.seen().join(" | ")));
            QVERIFY2(readFile(receivedPath) == image, "the card must receive the image byte for byte");
        }
    }

    // A card that misbehaves on the line must not hold the job: one that never
    // pauses ends the wait with its time-out line, one that goes away in the
    // middle of the image ends the job at once, naming the device and why.
    void misbehavingCardEndsTheJob_data()
    {
        QTest::addColumn<QStringList>("cardOptions");
        QTest::addColumn<QString>("logEnd");  // a pattern; DEVICE stands for the line
        const QString waiting = QRegularExpression::escape("Waiting for the card to reboot on COM 5 (DEVICE)...");
        const QString end = QRegularExpression::escape(QString::fromStdString(logText({"  ", "  ", kTerminated})));
        QTest::newRow("never pauses") << QStringList{"--flood"}
                                      << waiting + "\\r\\nDEVICE: the card sent 16384 bytes without a pause\\r\\n"
                                                   "Comms Timeout\\r\\n" + end;
        QTest::newRow("goes away mid-image")
            << QStringList{"--vanish-after", "10000"}
            << "Sending file: image.bin\\r\\nDEVICE: Input/output error - the image stopped after \\d+ of 131072 "
               "bytes\\r\\n" + end;
    }

    void misbehavingCardEndsTheJob()
    {
        QFETCH(QStringList, cardOptions);
        QFETCH(QString, logEnd);
        const QString imagePath = m_dir->filePath("image.bin");
        QVERIFY(writeFile(imagePath, patternedBytes(131072)));
        SimulatedCard card;
        QVERIFY(card.start(QStringList{"--expect", imagePath} + cardOptions));
        platform::WriteProfileInt("Settings", "port", 5);
        platform::WriteProfileString("Settings", "path", imagePath.toStdString());
        platform::WriteProfileString("Ports", "COM5", card.device().toStdString());
        CSerialcommsDlg dlg;
        dlg.initialise();
        const std::string logBefore = dlg.m_editStatus.text();
        // The fake clock moves only with the job's pauses: a wait that is not
        // cut short is cancelled after 30 s, within the test's limit, and
        // fails the test by its time and its log.
        QElapsedTimer elapsed;
        elapsed.start();
        fakes::onPump([&](int pump) {
            if (pump == 1)
                card.command("boot\n");
            if (elapsed.elapsed() > 30000 && !g_bCancel)
                dlg.OnCancel();
        });
        dlg.OnFlash();

        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
        const QString log = QString::fromStdString(dlg.m_editStatus.text().substr(logBefore.size()));
        const QRegularExpression expected(QString(logEnd).replace("DEVICE", QRegularExpression::escape(card.device())) +
                                          "$");
        QVERIFY2(expected.match(log).hasMatch(), qPrintable(log.right(400)));
        QCOMPARE(dlg.m_bTerminated, 1);
        QCOMPARE(dlg.m_bPortOpen, 0);
        QVERIFY(!dlg.m_serial.m_hComm);
        QVERIFY(!dlg.m_btnReset.isEnabled());
    }
};

QTEST_MAIN(TestSerialCard)
#include "test_serial_card.moc"
