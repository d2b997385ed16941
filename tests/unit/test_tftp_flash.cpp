// FLASH in TFTP mode through the real window against the scripted agent, which
// loses, repeats, misnumbers and refuses on request. Time runs on the fake clock,
// sped up, so the 5- and 20-second waits for lost replies take a fraction of a
// second; pings go to the fake echo, so an agent can also stay silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "fake_echo.h"
#include "fakes.h"
#include "platform/pump.h"
#include "tests/peers/tftp_window.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kBlock = 512;
// Real time counts ten times over: a 5-second wait takes half a second, yet a
// reply on loopback, even on a busy machine, comes long before any deadline.
constexpr double kClockSpeed = 10;
const char* const kStranger = "127.0.64.1";
const std::uint8_t kStrangerOctets[4] = {127, 0, 64, 1};

void clickButton(CSerialcommsDlg& dlg, int id) { qobject_cast<QAbstractButton*>(dlg.item(id))->click(); }

// Where the agent saw the write request come from: the client's own address and port.
std::optional<sockaddr_in> clientOfWriteRequest(const peers::ScriptedAgent& agent)
{
    for (const auto& event : agent.events()) {
        if (event.rfind("wrq ", 0) != 0)
            continue;
        const std::string endpoint = event.substr(event.rfind(' ') + 1);
        const auto colon = endpoint.rfind(':');
        sockaddr_in client{};
        client.sin_family = AF_INET;
        if (colon == std::string::npos || inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &client.sin_addr) != 1)
            return std::nullopt;
        client.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
        return client;
    }
    return std::nullopt;
}

// A UDP socket on the agent's address at a port of its own, so what it sends
// passes as the agent's but comes from neither its server port nor its transfer port.
class AgentAddressSocket {
public:
    explicit AgentAddressSocket(const std::string& address)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        m_port = local.sin_port;
    }
    ~AgentAddressSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    AgentAddressSocket(const AgentAddressSocket&) = delete;
    AgentAddressSocket& operator=(const AgentAddressSocket&) = delete;

    bool isOpen() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }  // network byte order
    bool sendTo(const QByteArray& packet, const sockaddr_in& to) const
    {
        return ::sendto(m_fd, packet.constData(), static_cast<std::size_t>(packet.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to) == packet.size();
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace

class TftpFlashFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (auto why = peers::whyNoPort69(); !why.empty())
            QSKIP(why.c_str());
    }

    void init()
    {
        fakes::resetClock();
        fakes::runClockFaster(kClockSpeed);
        fakes::resetPump();
        fakes::resetBoxes();
        fakes::resetEcho();
    }

    void cleanup() { QVERIFY2(peers::descendantsOf(::getpid()).empty(), "a peer process outlived its test"); }

    void faults_data()
    {
        QTest::addColumn<QStringList>("agentOptions");
        QTest::addColumn<bool>("agentPingsSilent");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<QStringList>("expectedLines");  // each must be in the log
        QTest::addColumn<QStringList>("expectedBoxes");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("storedComplete");
        QTest::addColumn<int>("blocksSentAgain");  // -1: not looked at

        const QStringList none;
        // 5000 bytes: DATA blocks 1 to 10, the last one 392 bytes long.
        QTest::newRow("one lost ACK is healed")
            << QStringList{"--lose-ack", "3"} << false << "card.bin" << none << none << 0 << true << 1;
        QTest::newRow("lost ACK of the write request is healed")
            << QStringList{"--lose-ack", "0"} << false << "card.bin" << none << none << 0 << true << 0;
        QTest::newRow("lost ACK of the last block is healed")
            << QStringList{"--lose-ack", "10"} << false << "card.bin" << none << none << 0 << true << 1;
        QTest::newRow("four lost ACKs across the file")
            << QStringList{"--lose-ack", "2", "--lose-ack", "4", "--lose-ack", "6", "--lose-ack", "8"} << false
            << "card.bin" << QStringList{"Time out on ACK. block: 8"} << QStringList{"File Error"} << 3 << false << 3;
        QTest::newRow("ERROR 2 at block 3")
            << QStringList{"--error-at", "3", "--error-code", "2"} << false << "card.bin"
            << QStringList{"ERROR: error code: 2 msg: Access violation"} << QStringList{"Server error TFTPERROR"} << 3
            << false << 0;
        QTest::newRow("ERROR 3 refusing the write request")
            << QStringList{"--error-at", "0", "--error-code", "3"} << false << "card.bin"
            << QStringList{"ERROR: error code: 3 msg: Disk full or allocation exceeded"}
            << QStringList{"Server error TFTPERROR"} << 3 << false << 0;
        QTest::newRow("duplicate ACKs") << QStringList{"--duplicate-acks"} << false << "card.bin" << none << none << 0
                                        << true << 0;
        QTest::newRow("ACK naming a block not yet sent")
            << QStringList{"--wrong-ack", "4"} << false << "card.bin" << none << none << 0 << true << 0;
        // A server re-sends its last ACK while it waits for a block that went missing.
        QTest::newRow("older ACK while a block is lost")
            << QStringList{"--stale-ack", "4"} << false << "card.bin" << none << none << 0 << true << 0;
        QTest::newRow("a stranger's datagram")
            << QStringList{"--stranger", kStranger, "--stranger-at", "0", "--stranger-at", "5"} << false << "card.bin"
            << none << none << 0 << true << 0;
        QTest::newRow("replies from a new port")
            << QStringList{"--new-port"} << false << "card.bin" << none << none << 0 << true << 0;
        QTest::newRow("ACK from another port of the agent")
            << QStringList{"--new-port", "--other-port-at", "5"} << false << "card.bin" << none << none << 0 << true
            << 0;
        QTest::newRow("agent falls silent during the file")
            << QStringList{"--silent-from", "6"} << false << "card.bin" << QStringList{"Time out on ACK. block: 6"}
            << QStringList{"File Error"} << 3 << false << -1;
        QTest::newRow("agent silent from the start")
            << QStringList{"--silent-from", "0"} << true << "card.bin" << QStringList{"Unable to contact server."}
            << none << 1 << false << 0;
        QTest::newRow("update.BIN") << none << false << "update.BIN" << none << QStringList{"Invalid file type!"} << 2
                                    << false << 0;
        QTest::newRow("a.bin.txt is accepted") << none << false << "a.bin.txt" << none << none << 0 << true << 0;
    }

    void faults()
    {
        QFETCH(QStringList, agentOptions);
        QFETCH(bool, agentPingsSilent);
        QFETCH(QString, localName);
        QFETCH(QStringList, expectedLines);
        QFETCH(QStringList, expectedBoxes);
        QFETCH(int, exitCode);
        QFETCH(bool, storedComplete);
        QFETCH(int, blocksSentAgain);

        peers::ScriptedAgent agent;
        QVERIFY2(agent.start(toStrings(agentOptions)), agent.error().c_str());
        if (agentPingsSilent)
            fakes::echoNeverAnswers();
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
        if (agentPingsSilent)
            QCOMPARE(agent.countEvents("wrq"), 0);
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

    // The acknowledgement of the last block, which ends the file, is awaited 20
    // seconds before the block goes again; every other one 5 seconds.
    void lastAcknowledgementIsAwaitedTwentySeconds()
    {
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({"--lose-ack", "10"}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("card.bin");
        QVERIFY(writeFile(path, peers::sampleFile(5000, 6)));

        peers::TftpWindow window(agent.address(), path);
        const auto start = fakes::clockMillis();
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QCOMPARE(agent.countEvents("duplicate data 10"), 1);
        // Whole-second clock readings: a wait of 20 seconds ends after more than 19.
        QVERIFY2(fakes::clockMillis() - start > 19'000, qPrintable(QString::number(fakes::clockMillis() - start)));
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
        QTest::newRow("four lost ACKs") << "card.bin"
                                        << QStringList{"--lose-ack", "1", "--lose-ack", "2", "--lose-ack", "3",
                                                       "--lose-ack", "4"}
                                        << 3;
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
        QCOMPARE(fakes::echoServicesOpen(), 0);
        QCOMPARE(window.lastLines(exitCode == 0 ? 5 : 4),
                 exitCode == 0 ? peers::kImageClosingLines : peers::kTerminatedClosingLines);
        if (exitCode == 0)
            QCOMPARE(agent.stored("image.bin").value_or(""), content.toStdString());
    }

    // PING stays usable during an upload, and its handler points the client's
    // destination at the address control's agent, port 69. The run must go on
    // to the agent and transfer port it has, and take their acknowledgements,
    // whether the operator left the address alone or typed another one first.
    void pingDuringUpload_data()
    {
        QTest::addColumn<bool>("addressEdited");
        QTest::addColumn<int>("pumpOfBlock");  // which pump while block 4 is on its way
        QTest::newRow("as a block goes out") << false << 1;
        QTest::newRow("while its ACK is awaited") << false << 3;
        QTest::newRow("address edited, as a block goes out") << true << 1;
        QTest::newRow("address edited, while its ACK is awaited") << true << 3;
    }

    void pingDuringUpload()
    {
        QFETCH(bool, addressEdited);
        QFETCH(int, pumpOfBlock);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({"--new-port"}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("card.bin");
        const QByteArray content = peers::sampleFile(60 * kBlock + 100, 8);
        QVERIFY(writeFile(path, content));

        peers::TftpWindow window(agent.address(), path);
        int pumpsOfBlock = 0;
        bool pinged = false;
        fakes::onPump([&](int) {
            // Block 4 is on its way while m_nBlock is 5; OnPing pumps too, and must not ping again.
            if (pinged || window.dlg->m_tftp.m_nBlock != 5 || ++pumpsOfBlock < pumpOfBlock)
                return;
            pinged = true;
            if (addressEdited)
                window.dlg->m_ipAgent.setAddress(kStrangerOctets);
            clickButton(*window.dlg, Ctl::Ping);
        });
        window.clickFlash();

        QVERIFY(pinged);
        // The three attempts of PING were made, to the address then in the control.
        const QString pingedAddress = addressEdited ? QString(kStranger) : QString::fromStdString(agent.address());
        QVERIFY(window.logLines().filter(QRegularExpression("^Addr: " + QRegularExpression::escape(pingedAddress) +
                                                           ", ")).size() >= 3);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QCOMPARE(shownBoxTexts(), QStringList{});
        QCOMPARE(window.lastLines(5), peers::kImageClosingLines);
        QCOMPARE(agent.stored("image.bin").value_or(""), content.toStdString());
        QCOMPARE(agent.countEvents("complete image.bin"), 1);
        // No acknowledgement was passed over and no packet went to the server port.
        QCOMPARE(agent.countEvents("duplicate data"), 0);
        QCOMPARE(agent.countEvents("stray data"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.countEvents("rrq tftpchk.hex"), 1, 2000);
    }

    // PING re-reads the job settings, which clears the failure flag; pressed
    // during the last wait of a failed run it must not turn the closing lines
    // into those of a success.
    void pingDuringFinalWaitOfFailedRun()
    {
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("update.BIN");
        QVERIFY(writeFile(path, peers::sampleFile(3 * kBlock, 5)));

        peers::TftpWindow window(agent.address(), path);
        bool pinged = false;
        fakes::onPump([&](int) {
            if (pinged || shownBoxTexts() != QStringList{"Invalid file type!"})
                return;
            pinged = true;
            clickButton(*window.dlg, Ctl::Ping);
        });
        window.clickFlash();

        QVERIFY(pinged);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::FileProblem);
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
    }

    // A datagram that is not the awaited ACK, with 2 seconds or less of the wait
    // left, must not leave the rest of the wait deaf: CLOSE then still ends the
    // wait itself, as a cancel, long before its deadline.
    void closeAfterStrayDatagramLateInWait()
    {
        // Slower than the other tests: the stray datagram and CLOSE must both
        // land in the last 2 seconds of one wait, on a busy machine too.
        fakes::runClockFaster(4);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({"--silent-from", "3"}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("card.bin");
        QVERIFY(writeFile(path, peers::sampleFile(10 * kBlock + 9, 9)));
        AgentAddressSocket stranger(agent.address());
        QVERIFY(stranger.isOpen());

        peers::TftpWindow window(agent.address(), path);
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
                const auto client = clientOfWriteRequest(agent);
                const QByteArray olderAck("\0\4\0\1", 4);
                straySent = client && stranger.sendTo(olderAck, *client);
            } else if (window.dlg->m_tftp.m_addrPeer.port == stranger.port() && ++pumpsSinceStray == 2) {
                // The client has taken the datagram and the wait has gone on.
                closedAt = fakes::clockMillis();
                clickButton(*window.dlg, Ctl::Close);
            }
        });
        window.clickFlash();

        QVERIFY(straySent);
        QVERIFY(closedAt > 0);
        // The wait's deadline is more than 4 seconds after the block went out.
        QVERIFY2(closedAt - blockSentAt < 4000, qPrintable(QString::number(closedAt - blockSentAt)));
        QCOMPARE(QString(window.dlg->m_tftp.m_szReport), QString("Cancelled."));
        QVERIFY(fakes::clockMillis() - closedAt < 1000);
        QCOMPARE(g_bCancel, 1);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QVERIFY(!window.logHas("Time out on ACK. block: 3"));
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        QCOMPARE(shownBoxTexts(), QStringList{});
        QCOMPARE(agent.countEvents("duplicate data"), 0);
        QCOMPARE(agent.countEvents("complete"), 0);
    }

    void secondFlashDuringRunIsIgnored()
    {
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({}), agent.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("card.bin");
        const QByteArray content = peers::sampleFile(20 * kBlock + 1, 3);
        QVERIFY(writeFile(path, content));

        peers::TftpWindow window(agent.address(), path);
        bool clicked = false;
        fakes::onPump([&](int) {
            if (!clicked && window.dlg->m_tftp.m_nBlock == 5) {
                clicked = true;
                window.clickFlash();
            }
        });
        window.clickFlash();

        QVERIFY(clicked);
        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QCOMPARE(agent.countEvents("wrq"), 1);
        QCOMPARE(agent.stored("image.bin").value_or(""), content.toStdString());
        QCOMPARE(window.lastLines(5), peers::kImageClosingLines);
    }
};

QTEST_MAIN(TftpFlashFaults)
#include "test_tftp_flash.moc"
