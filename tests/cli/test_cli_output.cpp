// What a script gets from an unattended run besides the exit status: a run
// that goes on to its end when the reader of its standard output goes away.
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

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

}  // namespace

class TestCliOutput : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_files;

    QString profile() const { return m_config.path() + "/avrellash.INI"; }

private slots:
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
