// The main window on a real display, for tests that look at it from outside.
// It shows the window as the program does (on the real services, with the
// profile the test gives it), waits until the window manager has framed it,
// and reports, one line each:
//   screen X Y W H        the screen's available geometry (logical pixels)
//   ratio R               device pixels per logical pixel
//   frame X Y W H         the window with the window manager's frame
//   client X Y W H        the window without its frame, where the controls lie
//   size W H              the window's own size in device pixels
//   font POINTS PIXELS    the dialog font: its point size and its height in device pixels
//   window ID             the X window, for xdotool and xprop
//   scrolls 0|1           whether the controls sit in a scroll area
//   viewport X Y W H      the scroll area's visible part, when it scrolls
//   control CLASS X Y W H REACH   each control of the template: its global rectangle
//                         (logical), REACH 1 when scrolling to it shows it whole
//   centre ID X Y         the centre of FLASH, CLOSE, PING and Browse... inside the
//                         window, in device pixels (where xdotool clicks)
//   field N X Y           the same for the address field's octets 1 to 4
//   ready
// Then it answers lines on standard input: "address" gives "address A.B.C.D",
// what the address field holds; "quit" ends it.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QThread>

#include "platform/qt/addresswidget.h"
#include "serialcommsDlg.h"

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

QString text(const QRect& r) { return QString("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QRect globalRect(const QWidget* widget) { return {widget->mapToGlobal(QPoint(0, 0)), widget->size()}; }

// Where the widget lies on the screen when the window's client area starts at
// origin: taken from the same snapshot as the frame, so a window manager that
// moves the window once more while the controls are listed cannot make the
// controls and the frame disagree.
QRect rectFrom(const QPoint& origin, const QWidget* widget, const QWidget* window)
{
    return {origin + widget->mapTo(window, QPoint(0, 0)), widget->size()};
}

// Where xdotool clicks to hit the widget's centre: relative to the window, in device pixels.
QPoint centreInWindow(const QWidget* widget, const QWidget* window)
{
    const QPoint centre = widget->mapTo(window, QPoint(widget->width() / 2, widget->height() / 2));
    return (QPointF(centre) * window->devicePixelRatioF()).toPoint();
}

void settle(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    CSerialcommsDlg dlg(nullptr, {"avrellash"});
    dlg.initialise();
    dlg.show();
    // Until the window manager has framed and placed it: the frame stays the same for a while.
    QElapsedTimer clock;
    clock.start();
    QRect frame;
    int steady = 0;
    while (clock.elapsed() < 20000 && steady < 10) {
        settle(30);
        steady = dlg.isVisible() && dlg.frameGeometry() == frame && frame != dlg.geometry() ? steady + 1 : 0;
        frame = dlg.frameGeometry();
    }

    const double ratio = dlg.devicePixelRatioF();
    print("screen " + text(dlg.screen()->availableGeometry()));
    print(QString("ratio %1").arg(ratio));
    print("frame " + text(dlg.frameGeometry()));
    const QPoint origin = dlg.geometry().topLeft();
    print("client " + text(dlg.geometry()));
    print(QString("size %1 %2").arg(qRound(dlg.width() * ratio)).arg(qRound(dlg.height() * ratio)));
    print(QString("font %1 %2").arg(dlg.font().pointSizeF(), 0, 'f', 2).arg(qRound(QFontInfo(dlg.font()).pixelSize() * ratio)));
    print(QString("window %1").arg(dlg.winId()));
    auto* area = dlg.findChild<QScrollArea*>();
    print(QString("scrolls %1").arg(area ? 1 : 0));
    if (area)
        print("viewport " + text(rectFrom(origin, area->viewport(), &dlg)));

    for (int id : {Ctl::Flash, Ctl::Close, Ctl::Ping, Ctl::Browse}) {
        const QPoint centre = centreInWindow(dlg.item(id), &dlg);
        print(QString("centre %1 %2 %3").arg(id).arg(centre.x()).arg(centre.y()));
    }
    auto* address = dlg.findChild<platform::AddressWidget*>();
    for (int i = 0; address && i < 4; ++i) {
        const QPoint centre = centreInWindow(address->field(i), &dlg);
        print(QString("field %1 %2 %3").arg(i + 1).arg(centre.x()).arg(centre.y()));
    }

    // Every control of the template: the page's direct children.
    QWidget* page = area ? area->widget() : &dlg;
    for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child == area || child->isWindow())
            continue;
        bool reach = true;
        if (area) {
            // Scrolled as little as shows the whole control (the area's own
            // ensureWidgetVisible shows only a text box's cursor).
            const QRect onPage(child->mapTo(page, QPoint(0, 0)), child->size());
            const QSize view = area->viewport()->size();
            auto scroll = [](QScrollBar* bar, int first, int last, int room) {
                bar->setValue(last - first < room ? std::clamp(bar->value(), last + 1 - room, first) : first);
            };
            scroll(area->horizontalScrollBar(), onPage.left(), onPage.right(), view.width());
            scroll(area->verticalScrollBar(), onPage.top(), onPage.bottom(), view.height());
            settle(20);
            reach = globalRect(area->viewport()).contains(globalRect(child));
        }
        print(QString("control %1 %2 %3").arg(child->metaObject()->className(), text(rectFrom(origin, child, &dlg))).arg(reach ? 1 : 0));
    }
    if (area) {
        area->horizontalScrollBar()->setValue(0);
        area->verticalScrollBar()->setValue(0);
    }
    print("ready");

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64] = {};
        if (!std::fgets(line, sizeof line, stdin) || QByteArray(line).startsWith("quit")) {
            QApplication::exit(0);
            return;
        }
        if (QByteArray(line).startsWith("address")) {
            std::uint8_t octets[4] = {};
            dlg.m_ipAgent.address(octets);
            print(QString("address %1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]));
        }
    });
    return app.exec();
}
