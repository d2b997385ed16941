// A serial upgrade as the operator runs it: FLASH pressed in the real window,
// the simulated card on a pseudo-terminal as COM 3, the real clock and line.
#include <memory>
#include <string>

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "fakes.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"
#include "tests/peers/simulated_card.h"
#include "tests/support/testsupport.h"

// Drives one serial upgrade end to end against a simulated card running on a pseudo-terminal,
// checking what the card received and what the window logged.
class TestSerialUpgrade : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    // A fresh configuration folder keeps the profile settings written by this test from reaching
    // other tests.
    void init()
    {
        m_dir = temporaryConfigHome();
        resetBoxesAndCancel();
    }

    void flashThenResetUnit()
    {
        // 131072 plus 777 bytes, so the image does not end on a 131072-byte boundary.
        const QByteArray image = patternedBytes(131072 + 777);
        const QString imagePath = m_dir->filePath("image.bin");
        const QString receivedPath = m_dir->filePath("received.bin");
        QVERIFY(writeFile(imagePath, image));
        SimulatedCard card;
        // The card is told which image to expect and where to save what it receives, so the bytes
        // can be compared below.
        QVERIFY(card.start({"--expect", imagePath, "--save", receivedPath}));

        // The profile is written before the window is built, so initialise picks up COM 3, the
        // card's device and the image path.
        platform::WriteProfileInt("Settings", "port", 3);
        platform::WriteProfileInt("Settings", "mode", 0);
        platform::WriteProfileString("Settings", "path", imagePath.toStdString());
        platform::WriteProfileString("Ports", "COM3", card.device().toStdString());
        CSerialcommsDlg dlg;
        dlg.initialise();
        dlg.show();
        // Only log text added after this point is compared, whatever the window wrote while
        // starting.
        const std::string logBefore = dlg.m_editStatus.text();

        // The operator reboots the card once FLASH is pressed.
        QTimer::singleShot(300, [&] { card.command("boot\n"); });
        QTest::mouseClick(dlg.item(Ctl::Flash), Qt::LeftButton);

        // A failure message lists everything the card reported.
        QVERIFY2(card.waitFor("verdict"), qPrintable(card.seen().join(" | ")));
        QVERIFY2(card.seen().contains("image ok"), qPrintable(card.seen().join(" | ")));
        QVERIFY2(readFile(receivedPath) == image, "the card must receive the image byte for byte");
        const std::string waiting = "Waiting for the card to reboot on COM 3 (" + card.device().toStdString() + ")...";
        QCOMPARE(dlg.m_editStatus.text().substr(logBefore.size()),
                 logText({waiting, SimulatedCard::kMenu, SimulatedCard::kMenuAnswer, "Sending file: image.bin",
                          "Set DIL switches to OFF and click the RESET UNIT button."}));
        // Both counts must equal the whole image size, written in decimal.
        QCOMPARE(dlg.m_editBytesSent.text(), std::to_string(image.size()));
        QCOMPARE(dlg.m_editFileLength.text(), std::to_string(image.size()) + " bytes");
        QVERIFY(dlg.m_btnReset.isEnabled());
        QVERIFY(fakes::shownTexts().empty());

        QTest::mouseClick(dlg.item(Ctl::ResetUnit), Qt::LeftButton);
        QVERIFY2(card.waitFor("reset"), qPrintable(card.seen().join(" | ")));
        // After the reset the card must report nothing more for 300 ms.
        QCOMPARE(card.nextEvent(300), QString());
        QCOMPARE(dlg.m_editStatus.text().substr(logBefore.size()),
                 logText({waiting, SimulatedCard::kMenu, SimulatedCard::kMenuAnswer, "Sending file: image.bin",
                          "Set DIL switches to OFF and click the RESET UNIT button.", "  ", "  ",
                          "Please wait while the flash process is being finalized.",
                          "The card will reset at the completion of the flash."}));
        // Once the reset has been sent, the reset button is disabled again and the port is closed.
        QVERIFY(!dlg.m_btnReset.isEnabled());
        QCOMPARE(dlg.m_bPortOpen, 0);
    }
};

// Builds the application object and runs every test slot of the class in order.
QTEST_MAIN(TestSerialUpgrade)
#include "test_serial_upgrade.moc"
