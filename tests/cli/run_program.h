#pragma once
// Runs the real program as a script would: no display, a profile folder of its
// own, and its exit status and output captured.
#include <QByteArray>
#include <QString>
#include <QStringList>

struct ProgramRun {
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
    qint64 millis = 0;
};

// configHome becomes XDG_CONFIG_HOME. wrapper, when given, runs the program
// inside another command (e.g. "ip netns exec NAME").
ProgramRun runProgram(const QStringList& arguments, const QString& configHome, int timeoutMs = 60000,
                      const QStringList& wrapper = {});

QString programPath();
