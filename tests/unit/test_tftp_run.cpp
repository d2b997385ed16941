// FLASH in TFTP mode through the real window, on the fake socket, echo and
// clock layers, against a small scripted agent (tests/support/fake_agent.h):
// the agent's faults, files that change while they are sent, cancels, the
// unattended end and the missing right to ping. Needs no root and no network;
// waits of seconds pass on the fake clock at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "fake_echo.h"
#include "fake_sockets.h"
#include "fakes.h"
#include "platform/pump.h"
#include "tests/peers/tftp_window.h"
#include "tests/support/fake_agent.h"
#include "tests/support/testsupport.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 512;

void clickButton(CSerialcommsDlg& dlg, int id) { qobject_cast<QAbstractButton*>(dlg.item(id))->click(); }

std::string dotted(const fakes::FakeAgent& agent) { return agent.dotted().toStdString(); }

// What the run wrote to standard error for its script.
QStringList scriptLines()
{
    QStringList lines;
    for (const auto& line : fakes::scriptLines())
        lines << QString::fromStdString(line);
    return lines;
}

// Sets the file's times an hour back, as for a file made well before the
// upload: a rewrite during the test then shows, however coarse the clock of
// the file system.
void ageFile(const QString& path)
{
    const timespec hourAgo{::time(nullptr) - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    ::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, 0);
}

}  // namespace

Q_DECLARE_METATYPE(fakes::FakeAgent::Faults)

class TestTftpRun : public QObject {
    Q_OBJECT

    QTemporaryDir m_files;

    QString makeFile(const QString& name, const QByteArray& content)
    {
        const QString path = m_files.filePath(name);
        writeFile(path, content);
        ageFile(path);
        return path;
    }

private slots:
    void init()
    {
        fakes::resetClock();
        fakes::resetPump();
        fakes::resetBoxes();
        fakes::resetSockets();
        fakes::resetEcho();
    }

    // The agent's faults. 5000 bytes: DATA blocks 1 to 10, the last one 392 bytes.
    void faults_data()
    {
        using Faults = fakes::FakeAgent::Faults;
        QTest::addColumn<Faults>("faults");
        QTest::addColumn<bool>("pingsSilent");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<QStringList>("expectedLines");  // each must be in the log
        QTest::addColumn<QStringList>("expectedBoxes");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("storedComplete");
        QTest::addColumn<int>("blocksSentAgain");  // -1: not looked at
        QTest::addColumn<int>("maxSeconds");        // of fake time the run may take

        const QStringList none;
        auto faults = [](auto change) {
            Faults f;
            change(f);
            return f;
        };
        QTest::newRow("no fault") << Faults{} << false << "card.bin" << none << none << 0 << true << 0 << 2;
        QTest::newRow("one lost ACK is healed")
            << faults([](Faults& f) { f.loseAck = {3}; }) << false << "card.bin" << none << none << 0 << true << 1 << 7;
        QTest::newRow("lost ACK of the write request is healed")
            << faults([](Faults& f) { f.loseAck = {0}; }) << false << "card.bin" << none << none << 0 << true << 0 << 7;
        QTest::newRow("lost ACK of the last block is awaited 20 s and healed")
            << faults([](Faults& f) { f.loseAck = {10}; }) << false << "card.bin" << none << none << 0 << true << 1 << 22;
        QTest::newRow("four lost ACKs across the file")
            << faults([](Faults& f) { f.loseAck = {2, 4, 6, 8}; }) << false << "card.bin"
            << QStringList{"Time out on ACK. block: 8"} << QStringList{"File Error"} << 3 << false << 3 << 30;
        QTest::newRow("ERROR 2 at block 3")
            << faults([](Faults& f) {
                   f.errorAt = 3;
                   f.errorCode = 2;
               })
            << false << "card.bin" << QStringList{"ERROR: error code: 2 msg: Access violation"}
            << QStringList{"Server error TFTPERROR"} << 3 << false << 0 << 7;
        QTest::newRow("ERROR 3 refusing the write request")
            << faults([](Faults& f) {
                   f.errorAt = 0;
                   f.errorCode = 3;
               })
            << false << "card.bin" << QStringList{"ERROR: error code: 3 msg: Disk full or allocation exceeded"}
            << QStringList{"Server error TFTPERROR"} << 3 << false << 0 << 7;
        // An agent that explains at length is still refusing, at once.
        QTest::newRow("ERROR longer than a packet")
            << faults([](Faults& f) {
                   f.errorAt = 4;
                   f.errorCode = 3;
                   f.errorMessageLength = 700;
               })
            << false << "card.bin" << QStringList{"ERROR: error code: 3 msg: Disk full or allocation exceeded"}
            << QStringList{"Server error TFTPERROR"} << 3 << false << 0 << 7;
        QTest::newRow("ERROR code above 127 as sent")
            << faults([](Faults& f) {
                   f.errorAt = 2;
                   f.errorCode = 0x8001;
               })
            << false << "card.bin" << QStringList{"ERROR: error code: 32769 msg: Unknown error"}
            << QStringList{"Server error TFTPERROR"} << 3 << false << 0 << 7;
        QTest::newRow("duplicate ACKs")
            << faults([](Faults& f) { f.duplicateAcks = true; }) << false << "card.bin" << none << none << 0 << true
            << 0 << 7;
        QTest::newRow("ACK naming a block not yet sent")
            << faults([](Faults& f) { f.wrongAckAt = 4; }) << false << "card.bin" << none << none << 0 << true << 0
            << 7;
        // A server re-sends its last ACK while it waits for a block that went missing.
        QTest::newRow("older ACK before the right one")
            << faults([](Faults& f) { f.staleAckAt = 4; }) << false << "card.bin" << none << none << 0 << true << 0
            << 7;
        QTest::newRow("ACK from another port of the agent first")
            << faults([](Faults& f) { f.otherPortAt = 5; }) << false << "card.bin" << none << none << 0 << true << 0
            << 7;
        QTest::newRow("agent falls silent during the file")
            << faults([](Faults& f) { f.silentFrom = 6; }) << false << "card.bin"
            << QStringList{"Time out on ACK. block: 6"} << QStringList{"File Error"} << 3 << false << -1 << 30;
        QTest::newRow("agent never answers a ping")
            << Faults{} << true << "card.bin" << QStringList{"Unable to contact server."} << none << 1 << false << 0
            << 30;
        QTest::newRow("update.BIN") << Faults{} << false << "update.BIN" << none << QStringList{"Invalid file type!"}
                                    << 2 << false << 0 << 7;
        QTest::newRow("a.bin.txt is accepted") << Faults{} << false << "a.bin.txt" << none << none << 0 << true << 0
                                               << 7;
    }

    void faults()
    {
        using Faults = fakes::FakeAgent::Faults;
        QFETCH(Faults, faults);
        QFETCH(bool, pingsSilent);
        QFETCH(QString, localName);
        QFETCH(QStringList, expectedLines);
        QFETCH(QStringList, expectedBoxes);
        QFETCH(int, exitCode);
        QFETCH(bool, storedComplete);
        QFETCH(int, blocksSentAgain);
        QFETCH(int, maxSeconds);

        fakes::FakeAgent agent(faults);
        if (pingsSilent)
            fakes::echoNeverAnswers();
        const QByteArray content = peers::sampleFile(5000, 5000);
        peers::TftpWindow window(dotted(agent), makeFile(localName, content));
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, exitCode);
        QCOMPARE(shownBoxTexts(), expectedBoxes);
        for (const auto& line : expectedLines)
            QVERIFY2(window.logHas(line), qPrintable("missing log line: " + line));
        QCOMPARE(window.lastLines(exitCode == 0 ? 5 : 4),
                 exitCode == 0 ? peers::kImageClosingLines : peers::kTerminatedClosingLines);
        QCOMPARE(agent.completed("image.bin") && agent.stored("image.bin") == content.toStdString(), storedComplete);
        if (storedComplete)
            QCOMPARE(agent.count("complete image.bin 5000 bytes"), 1);
        if (blocksSentAgain >= 0)
            QCOMPARE(agent.count("duplicate data"), blocksSentAgain);
        if (pingsSilent)
            QCOMPARE(agent.count("wrq"), 0);
        QCOMPARE(agent.count("rrq tftpchk.hex to port 69"), exitCode == 0 ? 1 : 0);
        QCOMPARE(agent.count("stray"), 0);
        QCOMPARE(agent.count("out of order"), 0);
        // The interactive run's last wait (5 s) is not the agent's to shorten when it stays silent.
        QVERIFY2(fakes::clockMillis() <= (maxSeconds + 5) * 1000, qPrintable(QString::number(fakes::clockMillis())));
    }

    // The acknowledgement of the last block, which ends the file, is awaited 20
    // seconds before the block goes again; every other one 5 seconds. Whole-
    // second clock readings: a wait of n seconds ends after more than n - 1.
    void lostAcknowledgementWaits_data()
    {
        QTest::addColumn<int>("lostBlock");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::newRow("last block: 20 s") << 10 << 19'000 << 21'000;
        QTest::newRow("a middle block: 5 s") << 3 << 4'000 << 6'000;
        QTest::newRow("the write request: 5 s") << 0 << 4'000 << 6'000;
    }

    void lostAcknowledgementWaits()
    {
        QFETCH(int, lostBlock);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        fakes::FakeAgent::Faults faults;
        faults.loseAck = {lostBlock};
        fakes::FakeAgent agent(faults);
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", peers::sampleFile(5000, 6)));
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QCOMPARE(agent.count(lostBlock == 0 ? "duplicate wrq" : QString("duplicate data %1").arg(lostBlock)), 1);
        // Without the loss the run costs two pauses of 200 ms and two pings of 1 ms.
        const std::int64_t lost = fakes::clockMillis() - 402;
        QVERIFY2(lost > minMs && lost <= maxMs, qPrintable(QString::number(lost)));
    }

    // A datagram that is not the awaited ACK, with 2 seconds or less of the wait
    // left, must not leave the rest of the wait deaf: CLOSE then still ends the
    // wait itself, as a cancel, long before its deadline.
    void closeAfterStrayDatagramLateInWait()
    {
        fakes::FakeAgent::Faults faults;
        faults.silentFrom = 3;
        fakes::FakeAgent agent(faults);
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", peers::sampleFile(10 * kBlock + 9, 9)));
        const platform::SocketAddress otherPort = fakes::ipv4(10, 0, 0, 5, 50000);
        std::int64_t blockSentAt = -1;
        std::int64_t closedAt = -1;
        bool straySent = false;
        int pumpsSinceStray = 0;
        fakes::onPump([&](int) {
            // Block 3 is on its way while m_nBlock is 4, and the agent leaves it unanswered.
            if (closedAt >= 0 || window.dlg->m_tftp.m_nBlock != 4)
                return;
            if (blockSentAt < 0) {
                blockSentAt = fakes::clockMillis();
            } else if (!straySent) {
                // Past 3 of the wait's 5 seconds: by the whole-second clock, 1 or 2 are left.
                if (fakes::clockMillis() - blockSentAt < 3100)
                    return;
                fakes::queueDatagram({0, 4, 0, 1}, otherPort);
                straySent = true;
            } else if (window.dlg->m_tftp.m_addrPeer.port == otherPort.port && ++pumpsSinceStray == 2) {
                // The client has taken the datagram and the wait has gone on.
                closedAt = fakes::clockMillis();
                clickButton(*window.dlg, Ctl::Close);
            }
        });
        window.clickFlash();

        QVERIFY(straySent);
        QVERIFY(closedAt > 0);
        QVERIFY2(closedAt - blockSentAt < 4000, qPrintable(QString::number(closedAt - blockSentAt)));
        QCOMPARE(QString(window.dlg->m_tftp.m_szReport), QString("Cancelled."));
        QVERIFY(fakes::clockMillis() - closedAt < 1000);
        QCOMPARE(g_bCancel, 1);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QVERIFY(!window.logHas("Time out on ACK. block: 3"));
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        QCOMPARE(shownBoxTexts(), QStringList{});
        QCOMPARE(agent.count("duplicate data"), 0);
        QVERIFY(!agent.completed("image.bin"));
    }

    // A file rewritten while it is sent would reach the card as old blocks and
    // new ones: the run ends as a file problem before the last block and the
    // checker request, and says why (unattended, on standard error as well).
    void fileChangedDuringUpload_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("unattended");
        QTest::newRow("rewritten whole, same size (cp)") << "rewrite" << 40 * kBlock + 100 << false;
        QTest::newRow("a block overwritten in place (dd conv=notrunc)") << "overwrite" << 40 * kBlock + 100 << false;
        QTest::newRow("overwritten in place, length a multiple of 512") << "overwrite" << 40 * kBlock << false;
        QTest::newRow("grown at the end") << "append" << 40 * kBlock + 100 << false;
        QTest::newRow("replaced by another file (rename)") << "replace" << 40 * kBlock + 100 << false;
        QTest::newRow("overwritten in place, unattended") << "overwrite" << 40 * kBlock + 100 << true;
    }

    void fileChangedDuringUpload()
    {
        QFETCH(QString, change);
        QFETCH(int, size);
        QFETCH(bool, unattended);
        fakes::FakeAgent::Faults faults;
        faults.blocksBeforeHook = 5;
        fakes::FakeAgent agent(faults);
        const QByteArray content = peers::sampleFile(size, 11);
        const QString path = makeFile("card.bin", content);
        agent.onBlock = [&] {
            if (change == "rewrite") {
                writeFile(path, peers::sampleFile(size, 12));
            } else if (change == "overwrite") {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite));
                file.seek(30 * kBlock);
                file.write(QByteArray(kBlock, 'n'));
            } else if (change == "append") {
                QFile file(path);
                QVERIFY(file.open(QIODevice::Append));
                file.write("more");
            } else {
                const QString other = m_files.filePath("new.bin");
                writeFile(other, content);
                QVERIFY(::rename(other.toLocal8Bit().constData(), path.toLocal8Bit().constData()) == 0);
            }
        };
        peers::TftpWindow window(dotted(agent), path);
        window.dlg->m_bSilent = unattended ? 1 : 0;
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::FileProblem);
        QVERIFY(window.logHas("The file changed while it was sent: " + path));
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        QVERIFY(!agent.completed("image.bin"));
        QCOMPARE(agent.count("rrq"), 0);
        QCOMPARE(window.dlg->m_file.m_hFile, 0);
        QCOMPARE(shownBoxTexts(), QStringList{});
        if (unattended) {
            QVERIFY(window.dlg->programEnded());
            QCOMPARE(window.dlg->programStatus(), ExitCode::FileProblem);
            QCOMPARE(scriptLines(), QStringList{"avrellash: The file changed while it was sent: " + path});
        } else {
            QCOMPARE(scriptLines(), QStringList{});
        }
    }

    // The same file, untouched, with its times an hour back: no false alarm.
    void unchangedFileIsSent()
    {
        fakes::FakeAgent agent;
        const QByteArray content = peers::sampleFile(3 * kBlock, 13);
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", content));
        window.clickFlash();
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QVERIFY(agent.completed("image.bin"));
        QCOMPARE(agent.stored("image.bin"), content.toStdString());
    }

    // Unattended, a run cancelled (the window closed) before its checker
    // request went out has not upgraded the card, whatever it had reached: a
    // script must not count it as a success. After the request, the run's own
    // status stands.
    void unattendedCancel_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("while the agent is pinged") << "first ping" << 3;
        QTest::newRow("during the file") << "block 5" << 3;
        QTest::newRow("while the agent is pinged again") << "second ping" << 3;
        QTest::newRow("after the checker request") << "checker" << 0;
    }

    void unattendedCancel()
    {
        QFETCH(QString, when);
        QFETCH(int, exitCode);
        // A checker request that is answered at once leaves no wait to close the window in.
        fakes::FakeAgent::Faults faults;
        faults.checkerSilent = when == "checker";
        fakes::FakeAgent agent(faults);
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", peers::sampleFile(20 * kBlock + 3, 14)));
        window.dlg->m_bSilent = 1;
        bool closed = false;
        int pumpsSinceRequest = 0;
        fakes::onPump([&](int) {
            pumpsSinceRequest += agent.count("rrq");
            if (closed)
                return;
            const int echoes = static_cast<int>(fakes::echoRequests().size());
            const bool now = (when == "first ping" && echoes == 1) ||
                             (when == "block 5" && window.dlg->m_tftp.m_nBlock == 6) ||
                             (when == "second ping" && echoes == 2) ||
                             // past the send's own wait: the request is on its way, the answer awaited
                             (when == "checker" && pumpsSinceRequest == 3);
            if (now) {
                closed = true;
                clickButton(*window.dlg, Ctl::Close);
            }
        });
        window.clickFlash();

        QVERIFY(closed);
        QVERIFY(window.dlg->programEnded());
        QCOMPARE(window.dlg->programStatus(), exitCode);
        QCOMPARE(agent.count("rrq"), exitCode == 0 ? 1 : 0);
    }

    // Unattended, the answer to the checker request is awaited as long as the
    // window waits for it; none is said on standard error, and the status stays.
    void unattendedCheckerAnswer_data()
    {
        QTest::addColumn<bool>("checkerSilent");
        QTest::newRow("agent answers") << false;
        QTest::newRow("agent silent") << true;
    }

    void unattendedCheckerAnswer()
    {
        QFETCH(bool, checkerSilent);
        fakes::FakeAgent::Faults faults;
        faults.checkerSilent = checkerSilent;
        fakes::FakeAgent agent(faults);
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", peers::sampleFile(3000, 15)));
        window.dlg->m_bSilent = 1;
        std::int64_t requestedAt = -1;
        fakes::onPump([&](int) {
            if (requestedAt < 0 && agent.count("rrq") == 1)
                requestedAt = fakes::clockMillis();
        });
        window.clickFlash();

        QVERIFY(window.dlg->programEnded());
        QCOMPARE(window.dlg->programStatus(), ExitCode::Completed);
        QCOMPARE(window.lastLines(5), peers::kImageClosingLines);
        const QStringList expected =
            checkerSilent ? QStringList{"avrellash: the agent did not answer the checker request (tftpchk.hex)"}
                          : QStringList{};
        QCOMPARE(scriptLines(), expected);
        QVERIFY(requestedAt >= 0);
        const std::int64_t waited = fakes::clockMillis() - requestedAt;
        if (checkerSilent)
            QVERIFY2(waited >= 4000 && waited <= 5100, qPrintable(QString::number(waited)));
        else
            QVERIFY2(waited < 100, qPrintable(QString::number(waited)));
    }

    // Handlers run nested inside the run's waits. Whatever they do, the run's
    // packets and pings go to the agent accepted when FLASH was pressed, and
    // its closing lines tell how the run itself ended.
    void nestedHandlers_data()
    {
        QTest::addColumn<QString>("handler");     // ping, ping+type (the file type switched first), close, flash
        QTest::addColumn<QString>("when");        // agent wait, ack wait, final wait
        QTest::addColumn<QString>("localName");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("closingLines");
        QTest::addColumn<bool>("uploaded");
        QTest::addColumn<int>("pingsOfOther");    // echo requests to the address typed meanwhile

        const QStringList ok = peers::kImageClosingLines;
        const QStringList terminated = peers::kTerminatedClosingLines;
        QTest::newRow("PING another address during the agent wait")
            << "ping" << "agent wait" << "card.bin" << 0 << ok << true << 3;
        QTest::newRow("PING another address during an ACK wait")
            << "ping" << "ack wait" << "card.bin" << 0 << ok << true << 3;
        QTest::newRow("type switched and PING during an ACK wait")
            << "ping+type" << "ack wait" << "card.bin" << 0 << ok << true << 3;
        QTest::newRow("PING another address during the final wait")
            << "ping" << "final wait" << "card.bin" << 0 << ok << true << 3;
        QTest::newRow("PING during the final wait of a failed run")
            << "ping" << "final wait" << "update.BIN" << 2 << terminated << false << 3;
        QTest::newRow("CLOSE during the agent wait") << "close" << "agent wait" << "card.bin" << 0 << terminated
                                                     << false << 0;
        QTest::newRow("CLOSE during an ACK wait") << "close" << "ack wait" << "card.bin" << 0 << terminated << false
                                                  << 0;
        // The checker request went out: the run itself succeeded.
        QTest::newRow("CLOSE during the final wait") << "close" << "final wait" << "card.bin" << 0 << ok << true << 0;
        QTest::newRow("second FLASH during the agent wait")
            << "flash" << "agent wait" << "card.bin" << 0 << ok << true << 0;
        QTest::newRow("second FLASH during an ACK wait") << "flash" << "ack wait" << "card.bin" << 0 << ok << true << 0;
    }

    void nestedHandlers()
    {
        QFETCH(QString, handler);
        QFETCH(QString, when);
        QFETCH(QString, localName);
        QFETCH(int, exitCode);
        QFETCH(QStringList, closingLines);
        QFETCH(bool, uploaded);
        QFETCH(int, pingsOfOther);
        fakes::FakeAgent agent;
        const std::uint8_t other[4] = {10, 0, 0, 77};
        const QByteArray content = peers::sampleFile(20 * kBlock + 5, 17);
        peers::TftpWindow window(dotted(agent), makeFile(localName, content));
        CSerialcommsDlg& dlg = *window.dlg;

        int pumpsOfBlock = 0;
        int pumpsSinceFileStage = 0;
        bool done = false;
        fakes::onPump([&](int) {
            if (done)
                return;
            // Per block: the send's wait, a look between, the ACK wait, a look between.
            pumpsOfBlock += dlg.m_tftp.m_nBlock == 5 ? 1 : 0;
            // The request of the checker, or the failure, has been sent and the last wait begun.
            pumpsSinceFileStage += dlg.m_nStage == 2 || shownBoxTexts().size() == 1 ? 1 : 0;
            const bool now = (when == "agent wait" && fakes::echoRequests().size() == 1) ||
                             (when == "ack wait" && pumpsOfBlock == 3) ||
                             (when == "final wait" && pumpsSinceFileStage == (localName == "card.bin" ? 3 : 1));
            if (!now)
                return;
            done = true;
            if (handler.startsWith("ping")) {
                if (handler == "ping+type")
                    dlg.m_cbFileType.setCurrentSelection(FileType::Config);
                dlg.m_ipAgent.setAddress(other);
                clickButton(dlg, Ctl::Ping);
            } else if (handler == "close") {
                clickButton(dlg, Ctl::Close);
            } else {
                clickButton(dlg, Ctl::Flash);
            }
        });
        window.clickFlash();

        QVERIFY(done);
        QCOMPARE(dlg.m_nExitCode, exitCode);
        QCOMPARE(window.lastLines(closingLines.size()), closingLines);
        QCOMPARE(agent.completed("image.bin") && agent.stored("image.bin") == content.toStdString(), uploaded);
        const bool requested = localName == "card.bin" && !(handler == "close" && when == "agent wait");
        QCOMPARE(agent.count("wrq"), requested ? 1 : 0);
        QCOMPARE(agent.count("rrq tftpchk.hex to port 69"), uploaded ? 1 : 0);
        for (const auto& sent : fakes::sentDatagrams())
            QCOMPARE(sent.peer.address, agent.address());
        int toOther = 0;
        for (const auto& request : fakes::echoRequests())
            toOther += request.destination == fakes::ipv4Address(10, 0, 0, 77) ? 1 : 0;
        QCOMPARE(toOther, pingsOfOther);
        QCOMPARE(window.logLines().filter("Addr: 10.0.0.77,").size(), pingsOfOther);
        if (handler == "close")
            QCOMPARE(g_bCancel, 1);
        QCOMPARE(agent.count("stray"), 0);
        QCOMPARE(agent.count("duplicate data"), 0);
    }

    // The answer of a PING pressed during the agent wait is not the agent's:
    // a silent agent is pinged again until it answers itself.
    void nestedPingDoesNotAnswerForTheAgent()
    {
        fakes::FakeAgent agent;
        const std::uint32_t agentAddress = agent.address();
        int agentPings = 0;
        fakes::echoScript([&](const fakes::EchoRequest& request) -> std::optional<platform::EchoReply> {
            if (request.destination == agentAddress && ++agentPings == 1)
                return std::nullopt;
            return platform::EchoReply{request.destination, 1, 64};
        });
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", peers::sampleFile(3000, 19)));
        bool pinged = false;
        fakes::onPump([&](int) {
            if (pinged)
                return;
            pinged = true;
            const std::uint8_t other[4] = {10, 0, 0, 77};
            window.dlg->m_ipAgent.setAddress(other);
            clickButton(*window.dlg, Ctl::Ping);
        });
        window.clickFlash();

        QVERIFY(pinged);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        // Stage 0: silent, then answered; stage 1: answered.
        QCOMPARE(agentPings, 3);
        const QStringList log = window.logLines();
        QVERIFY(log.indexOf("No response from server") < log.indexOf("Addr: " + agent.dotted() + ", RTT: 1mS, TTL: 64"));
    }

    // A user who may not ping gets the reason and both remedies once, at the
    // first refused ping, beside the lines that were always written; an
    // unattended run also says it on standard error. The run's end is as before.
    void noRightToPing_data()
    {
        QTest::addColumn<bool>("unattended");
        QTest::addColumn<QString>("button");
        QTest::newRow("FLASH, unattended") << true << "flash";
        QTest::newRow("FLASH in the window") << false << "flash";
        QTest::newRow("PING twice in the window") << false << "ping";
    }

    void noRightToPing()
    {
        QFETCH(bool, unattended);
        QFETCH(QString, button);
        fakes::FakeAgent agent;
        fakes::echoNotPermitted(true);
        peers::TftpWindow window(dotted(agent), makeFile("card.bin", peers::sampleFile(3000, 16)));
        window.dlg->m_bSilent = unattended ? 1 : 0;
        if (button == "flash") {
            window.clickFlash();
        } else {
            clickButton(*window.dlg, Ctl::Ping);
            clickButton(*window.dlg, Ctl::Ping);
        }

        const QStringList log = window.logLines();
        const QStringList explained = log.filter("Pinging is not permitted for this user");
        QCOMPARE(explained.size(), 1);
        QVERIFY(explained.front().contains("net.ipv4.ping_group_range"));
        QVERIFY(explained.front().contains("setcap cap_net_raw+ep"));
        const qsizetype first = log.indexOf("Unable to open ping service.");
        QVERIFY(first >= 0);
        QCOMPARE(log.indexOf(explained.front()), first + 1);
        if (button == "flash") {
            QCOMPARE(window.dlg->m_nExitCode, ExitCode::AgentSilent);
            QVERIFY(log.count("Unable to open ping service.") > 10);
            QVERIFY(window.logHas("Unable to contact server."));
            QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        } else {
            QCOMPARE(log.count("Unable to open ping service."), 6);
        }
        QCOMPARE(scriptLines(), unattended ? QStringList{"avrellash: " + explained.front()} : QStringList{});
    }
};

QTEST_MAIN(TestTftpRun)
#include "test_tftp_run.moc"
