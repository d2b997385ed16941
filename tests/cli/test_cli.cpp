// The unattended mode as a script sees it: exit status, standard output and
// standard error of the real program started without a display.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/support/testsupport.h"

namespace {

// A UDP socket on the TFTP port of a loopback address, to show that nothing was sent there.
class Listener {
public:
    explicit Listener(const char* address)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(69);
        inet_pton(AF_INET, address, &local.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return bound_; }
    bool received()
    {
        char byte;
        return recv(fd_, &byte, 1, 0) >= 0;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// A display name nobody serves: no socket and no lock of an X server.
QString unservedDisplay()
{
    for (int number = 901;; ++number)
        if (!QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) &&
            !QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
            return QString(":%1").arg(number);
}

// The environment cron gives a job: no display, no session, no runtime
// folder; only the sanitizer settings of the test run are kept.
QStringList cronLike(const QString& configHome)
{
    QStringList command{"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SHELL=/bin/sh", "LOGNAME=root",
                        "HOME=" + QDir::homePath(), "XDG_CONFIG_HOME=" + configHome};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(name))
            command << QString("%1=%2").arg(name, qEnvironmentVariable(name));
    return command;
}

}  // namespace

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_files;

    QString profile() const { return m_config.path() + "/avrellash.INI"; }

private slots:
    void init()
    {
        QFile::remove(profile());
        QVERIFY(writeFile(m_files.path() + "/image.bin", QByteArray(2000, 'x')));
    }

    void interactiveStartWithoutDisplayExplains()
    {
        const ProgramRun run = runProgram({}, m_config.path(), 5000);
        QVERIFY(!run.timedOut);
        QVERIFY(!run.crashed);
        QVERIFY(run.exitCode != 0);
        QVERIFY2(run.millis < 1000, qPrintable(QString::number(run.millis)));
        QVERIFY(run.err.startsWith("avrellash: no display"));
        QVERIFY(run.err.contains("Usage: avrellash <filetype> <filename> <IP address> <silent>(optional)"));
        QVERIFY(run.out.isEmpty());
    }

    // cron, ssh and sudo often leave a DISPLAY behind that names a display
    // nobody serves any more: that is no display, not a reason to abort.
    void unreachableDisplayIsNoDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<int>("status");
        const QString display = "DISPLAY=" + unservedDisplay();
        QTest::newRow("window, display nobody serves") << QStringList{} << QStringList{display} << 69;
        QTest::newRow("window, X asked for") << QStringList{} << QStringList{display, "QT_QPA_PLATFORM=xcb"} << 69;
        QTest::newRow("window, Wayland nobody serves")
            << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-none", "XDG_RUNTIME_DIR=/tmp"} << 69;
        QTest::newRow("usage error, display nobody serves") << QStringList{"image"} << QStringList{display} << 64;
        QTest::newRow("usage error, five arguments")
            << QStringList{"image", "image.bin", "127.0.0.1", "silent", "extra"} << QStringList{display} << 64;
    }

    void unreachableDisplayIsNoDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(int, status);
        QVERIFY(writeFile(profile(), "[Settings]\nport=3\n"));
        const ProgramRun run = runProgram(arguments, m_config.path(), 10000, QStringList{"env"} + environment);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(run.exitCode, status);
        QVERIFY(run.out.isEmpty());
        const QByteArray usage =
            "Wrong number of arguments!\nUsage: avrellash <filetype> <filename> <IP address> <silent>(optional)\n";
        if (status == 69) {
            QVERIFY2(run.err.startsWith("avrellash: no display (" + environment.first().toUtf8() + " cannot be reached)"),
                     run.err.constData());
            QVERIFY(run.err.endsWith(usage));
            QCOMPARE(run.err.count('\n'), 3);  // the explanation and the usage, nothing from the toolkit
        } else {
            QCOMPARE(run.err, usage);
        }
        QCOMPARE(readFile(profile()), QByteArray("[Settings]\nport=3\n"));
    }

    // Whatever the toolkit finds missing around it, standard error carries
    // only the program's own lines, which a script can log or parse.
    void unattendedStandardErrorIsTheProgramsOwn_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::newRow("cron") << QStringList{};
        QTest::newRow("cron with a display nobody serves") << QStringList{"DISPLAY=" + unservedDisplay()};
        QTest::newRow("cron with X asked for") << QStringList{"QT_QPA_PLATFORM=xcb"};
        QTest::newRow("cron with Wayland nobody serves") << QStringList{"WAYLAND_DISPLAY=wayland-none"};
    }

    void unattendedStandardErrorIsTheProgramsOwn()
    {
        QFETCH(QStringList, environment);
        const ProgramRun run = runProgram({"image", m_files.path() + "/image.bin", "0.0.0.0"}, m_config.path(),
                                          20000, cronLike(m_config.path()) + environment);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(run.exitCode, 3);
        for (const QByteArray& line : run.err.split('\n'))
            QVERIFY2(line.isEmpty() || line.startsWith("avrellash: "), run.err.constData());
    }

    void unattendedRunNeedsNoReachableDisplay_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::newRow("a display named that nobody serves") << QStringList{"DISPLAY=:77"};
        QTest::newRow("X asked for without a display") << QStringList{"QT_QPA_PLATFORM=xcb"};
    }

    void unattendedRunNeedsNoReachableDisplay()
    {
        QFETCH(QStringList, environment);
        // 0.0.0.0 passes the argument check and is refused by the job itself:
        // status 3 shows that the run got that far instead of aborting at start.
        const ProgramRun run = runProgram({"image", m_files.path() + "/image.bin", "0.0.0.0"}, m_config.path(),
                                          20000, QStringList{"env"} + environment);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(run.exitCode, 3);
    }

    void wrongNumberOfArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("one") << QStringList{"image"};
        QTest::newRow("two") << QStringList{"image", "image.bin"};
        QTest::newRow("five") << QStringList{"image", "image.bin", "127.0.0.1", "silent", "extra"};
    }

    void wrongNumberOfArguments()
    {
        QFETCH(QStringList, arguments);
        QVERIFY(writeFile(profile(), "[Settings]\nport=3\n"));

        const ProgramRun run = runProgram(arguments, m_config.path(), 10000);
        QCOMPARE(run.exitCode, 64);
        QVERIFY(run.err.contains(
            "Wrong number of arguments!\nUsage: avrellash <filetype> <filename> <IP address> <silent>(optional)"));
        QVERIFY(run.out.isEmpty());
        QCOMPARE(readFile(profile()), QByteArray("[Settings]\nport=3\n"));
    }

    void malformedAddressIsRefusedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("wouldReach");  // where a lenient parser would have sent it
        QTest::newRow("part above 255") << "127.0.0.300" << "127.0.0.44";
        QTest::newRow("three parts") << "127.0.1" << "127.0.0.1";
        QTest::newRow("trailing letter") << "127.0.0.1x" << "127.0.0.1";
        QTest::newRow("leading space") << " 127.0.0.45" << "127.0.0.45";
        QTest::newRow("sign") << "127.0.0.+46" << "127.0.0.46";
        QTest::newRow("five parts") << "127.0.0.0.47" << "127.0.0.47";
        QTest::newRow("host name") << "localhost" << "127.0.0.1";
    }

    void malformedAddressIsRefusedBeforeAnythingIsSent()
    {
        QFETCH(QString, address);
        QFETCH(QString, wouldReach);
        Listener listener(qPrintable(wouldReach));
        const ProgramRun run = runProgram({"image", m_files.path() + "/image.bin", address}, m_config.path(), 20000);
        QCOMPARE(run.exitCode, 3);
        QVERIFY(run.err.contains("Not a valid IP address"));
        QVERIFY(run.out.isEmpty());
        if (listener.bound())
            QVERIFY(!listener.received());
        QVERIFY(!QFile::exists(profile()));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
