/*
 * Starts the program at programPath with the display variables removed, XDG_CONFIG_HOME set and
 * standard input empty, optionally under a wrapper command, and gathers its exit status, crash and
 * time-out flags, output and elapsed time into a ProgramRun.
 */
#include "run_program.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

QString programPath() { return qEnvironmentVariable("CORVANE_BUILD_DIR") + "/avrellash"; }

ProgramRun runProgram(const QStringList& arguments, const QString& configHome, int timeoutMs,
                      const QStringList& wrapper)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    environment.insert("XDG_CONFIG_HOME", configHome);

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    // The wrapper's words go first, so takeFirst yields its command, or the program itself when no
    // wrapper is given.
    QStringList command = wrapper;
    command << programPath() << arguments;

    ProgramRun run;
    QElapsedTimer clock;
    clock.start();
    process.start(command.takeFirst(), command);
    if (!process.waitForFinished(timeoutMs)) {
        run.timedOut = true;
        process.kill();
        process.waitForFinished();
    }
    run.millis = clock.elapsed();
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}
