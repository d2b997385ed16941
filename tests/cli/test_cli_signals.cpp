// SIGTERM, SIGINT and SIGHUP end a run the way CLOSE does: the job stops at
// its next cancel test, the closing lines are written, the settings are saved
// whole, and the status is 128 + the signal's number.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

const QByteArray kStoredProfile = "; kept as the operator left it\n[Settings]\nport=4\nmode=0\npath=/srv/last.bin\n";
const QByteArray kTerminated = "                        PROCESS TERMINATED";

// The real program as a script starts it, kept running so it can be signalled.
class RunningProgram {
public:
    RunningProgram(const QStringList& arguments, const QString& configHome, bool offscreenWindow = false)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(name);
        if (offscreenWindow)
            environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", configHome);
        process_.setProcessEnvironment(environment);
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.start(programPath(), arguments);
    }
    ~RunningProgram()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Until the program has written this text to stdout, or the time is up.
    bool waitForOutput(const QByteArray& text, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!out_.contains(text) && clock.elapsed() < timeoutMs && process_.state() != QProcess::NotRunning)
            if (process_.waitForReadyRead(100))
                out_ += process_.readAllStandardOutput();
        return out_.contains(text);
    }

    // Until the program catches this signal (its handlers are in place), or the
    // time is up. Before the program itself runs, the child still has this
    // test's handlers.
    bool waitForHandler(int signal, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            const QString proc = QString("/proc/%1/").arg(process_.processId());
            QFile status(proc + "status");
            if (QFile::symLinkTarget(proc + "exe") != QFileInfo(programPath()).canonicalFilePath()) {
                QTest::qWait(50);
                continue;
            }
            if (status.open(QIODevice::ReadOnly))
                for (const QByteArray& line : status.readAll().split('\n'))
                    if (line.startsWith("SigCgt:") && line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1) & 1)
                        return true;
            QTest::qWait(50);
        }
        return false;
    }

    void send(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }

    // Waits for the end; false when it did not come in time or was a crash.
    bool finish(int timeoutMs)
    {
        const bool ended = process_.waitForFinished(timeoutMs);
        out_ += process_.readAllStandardOutput();
        err_ = process_.readAllStandardError();
        return ended && process_.exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return process_.exitCode(); }
    const QByteArray& out() const { return out_; }
    const QByteArray& err() const { return err_; }

private:
    QProcess process_;
    QByteArray out_;
    QByteArray err_;
};

QByteArray lastLine(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.isEmpty() ? QByteArray() : lines.last();
}

}  // namespace

class TestCliSignals : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    QTemporaryDir m_files;

    QString profile() const { return m_config->path() + "/avrellash.INI"; }

    // The save after a signal is whole: the operator's comment kept, every key
    // written, and nothing else left in the folder (no temporary file).
    void verifyProfileSavedWhole(const QByteArray& mode, const QByteArray& path)
    {
        const QByteArray saved = readFile(profile());
        QVERIFY2(saved.startsWith("; kept as the operator left it\n[Settings]\n"), saved.constData());
        for (const char* key : {"port=4", "type=0", "ip0=", "ip1=", "ip2=", "ip3="})
            QVERIFY2(saved.contains(key), saved.constData());
        QVERIFY2(saved.contains("mode=" + mode), saved.constData());
        QVERIFY2(saved.contains("path=" + path + "\n"), saved.constData());
        // The lock file of the saves stays beside the profile; a temporary file must not.
        const QStringList left =
            QDir(m_config->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        QCOMPARE(left, QStringList({".avrellash.INI.lock", "avrellash.INI"}));
    }

    static void addSignalRows()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("SIGTERM") << SIGTERM << QByteArray("SIGTERM");
        QTest::newRow("SIGINT") << SIGINT << QByteArray("SIGINT");
        QTest::newRow("SIGHUP") << SIGHUP << QByteArray("SIGHUP");
    }

private slots:
    void init()
    {
        m_config = std::make_unique<QTemporaryDir>();
        QVERIFY(writeFile(profile(), kStoredProfile));
    }

    // The agent stops answering in the middle of the file, so the run is
    // inside a wait for an acknowledgement when the signal comes.
    void unattendedRunMidTransfer_data() { addSignalRows(); }
    void unattendedRunMidTransfer()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, name);
        const std::string why = peers::whyNoPort69();
        if (!why.empty())
            QSKIP(why.c_str());
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({"--silent-from", "40"}, {}, 76), agent.error().c_str());
        const QString path = m_files.path() + "/card.bin";
        QVERIFY(writeFile(path, patternedBytes(200000)));

        RunningProgram program({"image", path, QString::fromStdString(agent.address())}, m_config->path());
        QVERIFY2(program.waitForOutput("Sending file: card.bin as image.bin", 30000), program.out().constData());
        QElapsedTimer silent;
        silent.start();
        while (agent.countEvents("silent at block 40") == 0 && silent.elapsed() < 10000)
            QTest::qWait(20);
        QVERIFY2(agent.countEvents("silent at block 40") == 1, agent.output().c_str());

        QElapsedTimer ending;
        ending.start();
        program.send(signal);
        QVERIFY2(program.finish(15000), program.err().constData());
        // Within the wait's own slice of time, not at the end of its 5 seconds.
        QVERIFY2(ending.elapsed() < 4000, qPrintable(QString::number(ending.elapsed())));
        QCOMPARE(program.exitCode(), 128 + signal);
        QVERIFY2(program.out().contains("Stopped by " + name + ".\n"), program.out().constData());
        QCOMPARE(lastLine(program.out()), kTerminated);
        QVERIFY(!program.out().contains("The card will reset"));
        // The agent got part of the file only, and no checker request.
        QCOMPARE(agent.countEvents("rrq"), 0);
        QCOMPARE(agent.countEvents("complete"), 0);
        verifyProfileSavedWhole("1", path.toUtf8());
    }

    // Waiting for an agent that never comes (as root: no server at port 69;
    // otherwise the ping cannot even be sent): a wait of about 20 s, cut short.
    void unattendedRunWaitingForTheAgent_data() { addSignalRows(); }
    void unattendedRunWaitingForTheAgent()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, name);
        const QString path = m_files.path() + "/card.bin";
        QVERIFY(writeFile(path, patternedBytes(3000)));
        const QString nobody = QString::fromStdString(peers::freeLoopbackAddress(76, 200));

        RunningProgram program({"image", path, nobody, "silent"}, m_config->path());
        QVERIFY(program.waitForHandler(signal, 20000));
        QVERIFY2(program.waitForOutput("\n", 20000), program.out().constData());
        program.send(signal);
        QVERIFY2(program.finish(10000), program.err().constData());
        QCOMPARE(program.exitCode(), 128 + signal);
        QVERIFY2(program.out().contains("Stopped by " + name + ".\n"), program.out().constData());
        QCOMPARE(lastLine(program.out()), kTerminated);
        verifyProfileSavedWhole("1", path.toUtf8());
    }

    // An interactive window with no job: the signal saves the settings it
    // holds, as CLOSE would, and ends the program.
    void idleWindow()
    {
        RunningProgram program({}, m_config->path(), true);
        QVERIFY(program.waitForHandler(SIGTERM, 20000));
        program.send(SIGTERM);
        QVERIFY2(program.finish(10000), program.err().constData());
        QCOMPARE(program.exitCode(), 128 + SIGTERM);
        QVERIFY(program.out().isEmpty());  // the interactive window writes its log only to itself
        verifyProfileSavedWhole("0", "/srv/last.bin");
    }

    // A second signal once the first is being handled changes nothing, however
    // far the program has got on its way out: the status stays the first one's
    // and the settings are saved once.
    void secondSignalIsIgnored()
    {
        const QString path = m_files.path() + "/card.bin";
        QVERIFY(writeFile(path, patternedBytes(3000)));
        const QString nobody = QString::fromStdString(peers::freeLoopbackAddress(76, 200));
        RunningProgram program({"image", path, nobody, "silent"}, m_config->path());
        QVERIFY(program.waitForHandler(SIGINT, 20000));
        QVERIFY2(program.waitForOutput("\n", 20000), program.out().constData());
        program.send(SIGINT);
        QVERIFY2(program.waitForOutput("Stopped by SIGINT.\n", 10000), program.out().constData());
        program.send(SIGTERM);
        QVERIFY2(program.finish(10000), program.err().constData());
        QCOMPARE(program.exitCode(), 128 + SIGINT);
        QCOMPARE(program.out().count("Stopped by"), 1);
        verifyProfileSavedWhole("1", path.toUtf8());
    }
};

QTEST_GUILESS_MAIN(TestCliSignals)
#include "test_cli_signals.moc"
