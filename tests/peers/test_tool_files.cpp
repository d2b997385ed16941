// The stand-ins that may run as root store what they receive without following
// links: the scripted agent (only the upgrade's names, a folder of the user's
// own) and the simulated card's --save.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "tests/peers/simulated_card.h"
#include "tests/support/testsupport.h"

namespace {

constexpr const char* kAgentAddress = "127.0.73.20";

// Agent and the folder-refusal test both run tftp-agent from this directory, which is read from
// the environment.
QString buildDir() { return qEnvironmentVariable("CORVANE_BUILD_DIR"); }

// A UDP port nobody uses on the agent's address right now.
quint16 freePort()
{
    // Binding with port 0 lets the kernel pick an unused port; getsockname reads it back in
    // network order, and ntohs converts it for the command line.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, kAgentAddress, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // The socket is closed before returning, so the agent can bind the same port itself.
    close(fd);
    return ntohs(local.sin_port);
}

// The client side of one small write: WRQ, then one short DATA block.
class Writer {
public:
    explicit Writer(quint16 port) : port_(port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        // Port 0 again: each Writer sends from its own system-chosen port, and the agent's answers
        // come back to it.
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~Writer() { close(fd_); }

    // "ack" when the file was taken whole, "error N" when refused, "" on silence.
    QString write(const QByteArray& name, const QByteArray& content)
    {
        // Opcode 2 (write), the name, then "octet" with both zeros: for image.bin that is 2 + 9 +
        // 7 = 18 bytes.
        QByteArray request = QByteArray("\0\2", 2) + name + QByteArray("\0octet\0", 7);
        QByteArray answer = exchange(request);
        // The request must be acknowledged with block 0; any other answer, silence included, goes
        // through describe and no data is sent.
        if (!answer.startsWith(QByteArray("\0\4\0\0", 4)))
            return describe(answer);
        // One DATA block numbered 1; the contents used here are far shorter than 512 bytes, so
        // this block also ends the transfer.
        answer = exchange(QByteArray("\0\3\0\1", 4) + content);
        return answer.startsWith(QByteArray("\0\4\0\1", 4)) ? "ack" : describe(answer);
    }

private:
    static QString describe(const QByteArray& answer)
    {
        // An ERROR packet has 5 in its second byte and the code big-endian in bytes 2 and 3: 00 05
        // 00 02 gives "error 2".
        if (answer.size() >= 4 && answer[1] == 5)
            return QString("error %1").arg((uchar(answer[2]) << 8) | uchar(answer[3]));
        // An empty answer from a timeout or a failed recv yields the empty string; any other reply
        // is reported by its opcode byte.
        return answer.isEmpty() ? QString() : QString("opcode %1").arg(int(answer[1]));
    }

    QByteArray exchange(const QByteArray& packet)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        inet_pton(AF_INET, kAgentAddress, &to.sin_addr);
        sendto(fd_, packet.constData(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd wait{fd_, POLLIN, 0};
        // Waits at most 5000 ms for one reply; on timeout the empty array makes write return "".
        if (poll(&wait, 1, 5000) != 1)
            return {};
        char buffer[600];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    }

    quint16 port_;
    int fd_ = -1;
};

class Agent {
public:
    bool start(const QString& dir, const QStringList& options = {})
    {
        // Each agent gets a fresh port, so tests never share one.
        port_ = freePort();
        process_.setProgram(buildDir() + "/tftp-agent");
        // --max-seconds 60 lets an agent left running still end by its own time limit.
        process_.setArguments(QStringList{"--address", kAgentAddress, "--port", QString::number(port_), "--dir", dir,
                                          "--max-seconds", "60"} +
                              options);
        process_.start();
        if (!process_.waitForStarted(5000))
            return false;
        // Its first line says it listens, or it ends with its reason.
        while (!process_.canReadLine() && process_.state() == QProcess::Running)
            process_.waitForReadyRead(200);
        // start succeeds only when the first line begins with "listening"; an agent that ended
        // first leaves its reason or nothing, and start fails.
        return process_.readLine().startsWith("listening");
    }
    ~Agent()
    {
        // terminate sends SIGTERM; kill follows only if the agent is not finished within 5000 ms,
        // and the last wait collects it.
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    quint16 port() const { return port_; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    quint16 port_ = 0;
};

void makeRaw(int fd)
{
    termios settings{};
    tcgetattr(fd, &settings);
    // cfmakeraw turns off echo, line buffering and character translation, so the image bytes reach
    // the simulated card unchanged and its output is read as sent.
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
}

// Reads what the card says until the text has come, for up to 5 s.
bool readUntil(int line, const QByteArray& text)
{
    QByteArray heard;
    QDeadlineTimer deadline(5000);
    // Everything read is kept, so text split over several reads is still found; each poll waits
    // 100 ms, so the 5 s deadline is checked often.
    while (!heard.contains(text) && !deadline.hasExpired()) {
        pollfd wait{line, POLLIN, 0};
        if (poll(&wait, 1, 100) != 1)
            continue;
        char buffer[256];
        ssize_t n = read(line, buffer, sizeof buffer);
        if (n > 0)
            heard.append(buffer, n);
    }
    return heard.contains(text);
}

}  // namespace

class TestToolFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Both paths live in a fresh temporary folder made by init for each test and removed by
    // cleanup.
    QString store() const { return m_dir->filePath("store"); }
    QString victim() const { return m_dir->filePath("victim"); }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(store()));
        // Owner read, write and execute only, so the agent takes the folder as the user's own;
        // agentRefusesAnUnsafeFolder changes this to provoke refusals.
        QVERIFY(QFile::setPermissions(store(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
        // victim holds known bytes; each test checks that they are unchanged after the agent or
        // the card has written.
        QVERIFY(writeFile(victim(), "precious"));
    }

    void cleanup() { m_dir.reset(); }

    // Whatever stands at the name (a link to a file, a dangling link, an old
    // file), the upload becomes a new regular file there and nothing else changes.
    void agentStoresWithoutFollowingLinks_data()
    {
        QTest::addColumn<QString>("before");  // link, dangling, file, none
        QTest::newRow("link to a file") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("old file") << "file";
        QTest::newRow("nothing") << "none";
    }
    void agentStoresWithoutFollowingLinks()
    {
        QFETCH(QString, before);
        const QString stored = store() + "/image.bin";
        const QString nowhere = m_dir->filePath("created-through-link");
        // Prepares what stands at store/image.bin before the agent starts: a link to victim, a
        // link to a path that does not exist, or an ordinary file.
        if (before == "link")
            QVERIFY(QFile::link(victim(), stored));
        else if (before == "dangling")
            QVERIFY(QFile::link(nowhere, stored));
        else if (before == "file")
            QVERIFY(writeFile(stored, "old image"));
        Agent agent;
        QVERIFY(agent.start(store()));

        QCOMPARE(Writer(agent.port()).write("image.bin", "new image"), QString("ack"));

        QFileInfo info(stored);
        QVERIFY(!info.isSymLink());
        QVERIFY(info.isFile());
        QCOMPARE(readFile(stored), QByteArray("new image"));
        QCOMPARE(readFile(victim()), QByteArray("precious"));
        // Following the dangling link on write would have created this file.
        QVERIFY(!QFileInfo::exists(nowhere));
        // The folder must hold image.bin alone: no temporary or leftover entry, hidden ones
        // included.
        QCOMPARE(QDir(store()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"image.bin"});
    }

    // Only the upgrade's names are stored unless more are allowed; the rest get
    // ERROR 2 and leave nothing behind.
    void agentAcceptsOnlyTheUpgradeNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("answer");
        QTest::newRow("image.bin") << QByteArray("image.bin") << QStringList() << "ack";
        QTest::newRow("config.bin") << QByteArray("config.bin") << QStringList() << "ack";
        QTest::newRow(".profile") << QByteArray(".profile") << QStringList() << "error 2";
        QTest::newRow("other name") << QByteArray("victim") << QStringList() << "error 2";
        QTest::newRow("upper case") << QByteArray("IMAGE.BIN") << QStringList() << "error 2";
        QTest::newRow("the checker's name") << QByteArray("tftpchk.hex") << QStringList() << "error 2";
        // A name with a directory part is refused like any other unlisted name.
        QTest::newRow("path") << QByteArray("../victim") << QStringList() << "error 2";
        QTest::newRow("allowed by option") << QByteArray("other.bin") << QStringList{"--accept", "other.bin"} << "ack";
        // --accept adds a name without dropping image.bin and config.bin from those taken.
        QTest::newRow("option keeps the defaults") << QByteArray("image.bin") << QStringList{"--accept", "other.bin"}
                                                   << "ack";
    }
    void agentAcceptsOnlyTheUpgradeNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(QStringList, options);
        QFETCH(QString, answer);
        Agent agent;
        QVERIFY(agent.start(store(), options));

        QCOMPARE(Writer(agent.port()).write(name, "content"), answer);

        const QStringList entries = QDir(store()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // An accepted name leaves exactly that file; a refusal leaves the folder empty.
        QCOMPARE(entries, answer == "ack" ? QStringList{QString(name)} : QStringList());
        QCOMPARE(readFile(victim()), QByteArray("precious"));
    }

    void agentRefusesAnUnsafeFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("writable by everyone") << "world";
        QTest::newRow("owned by someone else") << "other";
        QTest::newRow("missing") << "missing";
        QTest::newRow("option names a path") << "option";
    }
    void agentRefusesAnUnsafeFolder()
    {
        QFETCH(QString, kind);
        QString dir = store();
        // This code is expected for the world-writable and other-owner cases; a missing folder and
        // a path in --accept each expect their own.
        int expected = 77;
        QStringList options;
        if (kind == "world") {
            // 0x7777 sets every read, write and execute flag for owner, user, group and others, so
            // anyone may write to the folder.
            QVERIFY(QFile::setPermissions(dir, QFileDevice::Permissions(0x7777)));
        } else if (kind == "other") {
            // Giving a folder to another user needs root, so this row is skipped for anyone else.
            if (geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            passwd* nobody = getpwnam("nobody");
            QVERIFY(nobody != nullptr);
            QCOMPARE(chown(QFile::encodeName(dir).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        } else if (kind == "missing") {
            dir = m_dir->filePath("no-such-folder");
            expected = 66;
        } else {
            options = QStringList{"--accept", "../victim"};
            expected = 64;
        }
        QProcess agent;
        // No --max-seconds here: the agent must exit by itself after refusing, and waitForFinished
        // gives up after 10000 ms.
        agent.start(buildDir() + "/tftp-agent", QStringList{"--address", kAgentAddress, "--port",
                                                            QString::number(freePort()), "--dir", dir} + options);
        QVERIFY(agent.waitForFinished(10000));

        QCOMPARE(agent.exitCode(), expected);
        const QByteArray err = agent.readAllStandardError();
        // Each refusal starts its stderr message with the program's name.
        QVERIFY2(err.startsWith("tftp-agent: "), err.constData());
        // A refused agent never announces that it listens.
        QVERIFY(!agent.readAllStandardOutput().contains("listening"));
    }

    // --save replaces a link standing at FILE with the received image; the
    // file the link pointed to stays as it was.
    void simcardSaveDoesNotFollowLinks()
    {
        const QString image = m_dir->filePath("image.bin");
        const QByteArray bytes = patternedBytes(1024);
        QVERIFY(writeFile(image, bytes));
        const QString saved = store() + "/received.bin";
        // received.bin starts as a link to victim; --save must replace the link instead of writing
        // through it.
        QVERIFY(QFile::link(victim(), saved));
        SimulatedCard card;
        QVERIFY(card.start({"--expect", image, "--save", saved, "--boot-after", "0", "--gap", "10"}));
        // O_NOCTTY keeps the device from becoming the test's controlling terminal.
        int line = open(QFile::encodeName(card.device()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(line >= 0);
        makeRaw(line);
        // The card's order is kept: it boots, prompts with "Choice: ", takes "1" and a carriage
        // return, and only then receives the image bytes.
        QVERIFY(card.waitFor("booted"));
        QVERIFY(readUntil(line, "Choice: "));
        QCOMPARE(::write(line, "1\r", 2), ssize_t(2));
        QVERIFY(card.waitFor("choice"));
        QCOMPARE(::write(line, bytes.constData(), bytes.size()), ssize_t(bytes.size()));
        const bool ok = card.waitFor("image ok");
        // Closed before QVERIFY2, which returns from the test on failure, so the descriptor is
        // released either way.
        close(line);
        // On failure the message lists every event the card has reported.
        QVERIFY2(ok, qPrintable(card.seen().join(" | ")));

        QVERIFY(!QFileInfo(saved).isSymLink());
        QCOMPARE(readFile(saved), bytes);
        QCOMPARE(readFile(victim()), QByteArray("precious"));
        // The folder must hold received.bin alone.
        QCOMPARE(QDir(store()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"received.bin"});
    }
};

QTEST_GUILESS_MAIN(TestToolFiles)
#include "test_tool_files.moc"
