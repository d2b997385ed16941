// A fast TFTP upload on the real event loop: the run looks at the window only
// every few milliseconds, not at every packet, and hands the bar and Bytes
// Sent to it only when they would look different; it must still act on CLOSE
// at once, and the bar and the count must still move and end right. The agent
// is the scripted one behind the fake socket layer, which answers at once, so
// the upload runs as fast as this machine can.
#include <algorithm>
#include <chrono>

#include <QAbstractButton>
#include <QLineEdit>
#include <QProgressBar>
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

    void barAndBytesSentMoveDuringFastUpload()
    {
        fakes::resetClock();
        fakes::resetBoxes();
        fakes::resetSockets();
        fakes::resetEcho();
        g_bCancel = 0;
        fakes::FakeAgent agent;
        QTemporaryDir files;
        const QString path = files.filePath("card.bin");
        const int size = 8 * 1024 * 1024 + 300;
        QVERIFY(writeFile(path, QByteArray(size, 'c')));
        peers::TftpWindow window(agent.dotted().toStdString(), path);
        auto* bar = qobject_cast<QProgressBar*>(window.dlg->item(Ctl::Progress));
        auto* bytesSent = qobject_cast<QLineEdit*>(window.dlg->item(Ctl::BytesSent));
        QVERIFY(bar && bytesSent);

        // What the window holds each time it is looked at during the upload.
        QList<int> bars;
        QList<qint64> counts;
        QTimer sampler;
        sampler.setInterval(1);
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            bars << bar->value();
            counts << bytesSent->text().toLongLong();
        });
        sampler.start();
        window.clickFlash();
        sampler.stop();
        QCoreApplication::processEvents();

        QVERIFY(agent.completed("image.bin"));
        QCOMPARE(bytesSent->text(), QString::number(size));
        QCOMPARE(bar->value(), 0);  // the run ends with an empty bar
        // Both moved in several steps, never backwards until the bar was emptied at the end.
        const qsizetype lastFull = bars.lastIndexOf(bar->maximum());
        const QList<int> barDuring = lastFull >= 0 ? bars.first(lastFull + 1) : bars;
        QVERIFY2(std::is_sorted(barDuring.begin(), barDuring.end()), qPrintable(QString::number(bars.size())));
        QVERIFY2(QSet<int>(barDuring.begin(), barDuring.end()).size() >= 3, qPrintable(QString::number(bars.size())));
        QVERIFY(std::is_sorted(counts.begin(), counts.end()));
        QSet<qint64> between;
        for (qint64 count : counts) {
            QCOMPARE(count % 8192 == 0 || count == size, true);
            if (count > 0 && count < size)
                between << count;
        }
        QVERIFY2(between.size() >= 2, qPrintable(QString::number(counts.size())));
    }
};

QTEST_MAIN(TestWindowTftpClose)
#include "test_window_tftp_close.moc"
