#pragma once
// A real X desktop for what only one shows (window states, task-bar hints,
// real key sequences, how the window fits the screen): Xvfb with two screens,
// 1280x800 and a small 800x480, and openbox managing each. The display number
// is the first free one of CORVANE_TEST_DISPLAYS (default 71 to 79), so
// parallel runs and a desktop already running on the machine are left alone.
#include <memory>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

class XDesktop {
public:
    // The programs a desktop test needs that this machine lacks, with their packages.
    static QStringList missingTools()
    {
        QStringList missing;
        for (const auto& [tool, package] : {std::pair{"Xvfb", "xvfb"}, std::pair{"openbox", "openbox"},
                                            std::pair{"xdotool", "xdotool"}, std::pair{"xprop", "x11-utils"}})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                missing << QString("%1 (package %2)").arg(tool, package);
        return missing;
    }

    XDesktop() = default;
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;
    ~XDesktop() { stop(); }

    bool start()
    {
        const QStringList numbers = qEnvironmentVariable("CORVANE_TEST_DISPLAYS", "71 72 73 74 75 76 77 78 79")
                                        .split(' ', Qt::SkipEmptyParts);
        for (const QString& number : numbers) {
            if (QFile::exists("/tmp/.X" + number + "-lock") || QFile::exists("/tmp/.X11-unix/X" + number))
                continue;
            m_xvfb = std::make_unique<QProcess>();
            m_xvfb->setStandardOutputFile(QProcess::nullDevice());
            m_xvfb->setStandardErrorFile(QProcess::nullDevice());
            m_xvfb->start("Xvfb", {":" + number, "-screen", "0", "1280x800x24", "-screen", "1", "800x480x24",
                                   "-nolisten", "tcp", "-noreset"});
            m_number = number;
            // Ours only while our server still runs: one that lost the race for
            // the number ends at once, and the display answering is the other one.
            if (m_xvfb->waitForStarted(5000) && waitFor([&] {
                    return m_xvfb->state() == QProcess::Running && QFile::exists("/tmp/.X11-unix/X" + number) &&
                           succeeds({"xprop", "-root", "WM_NAME"});
                }, 20000) && m_xvfb->state() == QProcess::Running)
                break;
            stop();
        }
        if (m_number.isEmpty()) {
            m_error = "no free display among " + numbers.join(' ') + " (set CORVANE_TEST_DISPLAYS)";
            return false;
        }
        for (int screen = 0; screen < 2; ++screen) {
            auto wm = std::make_unique<QProcess>();
            QProcessEnvironment environment = this->environment(screen);
            environment.insert("HOME", m_home.path());  // openbox's settings and session files stay here
            wm->setProcessEnvironment(environment);
            wm->setStandardOutputFile(QProcess::nullDevice());
            wm->setStandardErrorFile(QProcess::nullDevice());
            wm->start("openbox", {"--sm-disable"});
            m_wms.push_back(std::move(wm));
            if (!waitFor([&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, screen).contains("window id"); },
                         20000)) {
                m_error = QString("openbox did not start on screen %1 of %2").arg(screen).arg(display());
                return false;
            }
        }
        return true;
    }

    QString display(int screen = 0) const { return QString(":%1.%2").arg(m_number).arg(screen); }
    QString error() const { return m_error; }

    // The environment of a program shown on this desktop: on X, at the toolkit's default size.
    QProcessEnvironment environment(int screen = 0) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_FONT_DPI", "QT_SCALE_FACTOR",
                                 "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "XAUTHORITY"})
            environment.remove(name);
        environment.insert("DISPLAY", display(screen));
        return environment;
    }

    // Runs a command on the display and returns its standard output.
    QByteArray run(const QStringList& command, int screen = 0, int* exitCode = nullptr) const
    {
        QProcess process;
        process.setProcessEnvironment(environment(screen));
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(command.first(), command.mid(1));
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
        }
        if (exitCode)
            *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return process.readAllStandardOutput();
    }

    // Whether the command succeeds on the display.
    bool succeeds(const QStringList& command, int screen = 0) const
    {
        int exitCode = -1;
        run(command, screen, &exitCode);
        return exitCode == 0;
    }

    // Polls until the condition holds; false when the time is up first.
    template <typename Condition>
    static bool waitFor(Condition condition, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

private:
    void stop()
    {
        // By the processes this fixture started, the window managers first.
        for (auto& wm : m_wms) {
            wm->terminate();
            if (!wm->waitForFinished(5000)) {
                wm->kill();
                wm->waitForFinished();
            }
        }
        m_wms.clear();
        if (m_xvfb) {
            m_xvfb->terminate();
            if (!m_xvfb->waitForFinished(5000)) {
                m_xvfb->kill();
                m_xvfb->waitForFinished();
            }
            m_xvfb.reset();
        }
        m_number.clear();
    }

    std::unique_ptr<QProcess> m_xvfb;
    std::vector<std::unique_ptr<QProcess>> m_wms;
    QString m_number;
    QString m_error;
    QTemporaryDir m_home;
};
