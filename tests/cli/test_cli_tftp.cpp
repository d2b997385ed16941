// Unattended upgrades as a script runs them: the real program, no display,
// against tftpd-hpa and the scripted agent on loopback addresses.
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

// Runs the real program through runProgram against a TFTP peer on loopback, then checks its exit
// status, its standard output lines, what the peer stored and that the profile was left as
// written. The data-driven upgrade test picks tftpd or the scripted agent for each row and builds
// the local file with makeFile. Two more tests cover an address refused before any contact (status
// 3) and a ping that is never answered, the latter inside a network namespace built by
// SilentNamespace. init rewrites the profile before each test and skips every test when port 69
// cannot be used.
QList<QByteArray> outputLines(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    // split leaves an empty element after a final newline: "a\nb\n" gives a, b and an empty one,
    // and the empty one is dropped here. An empty text gives no lines at all.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool run(const QString& program, const QStringList& arguments)
{
    // True only for a command that started and exited with status 0; QProcess::execute returns
    // negative values when it cannot start the command or the command crashes.
    return QProcess::execute(program, arguments) == 0;
}

// A network namespace of our own whose loopback never answers ICMP echo.
class SilentNamespace {
public:
    // The name carries the pid, so test processes running at once do not share a namespace. The &&
    // chain stops at the first failing command, and the test is then skipped.
    SilentNamespace() : name_(QString("corvane-silent-%1").arg(getpid()))
    {
        // A second loopback address, or glibc takes IPv4 for unconfigured there.
        ok_ = run("ip", {"netns", "add", name_}) && run("ip", {"-n", name_, "link", "set", "lo", "up"}) &&
              run("ip", {"-n", name_, "addr", "add", "127.0.0.2/8", "dev", "lo"}) &&
              run("ip", {"netns", "exec", name_, "iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"});
    }
    // Deletes the namespace even when construction failed partway; the result is not checked.
    ~SilentNamespace() { QProcess::execute("ip", {"netns", "delete", name_}); }
    bool ok() const { return ok_; }
    // Put in front of the program's command line, so the run happens inside the namespace.
    QStringList wrapper() const { return {"ip", "netns", "exec", name_}; }

private:
    QString name_;
    bool ok_ = false;
};

// Compared byte for byte after runs that end by themselves, to show the settings were not
// rewritten.
const QByteArray kStoredProfile = "; kept as the operator left it\n[Settings]\nport=4\nmode=0\npath=/srv/last.bin\n";

}  // namespace

class TestCliTftp : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_files;

    QString profile() const { return m_config.path() + "/avrellash.INI"; }

    QString makeFile(const QString& name, int size)
    {
        const QString path = m_files.path() + "/" + name;
        // A negative size writes nothing, so the returned path names a file that does not exist.
        if (size >= 0)
            writeFile(path, patternedBytes(size));
        return path;
    }

private slots:
    void init()
    {
        const std::string why = peers::whyNoPort69();
        if (!why.empty())
            QSKIP(why.c_str());
        // Written before every test, so no test sees a profile changed by the one before.
        QVERIFY(writeFile(profile(), kStoredProfile));
    }

    void upgrade_data()
    {
        QTest::addColumn<QString>("peer");        // tftpd, agent
        QTest::addColumn<QStringList>("options");  // of the scripted agent
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");  // -1: no such file
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stored");  // the name it arrives under, or empty
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QString>("alsoLogged");

        const QString done = "The card will reset at the completion of the flash.";
        const QString terminated = "                        PROCESS TERMINATED";
        QTest::newRow("image") << "tftpd" << QStringList{} << "image" << "card.bin" << 70000 << 0 << "image.bin" << done << "Connection closed";
        QTest::newRow("configuration")
            << "tftpd" << QStringList{} << "config" << "site.cfg" << 1500 << 0 << "config.bin"
            << "Configuration file transfer complete." << "Connection closed";
        // The upper-case extension is refused locally: status 2, nothing stored, and the run
        // closes with the terminated line.
        QTest::newRow("upper-case name") << "tftpd" << QStringList{} << "image" << "update.BIN" << 3000 << 2 << ""
                                         << terminated << "Connection closed";
        QTest::newRow("missing file") << "tftpd" << QStringList{} << "image" << "absent.bin" << -1 << 2 << ""
                                      << terminated << "Connection closed";
        QTest::newRow("empty file") << "tftpd" << QStringList{} << "image" << "empty.bin" << 0 << 2 << "" << terminated << "Connection closed";
        // The scripted agent answers block 3 with TFTP error code 2; the run then ends with status
        // 3 and logs the error text.
        QTest::newRow("agent answers ERROR")
            << "agent" << QStringList{"--error-at", "3", "--error-code", "2"} << "image" << "card.bin" << 5000 << 3
            << "" << terminated << "ERROR: error code: 2 msg: Access violation";
    }

    void upgrade()
    {
        QFETCH(QString, peer);
        QFETCH(QStringList, options);
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(int, exitCode);
        QFETCH(QString, stored);
        QFETCH(QString, lastLine);
        QFETCH(QString, alsoLogged);

        peers::Tftpd tftpd;
        peers::ScriptedAgent agent;
        // Both peers are TftpPeer, so address() and stored() work for whichever one the row
        // started; the other is never started.
        peers::TftpPeer* server = &tftpd;
        if (peer == "tftpd") {
            QVERIFY2(tftpd.start({}, 71), tftpd.error().c_str());
        } else {
            QVERIFY2(agent.start(toStrings(options), {}, 72), agent.error().c_str());
            server = &agent;
        }
        const QString path = makeFile(name, size);

        const ProgramRun result =
            runProgram({type, path, QString::fromStdString(server->address())}, m_config.path(), 60000);
        QVERIFY(!result.timedOut);
        QVERIFY2(!result.crashed, result.err.constData());
        QCOMPARE(result.exitCode, exitCode);

        const QList<QByteArray> lines = outputLines(result.out);
        QVERIFY(!lines.isEmpty());
        // The first line reports the ping reply, which must come from the peer's own address.
        QVERIFY2(lines.first().startsWith("Addr: " + QByteArray(server->address().c_str()) + ", RTT: "),
                 lines.first().constData());
        QCOMPARE(QString(lines.last()), lastLine);
        QVERIFY2(lines.contains(alsoLogged.toUtf8()), result.out.constData());
        QVERIFY(!result.out.contains("INSTRUCTIONS"));  // only the job's own lines

        // Only local failures (status 2) are checked for no image.bin. The ERROR row is not,
        // because the agent may already hold part of the file.
        if (stored.isEmpty()) {
            if (exitCode == 2)
                QVERIFY(!server->stored("image.bin").has_value());
        } else {
            const auto bytes = server->stored(stored.toStdString());
            QVERIFY2(bytes.has_value(), stored.toUtf8().constData());
            // patternedBytes gives the same bytes for the same size, so regenerating them is
            // enough to compare contents.
            QCOMPARE(QByteArray::fromStdString(*bytes), patternedBytes(size));
            QVERIFY(result.out.contains("Sending file: " + name.toUtf8() + " as " + stored.toUtf8()));
        }
        // A run that ends by itself leaves the operator's settings alone.
        QCOMPARE(readFile(profile()), kStoredProfile);
    }

    void unusableAddressEndsWithNetworkProblem()
    {
        const ProgramRun result = runProgram({"image", makeFile("card.bin", 2000), "0.0.0.0"}, m_config.path());
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(readFile(profile()), kStoredProfile);
    }

    void agentThatNeverAnswersThePingEndsWithOne()
    {
        SilentNamespace silent;
        if (!silent.ok())
            QSKIP("cannot create a network namespace here");
        const ProgramRun result =
            runProgram({"image", makeFile("card.bin", 2000), "127.0.0.1"}, m_config.path(), 60000, silent.wrapper());
        QCOMPARE(result.exitCode, 1);
        const QList<QByteArray> lines = outputLines(result.out);
        QVERIFY(lines.contains("No response from server"));
        QVERIFY(lines.contains("Unable to contact server."));
        QVERIFY(!result.out.contains("Sending file"));
        // Status 1 must come only after the program's full wait for a ping reply, so a run shorter
        // than 19 s gave up too early.
        QVERIFY2(result.millis >= 19000, qPrintable(QString::number(result.millis)));
    }
};

QTEST_GUILESS_MAIN(TestCliTftp)
#include "test_cli_tftp.moc"
