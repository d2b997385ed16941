// FLASH in TFTP mode through the real window against real peers on loopback:
// the scripted agent (tools/tftp-agent) and its faults that a real network
// shows, on the real clock, with the pings going to the kernel's ICMP echo.
// The full table of agent faults runs on the fake sockets (tests/unit/
// test_tftp_run.cpp); these rows show the same handling against a real
// server, its transfer ports and real descriptors. Port 69 needs root.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "fakes.h"
#include "platform/pump.h"
#include "tests/peers/tftp_window.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kBlock = 512;
const char* const kStranger = "127.0.64.1";
}  // namespace

class TestTftpAgent : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (auto why = peers::whyNoPort69(); !why.empty())
            QSKIP(why.c_str());
    }

    void init()
    {
        fakes::resetPump();
        fakes::resetBoxes();
    }

    void cleanup() { QVERIFY2(peers::descendantsOf(::getpid()).empty(), "a peer process outlived its test"); }

    void faults_data()
    {
        QTest::addColumn<QStringList>("agentOptions");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<QStringList>("expectedLines");  // each must be in the log
        QTest::addColumn<QStringList>("expectedBoxes");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("storedComplete");
        QTest::addColumn<int>("blocksSentAgain");  // -1: not looked at

        const QStringList none;
        // 5000 bytes: DATA blocks 1 to 10, the last one 392 bytes long.
        QTest::newRow("no fault") << QStringList{} << "card.bin" << none << none << 0 << true << 0;
        // The one row that costs real time: the 5-second wait for the lost ACK.
        QTest::newRow("one lost ACK is healed")
            << QStringList{"--lose-ack", "3"} << "card.bin" << none << none << 0 << true << 1;
        QTest::newRow("ERROR 2 at block 3")
            << QStringList{"--error-at", "3", "--error-code", "2"} << "card.bin"
            << QStringList{"ERROR: error code: 2 msg: Access violation"} << QStringList{"Server error TFTPERROR"} << 3
            << false << 0;
        QTest::newRow("duplicate ACKs") << QStringList{"--duplicate-acks"} << "card.bin" << none << none << 0 << true
                                        << 0;
        QTest::newRow("a stranger's datagram")
            << QStringList{"--stranger", kStranger, "--stranger-at", "0", "--stranger-at", "5"} << "card.bin" << none
            << none << 0 << true << 0;
        QTest::newRow("replies from a new port")
            << QStringList{"--new-port"} << "card.bin" << none << none << 0 << true << 0;
        QTest::newRow("ACK from another port of the agent")
            << QStringList{"--new-port", "--other-port-at", "5"} << "card.bin" << none << none << 0 << true << 0;
    }

    void faults()
    {
        QFETCH(QStringList, agentOptions);
        QFETCH(QString, localName);
        QFETCH(QStringList, expectedLines);
        QFETCH(QStringList, expectedBoxes);
        QFETCH(int, exitCode);
        QFETCH(bool, storedComplete);
        QFETCH(int, blocksSentAgain);

        peers::ScriptedAgent agent;
        QVERIFY2(agent.start(toStrings(agentOptions)), agent.error().c_str());
        QTemporaryDir local;
        const QByteArray content = peers::sampleFile(5000, 5000);
        const QString path = local.filePath(localName);
        QVERIFY(writeFile(path, content));

        peers::TftpWindow window(agent.address(), path);
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, exitCode);
        QCOMPARE(shownBoxTexts(), expectedBoxes);
        for (const auto& line : expectedLines)
            QVERIFY2(window.logHas(line), qPrintable("missing log line: " + line));
        QCOMPARE(window.lastLines(exitCode == 0 ? 5 : 4),
                 exitCode == 0 ? peers::kImageClosingLines : peers::kTerminatedClosingLines);
        const auto stored = agent.stored("image.bin");
        QCOMPARE(stored && *stored == content.toStdString(), storedComplete);
        // A complete upload reaches the agent once: no block was cut short or went
        // twice to end a stored file early.
        if (storedComplete)
            QCOMPARE(agent.countEvents("complete image.bin 5000 bytes"), 1);
        if (blocksSentAgain >= 0)
            QCOMPARE(agent.countEvents("duplicate data"), blocksSentAgain);
        // The run may end on a late duplicate ACK before the agent has logged the checker request.
        if (exitCode == 0)
            QTRY_COMPARE_WITH_TIMEOUT(agent.countEvents("rrq tftpchk.hex"), 1, 2000);
        QVERIFY(agent.countEvents("stray data") == 0);
    }

    // Neither the path nor the name is cut anywhere: a cut name would name another file.
    void longPathsAndNames_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("uploaded") << true << 0;
        QTest::newRow("missing, named whole") << false << 2;
    }

    void longPathsAndNames()
    {
        QFETCH(bool, fileExists);
        QFETCH(int, exitCode);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({}), agent.error().c_str());
        QTemporaryDir local;
        QString directory = local.path();
        for (int level = 0; level < 6; ++level)
            directory += "/" + QString(60, QChar('a' + level));
        QVERIFY(QDir().mkpath(directory));
        const QString name = "firmware-for-the-power-management-card-revision-" + QString(40, '7') + ".bin";
        const QString path = directory + "/" + name;
        const QByteArray content = peers::sampleFile(2000, 7);
        if (fileExists)
            QVERIFY(writeFile(path, content));

        peers::TftpWindow window(agent.address(), path);
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, exitCode);
        if (fileExists) {
            QVERIFY(window.logHas("Sending file: " + name + " as image.bin"));
            QCOMPARE(agent.stored("image.bin").value_or(""), content.toStdString());
        } else {
            QCOMPARE(shownBoxTexts(), QStringList{"Failed to open file: " + path});
        }
    }

    // A file that shrinks while it is sent must not end the upload early as if
    // the short block were the file's last.
    void fileShrinkingDuringUpload_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<qsizetype>("shrinksTo");
        QTest::newRow("cut inside a block") << qsizetype(5000) << qsizetype(2 * kBlock + 10);
        QTest::newRow("cut at a block boundary") << qsizetype(5000) << qsizetype(2 * kBlock);
        QTest::newRow("cut at a block boundary, length a multiple of 512")
            << qsizetype(8 * kBlock) << qsizetype(2 * kBlock);
    }

    void fileShrinkingDuringUpload()
    {
        QFETCH(qsizetype, size);
        QFETCH(qsizetype, shrinksTo);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("card.bin");
        QVERIFY(writeFile(path, peers::sampleFile(size, 1)));

        peers::TftpWindow window(agent.address(), path);
        // Blocks 1 and 2 are on their way when the file loses its tail.
        fakes::onPump([&](int) {
            if (window.dlg->m_tftp.m_nBlock == 3 && QFileInfo(path).size() == size)
                QFile::resize(path, shrinksTo);
        });
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::FileProblem);
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        QVERIFY(shownBoxTexts().contains("unexpected EOF"));
        QCOMPARE(agent.countEvents("complete"), 0);
        QCOMPARE(agent.stored("image.bin")->size(), std::size_t(2 * kBlock));
    }

    // CLOSE in the middle of the file: OnCancel releases the file and the socket,
    // the run stops at its next look at the cancel flag and releases nothing again.
    // The flag is first seen inside the wait of a send, which counts as a send
    // that gave up: "Cancelled." and exit code 3.
    void closeDuringTransfer()
    {
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("card.bin");
        QVERIFY(writeFile(path, peers::sampleFile(40 * kBlock + 7, 2)));

        peers::TftpWindow window(agent.address(), path);
        int blockAtClose = -1;
        // Opened right after CLOSE released its descriptors, these take their
        // numbers; a second release by the run would close them.
        int sentinels[2] = {-1, -1};
        fakes::onPump([&](int) {
            if (blockAtClose < 0 && window.dlg->m_tftp.m_nBlock == 10) {
                blockAtClose = window.dlg->m_tftp.m_nBlock;
                qobject_cast<QAbstractButton*>(window.dlg->item(Ctl::Close))->click();
                for (int& fd : sentinels)
                    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        });
        window.clickFlash();

        QVERIFY(blockAtClose > 0);
        QCOMPARE(g_bCancel, 1);
        QCOMPARE(window.dlg->m_tftp.m_nBlock, blockAtClose);
        for (int fd : sentinels) {
            QVERIFY2(::fcntl(fd, F_GETFD) != -1, "a descriptor was released twice");
            ::close(fd);
        }
        QVERIFY(!window.dlg->m_tftp.m_socket);
        QCOMPARE(window.dlg->m_file.m_hFile, 0);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::NetworkProblem);
        QVERIFY(window.logHas("Cancelled."));
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        QVERIFY(window.dlg->programEnded());
        QCOMPARE(agent.countEvents("complete"), 0);
    }

    // Unattended, the run itself ends the program with its exit code, shows no
    // box, and leaves no socket, echo service or file behind.
    void unattendedRunEndsTheProgram_data()
    {
        QTest::addColumn<QString>("localName");
        QTest::addColumn<QStringList>("agentOptions");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("upload completed") << "card.bin" << QStringList{} << 0;
        QTest::newRow("invalid file type") << "card.txt" << QStringList{} << 2;
    }

    void unattendedRunEndsTheProgram()
    {
        QFETCH(QString, localName);
        QFETCH(QStringList, agentOptions);
        QFETCH(int, exitCode);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start(toStrings(agentOptions)), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath(localName);
        const QByteArray content = peers::sampleFile(3000, 4);
        QVERIFY(writeFile(path, content));

        peers::TftpWindow window(agent.address(), path);
        window.dlg->m_bSilent = 1;
        window.clickFlash();

        QVERIFY(window.dlg->programEnded());
        QCOMPARE(window.dlg->programStatus(), exitCode);
        QCOMPARE(shownBoxTexts(), QStringList{});
        QVERIFY(!window.dlg->m_tftp.m_socket);
        QVERIFY(!window.dlg->m_ping.m_hIcmpDll);
        QVERIFY(!window.dlg->m_ping.m_pReply);
        QCOMPARE(window.dlg->m_file.m_hFile, 0);
        QVERIFY(!window.dlg->m_bAddressValid);
                QCOMPARE(window.lastLines(exitCode == 0 ? 5 : 4),
                 exitCode == 0 ? peers::kImageClosingLines : peers::kTerminatedClosingLines);
        if (exitCode == 0)
            QCOMPARE(agent.stored("image.bin").value_or(""), content.toStdString());
    }

};

QTEST_MAIN(TestTftpAgent)
#include "test_tftp_agent.moc"
