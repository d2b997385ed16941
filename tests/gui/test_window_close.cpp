// Closing the window while a job runs, at every step of the job, in an
// unattended and in an interactive run: the job ends once, writes its closing
// lines once, and nothing touches a widget after it is gone (the suite runs
// under AddressSanitizer, which reports any such use).
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "fake_echo.h"
#include "fake_sockets.h"
#include "fakes.h"
#include "platform/profile.h"
#include "platform/qt/addresswidget.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kImageSize = 5000;  // ten blocks, the last one short

// A TFTP agent that acknowledges everything at once.
void agentAcknowledgesEverything()
{
    fakes::onSend([](const fakes::Datagram& sent) {
        const auto& bytes = sent.bytes;
        if (bytes.size() < 2)
            return;
        const int opcode = bytes[0] << 8 | bytes[1];
        std::uint8_t high = 0, low = 0;
        if (opcode == 3 && bytes.size() >= 4) {  // DATA n: ACK n
            high = bytes[2];
            low = bytes[3];
        } else if (opcode != 2) {  // only a write request gets ACK 0
            return;
        }
        fakes::queueDatagram({0, 4, high, low}, fakes::ipv4(10, 1, 2, 3, 1069));
    });
}

int count(const QStringList& lines, const QString& line) { return static_cast<int>(lines.count(line)); }

const QString kTerminated = "                        PROCESS TERMINATED";
const QString kCardWillReset = "The card will reset at the completion of the flash.";

}  // namespace

class TestWindowClose : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    QTemporaryDir m_files;
    QString m_image;

    // Runs one job from start to end, closing the window at the n-th pump
    // (0: never). Returns the log's lines; closed tells whether the close came.
    QStringList runClosingAt(bool unattended, int n, const QString& how, bool& closed, int& status)
    {
        fakes::resetClock();
        fakes::resetPump();
        fakes::resetBoxes();
        fakes::resetSockets();
        fakes::resetEcho();
        fakes::echoAlwaysAnswers();
        agentAcknowledgesEverything();
        platform::WriteProfileInt("Settings", "mode", 1);

        std::vector<std::string> args{"avrellash"};
        if (unattended)
            args.insert(args.end(), {"image", m_image.toStdString(), "10.1.2.3"});
        auto dlg = std::make_unique<CSerialcommsDlg>(nullptr, args);
        closed = false;
        fakes::onPump([&](int pump) {
            if (pump != n || closed)
                return;
            closed = true;
            if (how == "escape")
                QTest::keyClick(dlg.get(), Qt::Key_Escape);
            else if (how == "button")
                qobject_cast<QAbstractButton*>(dlg->item(Ctl::Close))->click();
            else
                dlg->close();
        });
        if (unattended) {
            status = dlg->doModal();
        } else {
            dlg->initialise();
            dlg->show();
            dlg->m_editFileName.setText(m_image.toStdString());
            const std::uint8_t agent[4] = {10, 1, 2, 3};
            dlg->m_ipAgent.setAddress(agent);
            qobject_cast<QAbstractButton*>(dlg->item(Ctl::Flash))->click();
            status = dlg->programEnded() ? dlg->programStatus() : -1;
        }
        fakes::onPump(nullptr);
        const QStringList lines = linesOf(dlg->m_editStatus.text());
        dlg.reset();
        return lines;
    }

private slots:
    void init()
    {
        m_config = temporaryConfigHome();
        m_image = m_files.path() + "/card.bin";
        QVERIFY(writeFile(m_image, patternedBytes(kImageSize)));
    }

    void closeAtEveryStep_data()
    {
        QTest::addColumn<bool>("unattended");
        QTest::addColumn<QString>("how");
        QTest::newRow("unattended, window close") << true << "window";
        QTest::newRow("unattended, Escape") << true << "escape";
        QTest::newRow("interactive, CLOSE") << false << "button";
        QTest::newRow("interactive, window close") << false << "window";
    }

    void closeAtEveryStep()
    {
        QFETCH(bool, unattended);
        QFETCH(QString, how);
        bool closed = false;
        int status = -1;
        // The whole run once without a close: how it ends by itself.
        const QStringList whole = runClosingAt(unattended, 0, how, closed, status);
        QVERIFY2(whole.contains("Connection closed"), qPrintable(whole.join('\n')));
        QCOMPARE(count(whole, kTerminated), 0);
        const int pumps = fakes::pumpCount();
        QVERIFY(pumps > 10);

        // Every step of the transfer; the long last wait only here and there.
        for (int n = 1; n <= pumps; n += n < 64 ? 1 : 37) {
            const QStringList lines = runClosingAt(unattended, n, how, closed, status);
            const QString where = QString("closed at pump %1 of %2:\n%3").arg(n).arg(pumps).arg(lines.join('\n'));
            QVERIFY2(closed, qPrintable(where));
            QCOMPARE(g_bCancel, 1);
            // One set of closing lines, at the end. A close in the last wait,
            // once the checker request is out, ends a run that did its part.
            QVERIFY2(count(lines, "Connection closed") == 1, qPrintable(where));
            QVERIFY2(lines.indexOf("Connection closed") == lines.size() - 4 ||
                         (lines.last() != kTerminated && lines.indexOf("Connection closed") == lines.size() - 5),
                     qPrintable(where));
            QVERIFY2(count(lines, kTerminated) + count(lines, kCardWillReset) == 1, qPrintable(where));
            QVERIFY2(status >= 0, qPrintable(where));
        }
    }

    // A wrapper whose widget is gone does nothing and reads as empty.
    void wrappersOutliveTheirWidgets()
    {
        platform::Edit log;
        platform::Edit line;
        platform::Button button;
        platform::AddressControl address;
        auto* box = new QPlainTextEdit;
        auto* edit = new QLineEdit;
        auto* flash = new QPushButton;
        auto* fields = new platform::AddressWidget;
        log.bind(box);
        line.bind(edit);
        button.bind(flash);
        address.bind(fields);
        delete box;
        delete edit;
        delete flash;
        delete fields;

        log.replaceSelection("Connection closed\r\n");
        log.setSelection(0, 5);
        log.scrollCaretIntoView();
        QCOMPARE(log.length(), 0);
        QCOMPARE(log.text(), std::string());
        line.setText("x");
        QCOMPARE(line.text(), std::string());
        button.setCheck(1);
        button.click();
        QCOMPARE(button.check(), 0);
        std::uint8_t octets[4] = {1, 2, 3, 4};
        address.setAddress(octets);
        address.address(octets);
        QCOMPARE(octets[0], std::uint8_t{0});
        QVERIFY(!log.isEnabled());
    }
};

QTEST_MAIN(TestWindowClose)
#include "test_window_close.moc"
