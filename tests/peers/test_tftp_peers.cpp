// The peers themselves: a test that leaves a server or a transfer child behind
// spoils the next one, and an agent that never stops outlives the suite.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include "tests/peers/tftpd.h"

namespace {

// A client that sends one write request and never sends the data: the server's
// transfer child stays, waiting for block 1.
bool stallOneTransfer(const std::string& address)
{
    // Left unbound, the socket gets a port from the kernel on the first sendto, and the server's
    // reply comes back to that port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(69);
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    // sizeof counts the literal's final zero, so the mode "octet" is sent with its terminator;
    // opcode 2 makes this a write request for stalled.bin.
    const char request[] = "\0\2stalled.bin\0octet";
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    pollfd readable{fd, POLLIN, 0};
    // Any reply within 2000 ms counts and is left unread; since no DATA follows, the server's
    // transfer child keeps waiting for block 1.
    const bool answered = ::poll(&readable, 1, 2000) == 1;
    ::close(fd);
    return answered;
}

}  // namespace

class TftpPeers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (auto why = peers::whyNoPort69(); !why.empty())
            QSKIP(why.c_str());
    }

    // tftpd's transfer children ignore SIGTERM; stopping the server must end them too.
    void tftpdEndsWithItsTransferChildren()
    {
        peers::Tftpd server;
        QVERIFY2(server.start(), server.error().c_str());
        QVERIFY2(stallOneTransfer(server.address()), "tftpd did not acknowledge the write request");
        // Taken while the transfer is stalled, so these pids can be matched against what stop
        // reports.
        const auto children = server.process().descendants();
        QVERIFY2(!children.empty(), "no transfer child to end");

        // stop returns the pids it ended: each captured child must be among them, and each of them
        // must be gone.
        const auto ended = server.stop();
        for (pid_t child : children)
            QVERIFY(std::find(ended.begin(), ended.end(), child) != ended.end());
        for (pid_t pid : ended)
            QVERIFY2(peers::processGone(pid), qPrintable(QString("process %1 still runs").arg(pid)));
    }

    void agentEnds_data()
    {
        QTest::addColumn<bool>("sendSigterm");
        QTest::addColumn<QString>("lastEvents");
        // Only the trailing events are compared; with --max-seconds 1 and no signal, the agent
        // logs its limit before stopping.
        QTest::newRow("by itself at its time limit") << false << "time limit reached\nstopped\n";
        QTest::newRow("on SIGTERM") << true << "stopped\n";
    }

    void agentEnds()
    {
        QFETCH(bool, sendSigterm);
        QFETCH(QString, lastEvents);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({"--max-seconds", "1"}), agent.error().c_str());
        if (sendSigterm)
            ::kill(agent.process().pid(), SIGTERM);
        QElapsedTimer elapsed;
        elapsed.start();
        int status = -1;
        // Polls every 20 ms for at most 5000 ms; status starts at -1, so an agent that reports no
        // exit status fails the comparison.
        while (agent.process().running(&status) && elapsed.elapsed() < 5000)
            QTest::qWait(20);
        QCOMPARE(status, 0);
        QVERIFY(QString::fromStdString(agent.output()).endsWith(lastEvents));
    }

    void agentExplainsItself()
    {
        QProcess help;
        help.start(QString::fromStdString(peers::ScriptedAgent::program()), {"--help"});
        QVERIFY(help.waitForFinished(5000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(help.readAllStandardOutput().contains("--lose-ack N"));

        QProcess wrong;
        wrong.start(QString::fromStdString(peers::ScriptedAgent::program()), {"--lose-ack", "x", "--dir", "/tmp"});
        QVERIFY(wrong.waitForFinished(5000));
        // A non-numeric block for --lose-ack must end the agent with code 64 and name the option
        // on stderr, even with a valid --dir.
        QCOMPARE(wrong.exitCode(), 64);
        QVERIFY(wrong.readAllStandardError().contains("bad block number for --lose-ack"));
    }
};

QTEST_GUILESS_MAIN(TftpPeers)
#include "test_tftp_peers.moc"
