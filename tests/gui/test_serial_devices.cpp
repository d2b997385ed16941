// Pointing a COM port at a serial device from the window: the COM Port list's
// tooltip, and the "Serial devices..." entry of the context menu that writes
// the choice to the profile's [Ports] section.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "fakes.h"
#include "platform/profile.h"
#include "platform/serialdevices.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

// A pseudo-terminal: a serial device that is present for as long as it lives.
class Pty {
public:
    // openpty fills both descriptors and the device name; when it fails, path_ stays empty, and
    // the tests check for that before using it.
    Pty()
    {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0)
            path_ = name;
    }
    // Closing both ends when the object goes out of scope ends the device's presence.
    ~Pty()
    {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    // Copying is forbidden because two copies would close the same descriptors twice.
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    const QString& path() const { return path_; }

private:
    // -1 marks a descriptor that was never opened, so the destructor skips it.
    int master_ = -1;
    int slave_ = -1;
    QString path_;
};

}  // namespace

// Each test gets its own configuration folder and its own window, so a profile written by one test
// never reaches the next.
class TestSerialDevices : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    // Kept between start() and cleanup() so the helpers can reach the window; start() replaces any
    // earlier one.
    std::unique_ptr<CSerialcommsDlg> m_dlg;

    // The profile the window reads and writes, read back byte for byte to check what a save left
    // in it.
    QString profile() const { return QString::fromStdString(platform::profilePath().string()); }

    // The profile is written before the window is built and initialised, so the window starts with
    // those ports and settings; empty content leaves the profile as it is.
    CSerialcommsDlg& start(const QByteArray& content = {})
    {
        if (!content.isEmpty())
            writeFile(profile(), content);
        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();
        m_dlg->show();
        return *m_dlg;
    }

    // Relies on the COM Port control being a combo box.
    QComboBox* comPorts() const { return static_cast<QComboBox*>(m_dlg->item(Ctl::ComPort)); }

    // Ports are numbered from 1 and list rows from 0, so COM 3 is row 2. setCurrentIndex alone
    // does not emit activated, which Qt emits only on user interaction, so it is emitted here for
    // the window to react as to a click.
    void selectComPort(int port)
    {
        comPorts()->setCurrentIndex(port - 1);
        emit comPorts()->activated(port - 1);
    }

    // Opens "Serial devices..." from the context menu and hands the dialog to
    // `operate` once it is up. Returns the context menu's entries.
    QStringList openSerialDevices(const std::function<void(QDialog*)>& operate)
    {
        // Filled inside the timer, which fires while sendEvent below is still running the menu, so
        // the list is complete when it is returned.
        QStringList entries;
        // The first timer fires while the context menu is open. It records the entries, queues the
        // second timer before triggering the last entry, so that timer is already pending when the
        // dialog comes up, and then hands the active modal dialog to operate.
        QTimer::singleShot(50, m_dlg.get(), [&] {
            QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // With no popup, nothing is recorded and the empty list fails the caller's
            // comparisons.
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                entries << action->text();
            QTimer::singleShot(50, m_dlg.get(), [&] {
                auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (!dialog)
                    return;
                operate(dialog);
                // A failed check inside `operate` returns early: never leave the dialog waiting.
                if (dialog->isVisible())
                    dialog->reject();
            });
            // The last entry is "Serial devices...", as the entry list checked in
            // choiceIsWrittenToPorts shows.
            menu->actions().last()->trigger();
            menu->close();
        });
        // Opens the window's context menu as if right-clicked five pixels inside its corner.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), m_dlg->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(m_dlg.get(), &event);
        return entries;
    }

    // The port combo counts from 0; selecting the device text first makes the typed text replace
    // it instead of being added to it.
    static void choose(QDialog* dialog, int port, const QString& device)
    {
        dialog->findChild<QComboBox*>("comPort")->setCurrentIndex(port - 1);
        auto* edit = dialog->findChild<QLineEdit*>("device");
        edit->selectAll();
        QTest::keyClicks(edit, device);
    }

    // Clicks the standard button of the dialog's button box, as an operator would.
    static void press(QDialog* dialog, QDialogButtonBox::StandardButton which)
    {
        QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(which), Qt::LeftButton);
    }

private slots:
    // QTest calls init before each test, so each one starts with an empty configuration folder and
    // no boxes or cancel left over.
    void init()
    {
        m_config = temporaryConfigHome();
        resetBoxesAndCancel();
    }

    // The window is destroyed after each test, before the next init replaces the configuration
    // folder.
    void cleanup() { m_dlg.reset(); }

    // COM2 is mapped to a live pseudo-terminal and COM3 to a path under the configuration folder
    // that does not exist, so one tooltip must say present and the other absent.
    void tooltipSaysDeviceAndWhetherPresent()
    {
        Pty pty;
        QVERIFY(!pty.path().isEmpty());
        CSerialcommsDlg& dlg = start(QString("[Settings]\nport=2\n[Ports]\nCOM2=%1\nCOM3=%2/unplugged\n")
                                         .arg(pty.path(), m_config->path())
                                         .toUtf8());
        QCOMPARE(comPorts()->toolTip(), QString("COM 2 opens %1: present, you may open it").arg(pty.path()));
        selectComPort(3);
        QCOMPARE(comPorts()->toolTip(), QString("COM 3 opens %1/unplugged: absent").arg(m_config->path()));
        // The list itself keeps its eight familiar names.
        QCOMPARE(comPorts()->count(), 8);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(comPorts()->itemText(i), QString("COM %1").arg(i + 1));
        // Showing the tooltips must not have ended the program.
        QVERIFY(!dlg.programEnded());
    }

    // The profile starts with a comment line and a blank line, so any rewrite that drops or
    // reorders them shows up in the byte comparison.
    void choiceIsWrittenToPorts()
    {
        Pty pty;
        // The port is created before start() so it exists while the dialog lists devices.
        start("; by hand\n[Settings]\nport=1\n\n[Ports]\nCOM1=/dev/ttyUSB7\n");
        QString shownNow;
        int rows = -1;
        const QStringList entries = openSerialDevices([&](QDialog* dialog) {
            shownNow = dialog->findChild<QLabel*>("now")->text();
            rows = dialog->findChild<QTreeWidget*>("devices")->topLevelItemCount();
            choose(dialog, 4, pty.path());
            press(dialog, QDialogButtonBox::Ok);
        });
        QCOMPARE(entries, (QStringList{"&About Radavirovi...", "Serial devices..."}));
        // Opens on the port selected in the window, saying what it opens now.
        QCOMPARE(shownNow, QString("now /dev/ttyUSB7: ") +
                               QString::fromStdString(platform::statusText(platform::serialDeviceStatus("/dev/ttyUSB7"))));
        // With no device present the list still has one row, so the expected count is at least 1.
        QCOMPARE(rows, std::max<int>(1, platform::presentSerialDevices().size()));
        // The rest of the file, comments included, stays as it was.
        QCOMPARE(readFile(profile()),
                 QByteArray("; by hand\n[Settings]\nport=1\n\n[Ports]\nCOM1=/dev/ttyUSB7\nCOM4=") +
                     pty.path().toUtf8() + "\n");
        // The new mapping takes effect at once: COM 4 now opens the pseudo-terminal.
        QCOMPARE(QString::fromStdString(CSerialPort::DevicePath(4)), pty.path());
        // A successful save shows no message box.
        QVERIFY(fakes::shownTexts().empty());
        QCOMPARE(comPorts()->count(), 8);
    }

    void listedDeviceFillsTheChoice()
    {
        const auto present = platform::presentSerialDevices();
        // The first listed device is the one chosen, so a machine without one cannot run this
        // test.
        if (present.empty())
            QSKIP("this machine has no serial device to list");
        start();
        const QString expected = QString::fromStdString(
            present.front().stableName.empty() ? present.front().device : present.front().stableName);
        openSerialDevices([&](QDialog* dialog) {
            auto* tree = dialog->findChild<QTreeWidget*>("devices");
            tree->setCurrentItem(tree->topLevelItem(0));
            press(dialog, QDialogButtonBox::Ok);
        });
        // The choice is expected under COM1, which the dialog starts on when the profile sets no
        // port; a stable name is preferred to the device path when the device has one.
        QCOMPARE(QString::fromStdString(platform::GetProfileString("Ports", "COM1")), expected);
    }

    // Cancel with a valid path, and OK with a relative one, must each leave the stored profile
    // untouched.
    void cancelAndBadPathsChangeNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("pressOk");
        QTest::addColumn<QString>("problem");
        QTest::newRow("cancelled") << "/dev/ttyUSB3" << false << "";
        QTest::newRow("relative name") << "ttyUSB3" << true << "Give the device's full path, for example /dev/ttyUSB0.";
    }

    void cancelAndBadPathsChangeNothing()
    {
        QFETCH(QString, typed);
        QFETCH(bool, pressOk);
        QFETCH(QString, problem);
        const QByteArray stored = "[Ports]\nCOM2=/dev/ttyACM0\n";
        start(stored);
        QString shownProblem;
        bool stillOpen = false;
        openSerialDevices([&](QDialog* dialog) {
            choose(dialog, 2, typed);
            // OK with a bad path is expected to show the problem and keep the dialog open, after
            // which Cancel closes it.
            if (pressOk) {
                press(dialog, QDialogButtonBox::Ok);
                shownProblem = dialog->findChild<QLabel*>("problem")->text();
                stillOpen = dialog->isVisible();
            }
            press(dialog, QDialogButtonBox::Cancel);
        });
        QCOMPARE(shownProblem, problem);
        // The dialog is still open after OK only in the row where OK was pressed with a bad path.
        QCOMPARE(stillOpen, pressOk);
        QCOMPARE(readFile(profile()), stored);
    }

    // The dialog is expected to show COM 3's stored device; "useDefault" and OK drop that mapping,
    // and for COM 3 the device is then /dev/ttyS2.
    void useDefaultReturnsThePortToItsDefault()
    {
        start("[Ports]\nCOM3=/dev/ttyUSB0\n");
        selectComPort(3);
        openSerialDevices([&](QDialog* dialog) {
            QCOMPARE(dialog->findChild<QLineEdit*>("device")->text(), QString("/dev/ttyUSB0"));
            QTest::mouseClick(dialog->findChild<QPushButton*>("useDefault"), Qt::LeftButton);
            press(dialog, QDialogButtonBox::Ok);
        });
        QCOMPARE(QString::fromStdString(CSerialPort::DevicePath(3)), QString("/dev/ttyS2"));
        QVERIFY(comPorts()->toolTip().startsWith("COM 3 opens /dev/ttyS2: "));
    }

    // The stored profile is 18 bytes and the limit is 8, so rewriting the file cannot succeed.
    void failedSaveSaysSoAndKeepsTheFile()
    {
        const QByteArray stored = "[Settings]\nport=1\n";
        start(stored);
        // The save runs once the dialog has closed, so the limit spans the whole choice.
        FileSizeLimit limit(8);
        openSerialDevices([&](QDialog* dialog) {
            choose(dialog, 1, "/dev/serial/by-id/usb-Example_Adapter_0123456789-if00-port0");
            press(dialog, QDialogButtonBox::Ok);
        });
        // Exactly one box is expected, with this text, and the profile must keep its old bytes.
        QCOMPARE(shownBoxTexts(), QStringList{"Unable to save the serial device in the settings file."});
        QCOMPARE(readFile(profile()), stored);
    }
};

// Builds the application object and runs every test slot of the class in order.
QTEST_MAIN(TestSerialDevices)
#include "test_serial_devices.moc"
