#include "platform/pump.h"

#include <QCoreApplication>

int g_bCancel = 0;

void PumpMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}
