// CLOSE during a fast TFTP upload, on the real event loop: the run looks at
// the window only every few milliseconds, not at every packet, and must still
// act on CLOSE at once. The agent is the scripted one behind the fake socket
// layer, which answers at once, so the upload runs as fast as this machine can.
#include <chrono>

#include <QAbstractButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "fake_echo.h"
#include "fake_sockets.h"
#include "fakes.h"
#include "platform/pump.h"
#include "tests/peers/tftp_window.h"
#include "tests/support/fake_agent.h"
#include "tests/support/testsupport.h"

class TestWindowTftpClose : public QObject {
    Q_OBJECT

private slots:
    void closeDuringFastUpload()
    {
        fakes::resetClock();
        fakes::resetBoxes();
        fakes::resetSockets();
        fakes::resetEcho();
        g_bCancel = 0;
        fakes::FakeAgent agent;
        QTemporaryDir files;
        const QString path = files.filePath("card.bin");
        // Far more than a loaded machine sends in the time before CLOSE.
        QVERIFY(writeFile(path, QByteArray(64 * 1024 * 1024, 'c')));
        peers::TftpWindow window(agent.dotted().toStdString(), path);

        using Clock = std::chrono::steady_clock;
        Clock::time_point closedAt;
        int blockAtClose = -1;
        QTimer::singleShot(300, [&] {
            blockAtClose = window.dlg->m_tftp.m_nBlock;
            closedAt = Clock::now();
            qobject_cast<QAbstractButton*>(window.dlg->item(Ctl::Close))->click();
        });
        window.clickFlash();
        const auto runEndedAfterClose = Clock::now() - closedAt;

        // The click came while the file was on its way, and ended the run.
        QVERIFY2(blockAtClose > 1, qPrintable(QString::number(blockAtClose)));
        QVERIFY(!agent.completed("image.bin"));
        QCOMPARE(g_bCancel, 1);
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        // 50 ms is the aim; the bound is generous for a machine shared with other work.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runEndedAfterClose).count();
        QVERIFY2(ms < 1000, qPrintable(QString::number(ms)));
        // The bar moved while the file went out.
        QVERIFY(window.dlg->m_nBytesSent > 0);
    }
};

QTEST_MAIN(TestWindowTftpClose)
#include "test_window_tftp_close.moc"
