/*
 * Installs a message handler that drops the toolkit's debug, information and warning messages and
 * writes only critical and fatal ones to standard error, one line each, unless a diagnostics
 * variable is set.
 */
#include "platform/qt/toolkitmessages.h"

#include <cstdio>
#include <cstdlib>

#include <QtGlobal>
#include <QString>

namespace platform {

namespace {

void onlyGraveMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    std::fprintf(stderr, "avrellash: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool diagnosticsAskedFor()
{
    for (const char* name : {"QT_LOGGING_RULES", "QT_DEBUG_PLUGINS"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as not asked for, so the quiet handler is still
        // installed.
        if (value && *value)
            return true;
    }
    return false;
}

}  // namespace

void quietToolkitMessages()
{
    if (!diagnosticsAskedFor())
        qInstallMessageHandler(onlyGraveMessages);
}

}  // namespace platform
