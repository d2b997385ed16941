#pragma once
// The simulated card (tools/simcard) as a child process of a test: started
// with its options, steered through its stdin, heard through its events.
#include <algorithm>

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tools/simcard/card_texts.h"

// Ends the card when the test is done with it: closing its stdin ends it.
class SimulatedCard {
public:
    // The card's texts that the operator gets to read: its menu and its answer
    // to "1" and a carriage return.
    static constexpr const char* kMenu = card_texts::kMenu;
    static constexpr const char* kMenuAnswer = card_texts::kMenuAnswer;

    bool start(const QStringList& arguments)
    {
        process_.setProgram(qEnvironmentVariable("CORVANE_BUILD_DIR") + "/simcard");
        process_.setArguments(arguments);
        process_.start();
        if (!process_.waitForStarted(5000))
            return false;
        device_ = nextEvent(5000);
        return device_.startsWith("/dev/");
    }

    ~SimulatedCard()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(2000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }

    QString device() const { return device_; }
    // A command on the card's stdin; written at once, without an event loop.
    void command(const char* line)
    {
        process_.write(line);
        process_.waitForBytesWritten(1000);
    }

    // The next line the card reports, or an empty text after the wait.
    QString nextEvent(int millis)
    {
        QDeadlineTimer deadline(millis);
        while (!process_.canReadLine() && !deadline.hasExpired())
            process_.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

    // Waits for one event, skipping others; false when it never comes.
    bool waitFor(const QString& event, int millis = 5000)
    {
        QDeadlineTimer deadline(millis);
        while (!deadline.hasExpired()) {
            QString next = nextEvent(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            seen_ << next;
            if (next == event)
                return true;
        }
        return false;
    }

    QStringList seen() const { return seen_; }

private:
    QProcess process_;
    QString device_;
    QStringList seen_;
};

