// The main window as the operator meets it: start-up states, mode switching,
// the status log, the keys, and how CLOSE ends the program.
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "fakes.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

// Which of the mode-dependent controls are enabled, as one comparable text.
QString enabledState(CSerialcommsDlg& dlg)
{
    // Maps a control to "1" when it is enabled and "0" when not.
    auto flag = [](const platform::Control& control) { return control.isEnabled() ? "1" : "0"; };
    // "local" is 1 only when both the host name and the local address edits are enabled.
    return QString("com=%1 reset=%2 serial=%3 ip=%4 local=%5 ping=%6")
        .arg(flag(dlg.m_cbComPort), flag(dlg.m_btnReset), flag(dlg.m_chkSerial), flag(dlg.m_ipAgent),
             dlg.m_editHostName.isEnabled() && dlg.m_editLocalAddress.isEnabled() ? "1" : "0", flag(dlg.m_btnPing));
}

}  // namespace

// Each test starts the real dialog from a chosen stored mode and file type, shows it, and drives
// it with mouse clicks, keys and timers.
class TestWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<CSerialcommsDlg> m_dlg;

    CSerialcommsDlg& startWith(int mode, int type)
    {
        // Written before the dialog is built, because initialise reads mode and type from the
        // profile.
        platform::WriteProfileInt("Settings", "mode", mode);
        platform::WriteProfileInt("Settings", "type", type);
        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();
        // Shown so mouse and key events from QTest reach real, visible widgets.
        m_dlg->show();
        return *m_dlg;
    }

    void clickCheckBox(int id)
    {
        // A stretched check box's centre can lie beyond its box: click near the left edge.
        QWidget* box = m_dlg->item(id);
        // Six pixels in from the left, halfway down the box.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

    void chooseFileType(int index)
    {
        auto* combo = static_cast<QComboBox*>(m_dlg->item(Ctl::FileType));
        combo->setCurrentIndex(index);
        // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice,
        // so the signal is sent here to run the dialog's handler.
        emit combo->activated(index);
    }

private slots:
    void init()
    {
        m_config = temporaryConfigHome();
        // The checks on g_bCancel and on shown boxes depend on these starting clear for each test.
        resetBoxesAndCancel();
    }

    void cleanup() { m_dlg.reset(); }

    // The COM port is enabled only in serial mode with an image, and the reset button only after
    // an image is chosen in serial mode; in TFTP mode the IP, local and ping controls stay enabled
    // whatever the file type.
    void enabledStates_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("expected");
        QTest::newRow("start serial image") << 0 << 0 << "" << "com=1 reset=0 serial=1 ip=0 local=0 ping=0";
        QTest::newRow("start serial config") << 0 << 1 << "" << "com=0 reset=0 serial=0 ip=0 local=0 ping=0";
        QTest::newRow("start tftp image") << 1 << 0 << "" << "com=0 reset=0 serial=1 ip=1 local=1 ping=1";
        QTest::newRow("start tftp config") << 1 << 1 << "" << "com=0 reset=0 serial=0 ip=1 local=1 ping=1";
        // Clicking the TFTP box while in TFTP mode switches to serial mode; the configuration file
        // type stays selected.
        QTest::newRow("switch to serial, config kept") << 1 << 1 << "tftp" << "com=1 reset=0 serial=0 ip=0 local=0 ping=0";
        QTest::newRow("switch to tftp") << 0 << 0 << "serial" << "com=0 reset=0 serial=1 ip=1 local=1 ping=1";
        QTest::newRow("image chosen in serial") << 0 << 1 << "image" << "com=1 reset=1 serial=1 ip=0 local=0 ping=0";
        QTest::newRow("image chosen in tftp") << 1 << 1 << "image" << "com=0 reset=0 serial=1 ip=1 local=1 ping=1";
        QTest::newRow("config chosen in serial") << 0 << 0 << "config" << "com=0 reset=0 serial=0 ip=0 local=0 ping=0";
        QTest::newRow("config chosen in tftp") << 1 << 0 << "config" << "com=0 reset=0 serial=0 ip=1 local=1 ping=1";
    }

    void enabledStates()
    {
        QFETCH(int, mode);
        QFETCH(int, type);
        QFETCH(QString, action);
        QFETCH(QString, expected);
        CSerialcommsDlg& dlg = startWith(mode, type);
        if (action == "serial")
            clickCheckBox(Ctl::Serial);
        else if (action == "tftp")
            clickCheckBox(Ctl::Tftp);
        else if (action == "image")
            chooseFileType(0);
        else if (action == "config")
            chooseFileType(1);
        QCOMPARE(enabledState(dlg), expected);
        // In every row exactly one of the two mode boxes is checked.
        QVERIFY(dlg.m_chkSerial.check() != dlg.m_chkTftp.check());
    }

    void instructionTexts()
    {
        CSerialcommsDlg& dlg = startWith(0, 0);
        const std::string serial = logText({
            "                       SERIAL FLASH INSTRUCTIONS", "  ",
            "-Set DIL switches on the card to Service Upgrade Mode (1 Up, 2 Down).", "  ",
            "-Configure the 'Serial Port Settings' by selecting an available COM Port.", "  ",
            "-Configure the 'File Settings' by selecting the file's name and type.", "  ",
            "-Click on the FLASH button.", "  ",
            "-Reboot the card to begin the file transfer.", "  ",
            "              DO NOT INTERRUPT THE FLASH PROCESS",
            "              UNTIL IT IS COMPLETED, OTHERWISE,",
            "              THE AGENT MAY BECOME UNSTABLE.", "  ",
            "-For TFTP Flash, select the TFTP box under 'Transfer Mode'.", "  "});
        const std::string tftp = logText({
            "                        TFTP FLASH INSTRUCTIONS", "  ",
            "-Configure the 'TFTP Settings' by entering the agent's IP address.", "  ",
            "-Configure the 'File Settings' by selecting the file's name and type.", "  ",
            "-Click on the PING button to verify the TFTP connection to the agent.", "  ",
            "-Click on the FLASH button to begin the flash process.", "  ",
            "              DO NOT INTERRUPT THE FLASH PROCESS",
            "              UNTIL IT IS COMPLETED, OTHERWISE,",
            "              THE AGENT MAY BECOME UNSTABLE.", "  ",
            "-For Serial Flash, select the Serial box under 'Transfer Mode'.", "  "});
        QCOMPARE(dlg.m_editStatus.text(), serial);
        // This line is gone after the switch: a mode switch replaces the whole log with the other
        // mode's instructions.
        dlg.AppendStatus("a job line");
        // The serial box is already checked, and clicking it switches to TFTP, as
        // clickOnCheckedBoxFlipsMode checks.
        clickCheckBox(Ctl::Serial);
        QCOMPARE(dlg.m_editStatus.text(), tftp);
        clickCheckBox(Ctl::Serial);
        QCOMPARE(dlg.m_editStatus.text(), serial);
    }

    void clickOnCheckedBoxFlipsMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("box");
        QTest::newRow("serial box in serial mode") << 0 << Ctl::Serial;
        QTest::newRow("tftp box in tftp mode") << 1 << Ctl::Tftp;
    }

    void clickOnCheckedBoxFlipsMode()
    {
        QFETCH(int, mode);
        QFETCH(int, box);
        CSerialcommsDlg& dlg = startWith(mode, 0);
        clickCheckBox(box);
        // 1 - mode gives the other mode: 0 becomes 1 and 1 becomes 0.
        QCOMPARE(dlg.m_nTransferMode, 1 - mode);
        QCOMPARE(dlg.m_chkTftp.check(), 1 - mode);
        QCOMPARE(dlg.m_chkSerial.check(), mode);
    }

    void configThenImageEnablesResetInSerial()
    {
        CSerialcommsDlg& dlg = startWith(0, 0);
        QVERIFY(!dlg.m_btnReset.isEnabled());
        // Reset was disabled at the start with an image selected; it becomes enabled only once an
        // image is chosen after a configuration file.
        chooseFileType(1);
        chooseFileType(0);
        QVERIFY(dlg.m_btnReset.isEnabled());
        QCOMPARE(dlg.m_nFileType, 0);
    }

    void storedModeOtherThanOneStartsSerial()
    {
        // A stored mode of 2 starts in serial mode: only 1 selects TFTP.
        CSerialcommsDlg& dlg = startWith(2, 0);
        QCOMPARE(dlg.m_nTransferMode, 0);
        QCOMPARE(dlg.m_chkSerial.check(), 1);
        QCOMPARE(dlg.m_chkTftp.check(), 0);
    }

    void closeEndsProgramWithExitCode_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("CLOSE button") << "button";
        QTest::newRow("Escape key") << "escape";
        QTest::newRow("window close") << "window";
    }

    void closeEndsProgramWithExitCode()
    {
        QFETCH(QString, how);
        CSerialcommsDlg& dlg = startWith(1, 0);
        // Set beforehand; whichever way the window is closed, the program must end with this code.
        dlg.m_nExitCode = ExitCode::FileProblem;
        if (how == "button")
            QTest::mouseClick(dlg.item(Ctl::Close), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(&dlg, Qt::Key_Escape);
        else
            dlg.close();
        QVERIFY(dlg.programEnded());
        QCOMPARE(dlg.programStatus(), ExitCode::FileProblem);
        // Closing sets the cancel flag that running job loops check.
        QCOMPARE(g_bCancel, 1);
        const QStringList lines = linesOf(dlg.m_editStatus.text());
        // At least four lines must exist before the last four are compared.
        QVERIFY(lines.size() >= 4);
        QCOMPARE(lines.mid(lines.size() - 4),
                 (QStringList{"Connection closed", "  ", "  ", "                        PROCESS TERMINATED"}));
    }

    void enterNeverEndsTheProgram()
    {
        CSerialcommsDlg& dlg = startWith(0, 0);
        const std::string before = dlg.m_editStatus.text();
        dlg.item(Ctl::FileName)->setFocus();
        // Return in the File Name edit must neither start a job nor end the program.
        QTest::keyClick(dlg.item(Ctl::FileName), Qt::Key_Return);
        QVERIFY(!dlg.programEnded());
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.m_editStatus.text(), before);  // no job started

        // On a focused push button, Enter presses that button.
        dlg.item(Ctl::Browse)->setFocus();
        QTest::keyClick(dlg.item(Ctl::Browse), Qt::Key_Return);
        // QTRY_COMPARE polls for a while, so a dialog that opens only on a later event-loop turn
        // still counts.
        QTRY_COMPARE(fakes::fileDialogsShown(), 1);
        QVERIFY(!dlg.programEnded());
    }

    void browseFillsFileNameAndKeepsSettings()
    {
        CSerialcommsDlg& dlg = startWith(1, 0);
        dlg.m_serial.m_nComPort = 5;
        // The fake file dialog returns this path on the next Browse.
        fakes::answerNextFileDialog(std::string("/srv/fw/card.bin"));
        QTest::mouseClick(dlg.item(Ctl::Browse), Qt::LeftButton);
        QCOMPARE(dlg.m_editFileName.text(), std::string("/srv/fw/card.bin"));
        QCOMPARE(dlg.m_strBrowsePath, std::string("/srv/fw/card.bin"));
        // The next mode switch still goes from TFTP to Serial.
        QCOMPARE(dlg.m_nTransferMode, 1);
        QCOMPARE(dlg.m_serial.m_nComPort, 5);
        clickCheckBox(Ctl::Tftp);
        QCOMPARE(dlg.m_nTransferMode, 0);

        // No answer acts like a cancelled file dialog, and the file name already shown stays.
        fakes::answerNextFileDialog(std::nullopt);
        QTest::mouseClick(dlg.item(Ctl::Browse), Qt::LeftButton);
        QCOMPARE(dlg.m_editFileName.text(), std::string("/srv/fw/card.bin"));
    }

    void nestedPumpRunsCloseAndJobSeesCancel()
    {
        CSerialcommsDlg& dlg = startWith(0, 0);
        // A zero timer posts the CLOSE click, so it can run only when events are processed.
        QTimer::singleShot(0, &dlg, [&dlg] { QTest::mouseClick(dlg.item(Ctl::Close), Qt::LeftButton); });
        // What a job loop does between its steps.
        for (int turn = 0; turn < 100 && g_bCancel == 0; ++turn) {
            QTest::qWait(1);
            // The close must be handled inside PumpMessages, as it would be between a job's steps,
            // and the job then sees g_bCancel set.
            PumpMessages();
        }
        QCOMPARE(g_bCancel, 1);
        QVERIFY(dlg.programEnded());
    }

    void aboutBoxOpensFromF1AndContextMenu()
    {
        CSerialcommsDlg& dlg = startWith(0, 0);
        QStringList seen;
        // Runs while the modal About box runs its own event loop inside the F1 handler; it records
        // the title and every non-empty label text, then closes the box with Escape.
        auto closeAboutBox = [&seen] {
            QWidget* box = QApplication::activeModalWidget();
            // If no modal box is open, nothing is recorded and the comparison below fails.
            if (!box)
                return;
            seen << box->windowTitle();
            for (auto* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    seen << label->text();
            QTest::keyClick(box, Qt::Key_Escape);
        };
        QTimer::singleShot(50, &dlg, closeAboutBox);
        QTest::keyClick(&dlg, Qt::Key_F1);
        QCOMPARE(seen, (QStringList{"About RadavIrovi", "Corvane ", "Revision 1.0.5"}));
        QVERIFY(!dlg.programEnded());

        seen.clear();
        // The context menu runs its own event loop inside sendEvent; this timer checks the first
        // entry, arms the timer that closes the About box, then triggers the entry and closes the
        // menu.
        QTimer::singleShot(50, &dlg, [&] {
            QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            QCOMPARE(menu->actions().first()->text(), QString("&About Radavirovi..."));
            QTimer::singleShot(50, &dlg, closeAboutBox);
            menu->actions().first()->trigger();
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&dlg, &event);
        // value(0) gives an empty string when nothing was seen, so the comparison fails without
        // indexing past the end of the list.
        QCOMPARE(seen.value(0), QString("About RadavIrovi"));
    }

    void appendedLinesLandAtTheEnd_data()
    {
        QTest::addColumn<int>("logSize");
        QTest::newRow("text selected in a short log") << 0;
        // A long log with an empty selection in its middle, standing for a caret placed there.
        QTest::newRow("caret placed in a log of 70000 characters") << 70000;
    }

    void appendedLinesLandAtTheEnd()
    {
        QFETCH(int, logSize);
        CSerialcommsDlg& dlg = startWith(0, 0);
        const std::string filler(99, 'x');
        // Adds 99-character lines until the log has at least logSize characters; with 0, nothing
        // is added.
        while (dlg.m_editStatus.length() < logSize)
            dlg.AppendStatus(filler);
        const std::string before = dlg.m_editStatus.text();
        if (logSize == 0)
            dlg.m_editStatus.setSelection(5, 40);
        else
            dlg.m_editStatus.setSelection(logSize / 2, logSize / 2);
        dlg.AppendStatus("Sending file: image.bin");
        // The new line goes after the last character, followed by "\r\n", whatever was selected or
        // wherever the caret was.
        QCOMPARE(dlg.m_editStatus.text(), before + "Sending file: image.bin\r\n");
    }
};

// Creates the application object and runs every private slot, with init and cleanup around each
// test and each data row.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
