// What a script gets from an unattended run besides the exit status: the
// reason of a local failure on standard error, and a run that goes on to its
// end when the reader of its standard output goes away.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

// The file checks come after the agent has answered a ping, so they need a ping
// that works: root's raw socket, or the kernel's ICMP datagram socket where
// ping_group_range lets this user have one. Empty when there is one, else why not.
QString whyNoPing()
{
    if (geteuid() == 0)
        return {};
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    return "pinging the agent needs root or net.ipv4.ping_group_range to include this user's group";
}

// As root a file without read permission is read all the same: the run then
// goes as nobody, keeping only the right to ping.
const QStringList kAsNobodyWhoMayPing = {"setpriv",        "--reuid=65534",         "--regid=65534",
                                         "--clear-groups", "--inh-caps=+net_raw", "--ambient-caps=+net_raw"};

QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The program's own lines on standard error; whatever a library adds is not
// what this test is about.
QStringList ownErrorLines(const QByteArray& err)
{
    QStringList lines;
    for (const QByteArray& line : linesOf(err)) {
        if (line.startsWith("avrellash: "))
            lines << QString::fromUtf8(line);
    }
    return lines;
}

enum class Local { Missing, Empty, Unreadable, Directory, Regular };

}  // namespace

Q_DECLARE_METATYPE(Local)

class TestCliOutput : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_files;

    QString profile() const { return m_config.path() + "/avrellash.INI"; }

private slots:
    void initTestCase()
    {
        // Runs as nobody must reach the profile and the files.
        QVERIFY(QFile::setPermissions(m_config.path(), QFileDevice::Permissions(0x7755)));
        QVERIFY(QFile::setPermissions(m_files.path(), QFileDevice::Permissions(0x7755)));
    }

    void localFailureIsToldOnStandardError_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<Local>("local");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("storedType");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("expected");  // PATH stands for the file's path

        const QString agent = "127.0.72.1";  // answers the ping; nothing is sent to it
        QTest::newRow("missing file") << "image" << "card.bin" << Local::Missing << agent << 0 << 2
                                      << QStringList{"avrellash: Failed to open file: PATH: No such file or directory"};
        QTest::newRow("empty file") << "image" << "card.bin" << Local::Empty << agent << 0 << 2
                                    << QStringList{"avrellash: file is zero length: PATH"};
        QTest::newRow("unreadable file") << "image" << "card.bin" << Local::Unreadable << agent << 0 << 2
                                         << QStringList{"avrellash: Failed to open file: PATH: Permission denied"};
        QTest::newRow("a directory") << "image" << "card.bin" << Local::Directory << agent << 0 << 2
                                     << QStringList{"avrellash: Failed to open file: PATH: Is a directory"};
        QTest::newRow("name without .bin or .cfg") << "image" << "card.img" << Local::Regular << agent << 0 << 2
                                                   << QStringList{"avrellash: Invalid file type!"};
        QTest::newRow("address 0.0.0.0") << "image" << "card.bin" << Local::Regular << "0.0.0.0" << 0 << 3
                                         << QStringList{"avrellash: Not a valid IP address"};
        QTest::newRow("address not four numbers") << "image" << "card.bin" << Local::Regular << "10.0.0.300" << 0 << 3
                                                  << QStringList{"avrellash: Not a valid IP address: 10.0.0.300"};
        QTest::newRow("type not recognised, stored image")
            << "Image" << "card.bin" << Local::Missing << agent << 0 << 2
            << QStringList{"avrellash: file type \"Image\" not recognised; sending as image.bin (stored setting)",
                           "avrellash: Failed to open file: PATH: No such file or directory"};
        QTest::newRow("type not recognised, stored configuration")
            << "firmware" << "site.cfg" << Local::Empty << agent << 1 << 2
            << QStringList{"avrellash: file type \"firmware\" not recognised; sending as config.bin (stored setting)",
                           "avrellash: file is zero length: PATH"};
    }

    void localFailureIsToldOnStandardError()
    {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(Local, local);
        QFETCH(QString, address);
        QFETCH(int, storedType);
        QFETCH(int, exitCode);
        QFETCH(QStringList, expected);
        const bool pingNeeded = exitCode != 3;
        if (pingNeeded && !whyNoPing().isEmpty())
            QSKIP(qPrintable(whyNoPing()));

        QTemporaryDir folder(m_files.path() + "/row-XXXXXX");
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7755)));
        const QString path = folder.path() + "/" + name;
        switch (local) {
        case Local::Missing: break;
        case Local::Empty: QVERIFY(writeFile(path, {})); break;
        case Local::Unreadable:
            QVERIFY(writeFile(path, patternedBytes(2000)));
            QVERIFY(QFile::setPermissions(path, {}));
            break;
        case Local::Directory: QVERIFY(QDir().mkdir(path)); break;
        case Local::Regular: QVERIFY(writeFile(path, patternedBytes(2000))); break;
        }
        QVERIFY(writeFile(profile(), QString("[Settings]\ntype=%1\n").arg(storedType).toUtf8()));
        QFile::setPermissions(profile(), QFileDevice::Permissions(0x6444));
        const QStringList wrapper = local == Local::Unreadable && geteuid() == 0 ? kAsNobodyWhoMayPing : QStringList{};

        const ProgramRun run = runProgram({type, path, address}, m_config.path(), 60000, wrapper);

        QVERIFY(!run.timedOut);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(ownErrorLines(run.err), expected.replaceInStrings("PATH", path));
        QCOMPARE(run.exitCode, exitCode);
        // Standard output keeps the status lines only.
        QVERIFY(!run.out.contains("avrellash: "));
    }

    // `avrellash ... | head -1`: the reader leaves after the first status line.
    // The run must still ask for the checker and end with its own status.
    void readerLeavingEarlyChangesNothing()
    {
        const std::string why = peers::whyNoPort69();
        if (!why.empty())
            QSKIP(why.c_str());
        // The lost acknowledgement holds the run up for seconds after the first
        // line, so the later lines surely meet a pipe nobody reads any more.
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({"--lose-ack", "3"}, {}, 72), agent.error().c_str());
        const QString path = m_files.path() + "/card.bin";
        QVERIFY(writeFile(path, patternedBytes(5000)));
        QVERIFY(writeFile(profile(), "[Settings]\n"));
        // A pipe's writer dies of SIGPIPE unless the signal is ignored; whoever
        // started this test may have ignored it already, so it starts at its default.
        const QStringList throughHead = {"env", "--default-signal=PIPE", "bash", "-c",
                                         "\"$0\" \"$@\" | head -1; exit \"${PIPESTATUS[0]}\""};

        const ProgramRun run = runProgram({"image", path, QString::fromStdString(agent.address())}, m_config.path(),
                                          60000, throughHead);

        QVERIFY(!run.timedOut);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(linesOf(run.out).size(), 1);
        QVERIFY2(run.out.startsWith("Addr: "), run.out.constData());
        QCOMPARE(agent.stored("image.bin").value_or(""), patternedBytes(5000).toStdString());
        QCOMPARE(agent.countEvents("rrq tftpchk.hex"), 1);
        QCOMPARE(ownErrorLines(run.err), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestCliOutput)
#include "test_cli_output.moc"
