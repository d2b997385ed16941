// The window on a real X desktop (Xvfb with openbox), for what the offscreen
// platform cannot show: how the window manager is asked to show a silent run
// and whether the operator can bring it back, whether the window fits the
// screen with large text or a scale factor, and what real key sequences do to
// the address field.
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>

#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"
#include "tests/support/xdesktop.h"

namespace {

QRect rectAt(const QStringList& words, int first)
{
    return {words.value(first).toInt(), words.value(first + 1).toInt(), words.value(first + 2).toInt(),
            words.value(first + 3).toInt()};
}

QString programDir() { return qEnvironmentVariable("CORVANE_BUILD_DIR"); }

// A profile folder with the main window's settings, for the program and the
// probe (each reads the profile named after itself).
std::unique_ptr<QTemporaryDir> profileWith(int mode, const QString& agent)
{
    auto folder = std::make_unique<QTemporaryDir>();
    const QStringList octets = agent.split('.');
    const QByteArray settings = QString("[Settings]\nport=1\nmode=%1\ntype=0\nip0=%2\nip1=%3\nip2=%4\nip3=%5\n")
                                    .arg(mode)
                                    .arg(octets.value(0), octets.value(1), octets.value(2), octets.value(3))
                                    .toUtf8();
    for (const char* program : {"avrellash.INI", "window-probe.INI"})
        writeFile(folder->filePath(program), settings);
    return folder;
}

// The window probe on the desktop, and what it reported of the window (see window_probe.cpp).
class Probe {
public:
    Probe(const XDesktop& desktop, int screen, const QStringList& environment, const QString& configHome)
    {
        QProcessEnvironment env = desktop.environment(screen);
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        env.insert("XDG_CONFIG_HOME", configHome);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(programDir() + "/window-probe", {});
        while (m_process.waitForReadyRead(30000)) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
                if (line == "ready") {
                    m_ready = true;
                    return;
                }
                m_report << line;
            }
        }
    }
    ~Probe()
    {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool ready() const { return m_ready; }
    QString report() const { return m_report.join('\n'); }
    QStringList lines(const QString& key) const
    {
        QStringList found;
        for (const QString& line : m_report)
            if (line.startsWith(key + " "))
                found << line;
        return found;
    }
    QStringList words(const QString& key) const { return lines(key).value(0).split(' '); }
    QStringList words(const QString& key, int id) const { return lines(QString("%1 %2").arg(key).arg(id)).value(0).split(' '); }
    QString window() const { return words("window").value(1); }
    // Asks a question on its standard input and returns the answer's line.
    QString ask(const QByteArray& question)
    {
        m_process.write(question + "\n");
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }

private:
    QProcess m_process;
    QStringList m_report;
    bool m_ready = false;
};

}  // namespace

class TestWindowDesktop : public QObject {
    Q_OBJECT

    std::unique_ptr<XDesktop> m_desktop;

    // xdotool on the desktop; true when it succeeded.
    bool xdotool(const QStringList& arguments) { return m_desktop->succeeds(QStringList{"xdotool"} + arguments); }

    QByteArray windowProperties(const QString& window, const QStringList& names)
    {
        return m_desktop->run(QStringList{"xprop", "-id", window} + names);
    }

private slots:
    void initTestCase()
    {
        const QStringList missing = XDesktop::missingTools();
        if (!missing.isEmpty())
            QSKIP(qPrintable("needs a desktop to test on; missing: " + missing.join(", ")));
        m_desktop = std::make_unique<XDesktop>();
        QVERIFY2(m_desktop->start(), qPrintable(m_desktop->error()));
    }

    void cleanupTestCase() { m_desktop.reset(); }

    // "silent" asks the window manager for a minimised window. It keeps its
    // task-bar entry (a window of its own: not transient for a hidden leader,
    // not skipping the task bar), so the operator can bring it back and click
    // CLOSE, which stops the run.
    void unattendedRunWindow_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("minimised");
        QTest::newRow("silent") << "silent" << true;
        QTest::newRow("without silent") << "" << false;
    }

    void unattendedRunWindow()
    {
        QFETCH(QString, mode);
        QFETCH(bool, minimised);
        const auto config = profileWith(0, "0.0.0.0");
        QTemporaryDir files;
        QVERIFY(writeFile(files.filePath("card.bin"), patternedBytes(3000)));

        // Where CLOSE is in the window, from the probe: the same window on the same screen.
        QPoint close;
        {
            Probe probe(*m_desktop, 0, {}, config->path());
            QVERIFY2(probe.ready(), qPrintable(probe.report()));
            const QStringList words = probe.words("centre", Ctl::Close);
            close = {words.value(2).toInt(), words.value(3).toInt()};
            QVERIFY(!close.isNull());
        }

        // The run must still be going when CLOSE is clicked. As root the agent
        // answers the pings and a socket that never replies takes the write
        // request (four waits of 5 s); otherwise the pings go unanswered for 20 s.
        const char* agent = "127.0.71.5";
        int silentAgent = -1;
        if (geteuid() == 0) {
            silentAgent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(69);
            inet_pton(AF_INET, agent, &local.sin_addr);
            QVERIFY2(bind(silentAgent, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0, "port 69 is taken");
        }
        const auto closeAgent = qScopeGuard([&] {
            if (silentAgent >= 0)
                ::close(silentAgent);
        });

        QProcess program;
        QProcessEnvironment env = m_desktop->environment();
        env.insert("XDG_CONFIG_HOME", config->path());
        program.setProcessEnvironment(env);
        QStringList arguments{"image", files.filePath("card.bin"), agent};
        if (!mode.isEmpty())
            arguments << mode;
        program.start(programDir() + "/avrellash", arguments);
        QVERIFY(program.waitForStarted());
        const auto endProgram = qScopeGuard([&] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished();
            }
        });

        // Once the window manager has taken the window on, it has a WM_STATE.
        QString window;
        QByteArray state;
        XDesktop::waitFor([&] {
            window = QString(m_desktop->run({"xdotool", "search", "--pid", QString::number(program.processId()),
                                             "--name", "^Corvane 1.0.5$"}))
                         .section('\n', 0, 0);
            state = window.isEmpty() ? QByteArray() : windowProperties(window, {"WM_STATE"});
            return state.contains("window state:");
        }, 30000);
        QVERIFY2(state.contains(minimised ? "window state: Iconic" : "window state: Normal"), state.constData());
        const QByteArray properties =
            windowProperties(window, {"WM_TRANSIENT_FOR", "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_ALLOWED_ACTIONS"});
        QVERIFY2(properties.contains("WM_TRANSIENT_FOR:  not found"), properties.constData());
        QVERIFY2(!properties.contains("_NET_WM_STATE_SKIP_TASKBAR"), properties.constData());
        QCOMPARE(properties.contains("_NET_WM_STATE_HIDDEN"), minimised);
        QVERIFY2(properties.contains("_NET_WM_WINDOW_TYPE_NORMAL"), properties.constData());
        QVERIFY2(properties.contains("_NET_WM_ACTION_MINIMIZE"), properties.constData());
        const QByteArray clients = m_desktop->run({"xprop", "-root", "_NET_CLIENT_LIST"});
        QVERIFY2(clients.contains(QString("0x%1").arg(window.toULong(), 0, 16).toUtf8()), clients.constData());

        // Brought back as a task bar does it, then CLOSE clicked.
        QVERIFY(xdotool({"windowactivate", "--sync", window}));
        QVERIFY2(XDesktop::waitFor([&] { return windowProperties(window, {"WM_STATE"}).contains("window state: Normal"); },
                                   10000),
                 "the window did not come back");
        QVERIFY(XDesktop::waitFor([&] { return m_desktop->run({"xwininfo", "-id", window}).contains("IsViewable"); },
                                  10000));
        QVERIFY2(program.state() == QProcess::Running, "the run ended before CLOSE was clicked");
        // Clicked again as an operator would while the window is still taking
        // its place; the output below tells a CLOSE from the run's own end.
        for (int click = 0; click < 5 && program.state() == QProcess::Running; ++click) {
            QVERIFY(xdotool({"mousemove", "--window", window, QString::number(close.x()), QString::number(close.y()),
                             "click", "1"}));
            program.waitForFinished(2000);
        }
        QVERIFY2(program.state() == QProcess::NotRunning || program.waitForFinished(30000), "CLOSE did not end the run");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QByteArray out = program.readAllStandardOutput();
        // Ended by CLOSE before the checker request: status 3, and not the
        // run's own end (no answer to the pings: 1; a write request nobody
        // acknowledged: "Time out on ACK").
        QCOMPARE(program.exitCode(), int(ExitCode::NetworkProblem));
        QVERIFY2(!out.contains("Time out on ACK"), out.constData());
        QCOMPARE(out.count("Connection closed"), 1);
        QVERIFY2(out.endsWith("PROCESS TERMINATED\n"), out.constData());
    }

    // The window and its frame lie within the screen's available area, and
    // every control lies within them; where even the smallest readable font
    // does not fit, scrolling shows each control whole.
    void windowFitsTheScreen_data()
    {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("templateSize");
        QTest::newRow("1280x800 at 100 %") << 0 << QStringList{} << true;
        QTest::newRow("1280x800 with 150 % text") << 0 << QStringList{"QT_FONT_DPI=144"} << false;
        QTest::newRow("1280x800 at scale 2") << 0 << QStringList{"QT_SCALE_FACTOR=2"} << false;
        QTest::newRow("800x480 at scale 2") << 1 << QStringList{"QT_SCALE_FACTOR=2"} << false;
    }

    void windowFitsTheScreen()
    {
        QFETCH(int, screen);
        QFETCH(QStringList, environment);
        QFETCH(bool, templateSize);
        const auto config = profileWith(1, "192.168.1.20");
        Probe probe(*m_desktop, screen, environment, config->path());
        QVERIFY2(probe.ready(), qPrintable(probe.report()));
        qInfo().noquote() << probe.lines("size").value(0) << "|" << probe.lines("font").value(0) << "|"
                          << probe.lines("ratio").value(0) << "|" << probe.lines("scrolls").value(0);

        const QRect available = rectAt(probe.words("screen"), 1);
        const QRect frame = rectAt(probe.words("frame"), 1);
        QVERIFY2(available.contains(frame), qPrintable(probe.report()));
        // The template's own 8-point font where it fits, and never smaller than 9 pixels.
        const QStringList font = probe.words("font");
        if (templateSize)
            QCOMPARE(font.value(1), QString("8.00"));
        else
            QVERIFY2(font.value(1).toDouble() < 8.0, qPrintable(probe.report()));
        QVERIFY2(font.value(2).toInt() >= 9, qPrintable(probe.report()));

        const bool scrolls = probe.words("scrolls").value(1) == "1";
        // The controls lie in the client area, which lies in the frame.
        const QRect client = rectAt(probe.words("client"), 1);
        QVERIFY2(frame.contains(client), qPrintable(probe.report()));
        const QRect shown = scrolls ? rectAt(probe.words("viewport"), 1) : client;
        QVERIFY2(client.contains(shown), qPrintable(probe.report()));
        const QStringList controls = probe.lines("control");
        QCOMPARE(controls.size(), qsizetype(platform::loadDialogTemplate(kMainDialogTemplate).controls.size()));
        for (const QString& line : controls) {
            const QStringList words = line.split(' ');
            const QRect control = rectAt(words, 2);
            QVERIFY2(!control.isEmpty(), qPrintable(line));
            if (scrolls)
                QVERIFY2(words.value(6) == "1", qPrintable("not reached by scrolling: " + line));
            else
                QVERIFY2(shown.contains(control), qPrintable("outside the window: " + line));
        }
    }

    // Real key sequences typed into the agent's address field, as an operator types them.
    void addressTyped_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("after");
        QTest::newRow("dotted address typed into the first octet")
            << "0.0.0.0" << QStringList{"click 1", "type 192.168.1.20"} << "192.168.1.20";
        QTest::newRow("a click into the third octet replaces it")
            << "192.168.1.20" << QStringList{"click 3", "type 7"} << "192.168.7.20";
        QTest::newRow("Tab from octet to octet replaces each")
            << "192.168.1.20" << QStringList{"click 1", "type 10", "key Tab", "type 0", "key Tab", "type 0", "key Tab", "type 5"}
            << "10.0.0.5";
        QTest::newRow("Backspace into the previous octet")
            << "10.1.2.3" << QStringList{"click 4", "key BackSpace", "key BackSpace", "key BackSpace", "type 44.9"}
            << "10.1.44.9";
    }

    void addressTyped()
    {
        QFETCH(QString, before);
        QFETCH(QStringList, steps);
        QFETCH(QString, after);
        const auto config = profileWith(1, before);
        Probe probe(*m_desktop, 0, {}, config->path());
        QVERIFY2(probe.ready(), qPrintable(probe.report()));
        QCOMPARE(probe.ask("address"), "address " + before);
        const QString window = probe.window();
        QVERIFY(xdotool({"windowactivate", "--sync", window}));
        for (const QString& step : steps) {
            const QString action = step.section(' ', 0, 0);
            const QString argument = step.section(' ', 1);
            if (action == "click") {
                const QStringList field = probe.words("field", argument.toInt());
                QVERIFY(xdotool({"mousemove", "--window", window, field.value(2), field.value(3), "click", "1"}));
            } else if (action == "type") {
                QVERIFY(xdotool({"type", "--delay", "120", argument}));
            } else {
                QVERIFY(xdotool({"key", argument}));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(probe.ask("address"), "address " + after, 5000);
    }
};

QTEST_GUILESS_MAIN(TestWindowDesktop)
#include "test_window_desktop.moc"
