// The unattended mode as a script sees it: exit status, standard output and
// standard error of the real program started without a display.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "run_program.h"
#include "tests/support/testsupport.h"

namespace {

// A UDP socket on the TFTP port of a loopback address, to show that nothing was sent there.
class Listener {
public:
    // Opens a non-blocking UDP socket and binds it to port 69 of the given address; bind usually
    // needs privilege for a port below 1024 or fails when the port is taken, and then bound_ stays
    // false.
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
    // Non-blocking, so recv returns -1 at once when nothing is queued; any datagram counts, even
    // an empty one, for which recv gives 0.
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
    // Counts up from 901 until a number has neither the X socket nor the lock file; the loop ends
    // only by returning.
    for (int number = 901;; ++number)
        if (!QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) &&
            !QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
            return QString(":%1").arg(number);
}

// The environment cron gives a job: no display, no session, no runtime
// folder; only the sanitizer settings of the test run are kept.
QStringList cronLike(const QString& configHome)
{
    // env -i starts the program with only the variables named here, so whatever runProgram keeps
    // from the test's own environment is dropped; the caller appends further NAME=value words, and
    // runProgram appends the program and its arguments.
    QStringList command{"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SHELL=/bin/sh", "LOGNAME=root",
                        "HOME=" + QDir::homePath(), "XDG_CONFIG_HOME=" + configHome};
    // Sanitizer settings are passed through so a sanitized build reports the same way under this
    // bare environment.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(name))
            command << QString("%1=%2").arg(name, qEnvironmentVariable(name));
    return command;
}

}  // namespace

// m_config is the XDG_CONFIG_HOME of every run and m_files holds the file to send; both folders
// last for the whole test class.
class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_files;

    QString profile() const { return m_config.path() + "/avrellash.INI"; }

private slots:
    // Runs before each test function: the profile is removed so tests that check it was not
    // created start without one, and image.bin is rewritten as 2000 bytes.
    void init()
    {
        QFile::remove(profile());
        QVERIFY(writeFile(m_files.path() + "/image.bin", QByteArray(2000, 'x')));
    }

    void interactiveStartWithoutDisplayExplains()
    {
        // No arguments and no wrapper, so the run sees none of the display variables runProgram
        // removes; the window mode must give up within a second.
        const ProgramRun run = runProgram({}, m_config.path(), 5000);
        QVERIFY(!run.timedOut);
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, 69);  // EX_UNAVAILABLE, as the README promises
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
        // Looked up once here, so all rows that use it name the same display.
        const QString display = "DISPLAY=" + unservedDisplay();
        QTest::newRow("window, display nobody serves") << QStringList{} << QStringList{display} << 69;
        QTest::newRow("window, X asked for") << QStringList{} << QStringList{display, "QT_QPA_PLATFORM=xcb"} << 69;
        // XDG_RUNTIME_DIR gives the toolkit a folder to look for the named Wayland socket in.
        QTest::newRow("window, Wayland nobody serves")
            << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-none", "XDG_RUNTIME_DIR=/tmp"} << 69;
        // Argument errors keep status 64 even with a display set, and then standard error is only
        // the usage text.
        QTest::newRow("usage error, display nobody serves") << QStringList{"image"} << QStringList{display} << 64;
        QTest::newRow("usage error, five arguments")
            << QStringList{"image", "image.bin", "127.0.0.1", "silent", "extra"} << QStringList{display} << 64;
    }

    void unreachableDisplayIsNoDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(int, status);
        // Written before the run so the final check shows the run left the profile byte for byte
        // as it was.
        QVERIFY(writeFile(profile(), "[Settings]\nport=3\n"));
        // The env wrapper puts the row's variables back after runProgram stripped the display ones
        // from its own environment.
        const ProgramRun run = runProgram(arguments, m_config.path(), 10000, QStringList{"env"} + environment);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(run.exitCode, status);
        QVERIFY(run.out.isEmpty());
        const QByteArray usage =
            "Wrong number of arguments!\nUsage: avrellash <filetype> <filename> <IP address> <silent>(optional)\n";
        if (status == 69) {
            // The explanation names the first variable of the row as given, for example
            // DISPLAY=:901 when that number is free.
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

    // Runs under a cron-like environment with an address the job refuses, so the run gets past
    // start-up and fails with status 3.
    void unattendedStandardErrorIsTheProgramsOwn()
    {
        QFETCH(QStringList, environment);
        const ProgramRun run = runProgram({"image", m_files.path() + "/image.bin", "0.0.0.0"}, m_config.path(),
                                          20000, cronLike(m_config.path()) + environment);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(run.exitCode, 3);
        // Splitting at newlines leaves an empty last piece after the final newline, which is why
        // empty lines pass.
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

    // Every row, including an unknown option or help and version given with another argument, is
    // treated as a wrong argument count.
    void wrongNumberOfArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("one") << QStringList{"image"};
        QTest::newRow("two") << QStringList{"image", "image.bin"};
        QTest::newRow("five") << QStringList{"image", "image.bin", "127.0.0.1", "silent", "extra"};
        QTest::newRow("unknown option") << QStringList{"--verbose"};
        QTest::newRow("help in another spelling") << QStringList{"-help"};
        QTest::newRow("help with an argument") << QStringList{"--help", "image"};
        QTest::newRow("version with an argument") << QStringList{"image", "--version"};
    }

    void wrongNumberOfArguments()
    {
        QFETCH(QStringList, arguments);
        // A profile is written first so the run can be shown not to rewrite it.
        QVERIFY(writeFile(profile(), "[Settings]\nport=3\n"));

        const ProgramRun run = runProgram(arguments, m_config.path(), 10000);
        QCOMPARE(run.exitCode, 64);
        QVERIFY(run.err.contains(
            "Wrong number of arguments!\nUsage: avrellash <filetype> <filename> <IP address> <silent>(optional)"));
        QVERIFY(run.out.isEmpty());
        QCOMPARE(readFile(profile()), QByteArray("[Settings]\nport=3\n"));
    }

    void helpAndVersionAnswerOnStandardOutput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("isHelp");
        QTest::newRow("--help") << QStringList{"--help"} << QStringList{} << true;
        QTest::newRow("-h") << QStringList{"-h"} << QStringList{} << true;
        QTest::newRow("--help, display nobody serves") << QStringList{"--help"} << QStringList{"DISPLAY=:77"} << true;
        QTest::newRow("--version") << QStringList{"--version"} << QStringList{} << false;
        QTest::newRow("-V") << QStringList{"-V"} << QStringList{} << false;
        QTest::newRow("-V, X asked for") << QStringList{"-V"} << QStringList{"QT_QPA_PLATFORM=xcb"} << false;
    }

    void helpAndVersionAnswerOnStandardOutput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(bool, isHelp);
        // Rows without variables run the program directly; the others go through env to add them.
        const ProgramRun run =
            runProgram(arguments, m_config.path(), 10000, environment.isEmpty() ? QStringList{} : QStringList{"env"} + environment);
        QVERIFY2(!run.crashed, run.err.constData());
        QCOMPARE(run.exitCode, 0);
        // Help and version write nothing to standard error and create no profile.
        QCOMPARE(run.err, QByteArray());
        QVERIFY(!QFile::exists(profile()));
        if (!isHelp) {
            QCOMPARE(run.out, QByteArray("Corvane 1.0.5\n"));
            return;
        }
        // Output ending in a newline splits into a trailing empty string, which the last-four
        // comparison below expects as its final element.
        const QStringList lines = QString::fromUtf8(run.out).split('\n');
        QCOMPARE(lines.mid(0, 3), (QStringList{"Usage: avrellash",
                                               "       avrellash <filetype> <filename> <IP address> [silent]",
                                               "       avrellash --list-ports | --help | --version"}));
        // Each of these must appear as a whole line; only their presence is checked, not their
        // order.
        for (const char* line : {"  filetype     a text containing \"image\" or \"config\": the file is written",
                                 "  filename     the file to send; its name must contain .bin or .cfg",
                                 "  IP address   the agent's address: four numbers of 0 to 255 joined by dots",
                                 "  silent       optional: start the window minimised",
                                 "  -h, --help     show this help and end",
                                 "  -V, --version  show the version and end",
                                 "  --list-ports   show the device each COM port opens and the serial",
                                 "  0   the file was sent and the card is finishing the upgrade (and after",
                                 "  1   the agent did not answer the ping within 20 seconds",
                                 "  2   a problem with the local file: name without .bin/.cfg, missing,",
                                 "  3   a problem with the network or the transfer: address, socket, send,",
                                 "  64  wrong number or form of arguments",
                                 "  69  started without arguments and without a display",
                                 "  129, 130, 143  ended by SIGHUP, SIGINT or SIGTERM (128 + the signal)",
                                 "Settings live in ${XDG_CONFIG_HOME:-~/.config}/avrellash.INI, section"})
            QVERIFY2(lines.contains(line), line);
        // Where the settings of this very user are, resolved.
        QCOMPARE(lines.mid(lines.size() - 4),
                 (QStringList{"  " + m_config.path() + "/avrellash.INI", "", "See avrellash(1) for more.", ""}));
    }

    void listPortsShowsWhatEachComPortOpens()
    {
        // openpty gives a real terminal device whose name goes into the profile as COM1, the one
        // port expected to be present.
        int master = -1, slave = -1;
        char slaveName[256] = {};
        QCOMPARE(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        const QString dir = m_files.path();
        QVERIFY(writeFile(dir + "/plain.txt", "not a device"));
        // COM2 and COM4 to COM7 name paths that do not exist and COM3 a regular file, so both the
        // absent and the not-a-device texts are seen.
        QVERIFY(writeFile(profile(), QString("[Settings]\nport=2\n"
                                             "[Ports]\n"
                                             "COM1=%1\n"
                                             "COM2=%2/gone\n"
                                             "COM3=%2/plain.txt\n"
                                             "COM4=%2/gone4\n"
                                             "COM5=%2/gone5\n"
                                             "COM6=%2/gone6\n"
                                             "COM7=%2/gone7\n")
                                         .arg(slaveName, dir)
                                         .toUtf8()));

        // Both ends of the terminal stay open until the run is over, so the device exists while
        // the program checks it.
        const ProgramRun run = runProgram({"--list-ports"}, m_config.path(), 10000);
        ::close(slave);
        ::close(master);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());

        // Columns are padded to the longest device; compare the words of each line.
        QStringList lines;
        // simplified folds the column padding into single spaces.
        for (const QString& line : QString::fromUtf8(run.out).split('\n'))
            lines << line.simplified();
        QCOMPARE(lines.mid(0, 8),
                 (QStringList{"COM ports (settings: " + profile() + "):",
                              QString("COM 1 %1 [Ports] present, you may open it").arg(slaveName),
                              "COM 2 " + dir + "/gone [Ports] absent",
                              "COM 3 " + dir + "/plain.txt [Ports] not a device",
                              "COM 4 " + dir + "/gone4 [Ports] absent",
                              "COM 5 " + dir + "/gone5 [Ports] absent",
                              "COM 6 " + dir + "/gone6 [Ports] absent",
                              "COM 7 " + dir + "/gone7 [Ports] absent"}));
        // COM8 is not in [Ports], and the expected text shows it falling back to a default device.
        QVERIFY2(lines.value(8).startsWith("COM 8 /dev/ttyS7 default "), qPrintable(lines.value(8)));
        QCOMPARE(lines.value(9), QString());
        QCOMPARE(lines.value(10), QString("Serial devices present:"));

        // What this machine has varies; each line has one of the three forms.
        const QRegularExpression form(
            "^(/dev/serial/by-id/\\S+ -> /dev/\\S+|/dev/\\S+ you may (not )?open it( \\(group \\S+\\))?|none)$");
        // Device lines run from index 11 up to, but not including, the trailing empty line; with
        // 14 lines that is indexes 11 and 12, a count of 14 - 12 = 2.
        const QStringList devices = lines.mid(11, lines.size() - 12);
        QVERIFY(!devices.isEmpty());
        for (const QString& line : devices)
            QVERIFY2(form.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(lines.last(), QString());
        // Only read: the profile is as it was.
        QVERIFY(readFile(profile()).startsWith("[Settings]\nport=2\n[Ports]\n"));
    }

    void malformedAddressIsRefusedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("wouldReach");  // where a lenient parser would have sent it
        // 300 taken modulo 256 gives 44, and the classic inet_aton reading takes the last part of
        // 127.0.1 as the low 16 bits, giving 127.0.0.1.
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
        // Listens where a lenient parser would have sent the request, so a packet leaking there
        // would be caught.
        Listener listener(qPrintable(wouldReach));
        const ProgramRun run = runProgram({"image", m_files.path() + "/image.bin", address}, m_config.path(), 20000);
        // Refused with the network status 3 rather than as a usage error.
        QCOMPARE(run.exitCode, 3);
        QVERIFY(run.err.contains("Not a valid IP address"));
        QVERIFY(run.out.isEmpty());
        // When port 69 could not be bound, the no-packet check is skipped and only the status and
        // message are checked.
        if (listener.bound())
            QVERIFY(!listener.received());
        // The refusal comes before any profile is written.
        QVERIFY(!QFile::exists(profile()));
    }
};

// QTEST_GUILESS_MAIN uses a QCoreApplication, so the tests need no display themselves.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
