// Unattended runs and the files they touch: the file named by its bytes, a
// name that cannot be kept refused, a profile that is no regular file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kServerNet = 73;

bool writeRaw(const QByteArray& path, const QByteArray& bytes)
{
    FILE* file = std::fopen(path.constData(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.constData(), 1, bytes.size(), file) == std::size_t(bytes.size());
    return std::fclose(file) == 0 && ok;
}

// Program arguments are text to QProcess; a shell turns printf escapes back into
// the bytes a script would pass: $1 is the file type, $2 the escaped file name.
QStringList bytesOfSecondArgument()
{
    return {"sh", "-c", R"(p=$0; t=$1; n=$(printf '%b' "$2"); shift 2; exec "$p" "$t" "$n" "$@")"};
}

// A name given to printf '%b': every byte as an octal escape.
QString escaped(const QByteArray& bytes)
{
    QString text;
    for (char byte : bytes)
        text += QString("\\0%1").arg(uint(uchar(byte)), 3, 8, QChar('0'));
    return text;
}

QList<QByteArray> linesStartingWith(const QByteArray& text, const QByteArray& start)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(start))
            lines << line;
    }
    return lines;
}

}  // namespace

class TestCliFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_configDir;
    QTemporaryDir m_files;

    QString configHome() const { return m_configDir->path(); }
    QString profile() const { return configHome() + "/avrellash.INI"; }

private slots:
    void init() { m_configDir = std::make_unique<QTemporaryDir>(); }

    // One file bears the bad bytes, another the name they show as; the run
    // sends the one it was given.
    void sendsTheFileNamedByItsBytes_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("lookalike");
        QTest::newRow("invalid bytes") << QByteArray("\xff\xfe.bin") << QByteArray("\xef\xbf\xbd\xef\xbf\xbd.bin");
        QTest::newRow("the replaced name itself") << QByteArray("\xef\xbf\xbd\xef\xbf\xbd.bin")
                                                  << QByteArray("\xff\xfe.bin");
    }
    void sendsTheFileNamedByItsBytes()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, lookalike);
        if (auto why = peers::whyNoPort69(); !why.empty())
            QSKIP(why.c_str());
        peers::Tftpd server;
        QVERIFY2(server.start({}, kServerNet), server.error().c_str());
        const QByteArray folder = QFile::encodeName(m_files.path()) + "/";
        const QByteArray wanted = patternedBytes(3000);
        QVERIFY(writeRaw(folder + lookalike, QByteArray(3000, 'x')));
        QVERIFY(writeRaw(folder + name, wanted));

        const ProgramRun run = runProgram({"image", escaped(folder + name), QString::fromStdString(server.address())},
                                          configHome(), 60000, bytesOfSecondArgument());

        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(QByteArray::fromStdString(server.stored("image.bin").value_or("")), wanted);
    }

    // A name longer than the File Name box holds would come back cut: the run
    // refuses it with the file status and its reason, before any packet.
    void refusesANameItCannotKeep()
    {
        const QString name = m_files.path() + "/" + QString(40000, 'a') + ".bin";

        const ProgramRun run = runProgram({"image", name, "127.0.73.250"}, configHome(), 60000);

        QCOMPARE(run.exitCode, 2);
        const QList<QByteArray> lines = linesStartingWith(run.err, "avrellash: ");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(": the file name cannot be kept exactly (" +
                                        QByteArray::number(name.size()) + " bytes); nothing was sent"),
                 lines.first().constData());
        QVERIFY(!run.out.contains("Sending file"));
    }

    // A profile that is no regular file neither blocks nor floods the run; it
    // is said once and left as it is.
    void unreadableProfileIsSaidOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
    }
    void unreadableProfileIsSaidOnce()
    {
        QFETCH(QString, kind);
        const QByteArray path = QFile::encodeName(profile());
        if (kind == "fifo")
            QCOMPARE(mkfifo(path.constData(), 0600), 0);
        else
            QVERIFY(QFile::link("/dev/zero", profile()));

        // An address that is refused at once ends the run right after the start.
        const ProgramRun run = runProgram({"image", "/fw/card.bin", "10.0.0.300"}, configHome(), 20000);

        QVERIFY(!run.timedOut);
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(linesStartingWith(run.err, "avrellash: " + path),
                 QList<QByteArray>{"avrellash: " + path + ": is not a regular file; using the default settings, "
                                   "the file is left as it is"});
        struct stat info {};
        QCOMPARE(lstat(path.constData(), &info), 0);
        QVERIFY(kind == "fifo" ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
    }
};

QTEST_GUILESS_MAIN(TestCliFiles)
#include "test_cli_files.moc"
