#include "platform/qt/dialog.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>

#include <cstdio>
#include <cstdlib>

#include "platform/qt/addresswidget.h"

namespace platform {

namespace {

constexpr QEvent::Type kPostedMessage = static_cast<QEvent::Type>(QEvent::User + 1);
constexpr QEvent::Type kEndProgram = static_cast<QEvent::Type>(QEvent::User + 2);

class PostedMessage : public QEvent {
public:
    explicit PostedMessage(int message) : QEvent(kPostedMessage), message(message) {}
    int message;
};

QJsonObject loadResourceFile()
{
    QFile file(":/dialogs.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

ControlTemplate controlFrom(const QJsonObject& object)
{
    ControlTemplate control;
    control.id = object.value("id").toInt(-1);
    control.kind = object.value("kind").toString().toStdString();
    control.caption = object.value("caption").toString().toStdString();
    const QJsonArray at = object.value("at").toArray();
    const QJsonArray size = object.value("size").toArray();
    control.x = at.at(0).toInt();
    control.y = at.at(1).toInt();
    control.width = size.at(0).toInt();
    control.height = size.at(1).toInt();
    control.readOnly = object.value("readonly").toBool();
    control.isDefault = object.value("default").toBool();
    return control;
}

// Dialog units are a quarter of the font's average character width and an
// eighth of its height, so a layout keeps its proportions with any font.
struct BaseUnits {
    int x;
    int y;
};

BaseUnits baseUnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int alphabet = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {(alphabet / 26 + 1) / 2, metrics.height()};
}

QRect toPixels(const BaseUnits& units, int x, int y, int width, int height)
{
    return {x * units.x / 4, y * units.y / 8, width * units.x / 4, height * units.y / 8};
}

// Edit boxes and push buttons are 14 units tall in the templates.
constexpr int kEditBoxHeight = 14;

// What the window manager adds around the window: the same allowance the
// toolkit makes when it centres a dialog whose frame it does not know yet.
constexpr QSize kFrameAllowance{10, 40};
// The smallest text still comfortable to read, in the screen's own pixels
// (the 8-point template font is 11 of them at 100 %).
constexpr double kReadablePixels = 9.0;

double devicePixelsOf(const QFont& font, const QScreen& screen)
{
    return font.pointSizeF() * screen.logicalDotsPerInchY() / 72.0 * screen.devicePixelRatio();
}

bool fitsIn(const QSize& size, const QSize& room) { return size.width() <= room.width() && size.height() <= room.height(); }

// How a template is drawn on a screen: the font, the dialog units it gives,
// the whole page of controls and the part of it the window shows.
struct Fit {
    QFont font;
    BaseUnits units{};
    QSize page;
    QSize window;
    bool scrolls = false;
};

Fit fitAt(const QFont& font, const DialogTemplate& dialogTemplate)
{
    Fit fit;
    fit.font = font;
    fit.units = baseUnitsOf(font);
    fit.page = toPixels(fit.units, 0, 0, dialogTemplate.width, dialogTemplate.height).size();
    fit.window = fit.page;
    return fit;
}

// A template that does not fit the available screen at its own font (large
// text, a scale factor, a small screen) is drawn smaller, font and dialog
// units together, down to the smallest readable font; what still does not
// fit scrolls, so every control stays within reach.
Fit fitToScreen(const DialogTemplate& dialogTemplate, const QScreen* screen)
{
    QFont font = QApplication::font();
    font.setPointSize(dialogTemplate.pointSize);
    const Fit full = fitAt(font, dialogTemplate);
    if (!screen || screen->availableGeometry().isEmpty())
        return full;
    const QSize room = screen->availableGeometry().size() - kFrameAllowance;
    if (fitsIn(full.page, room))
        return full;

    const double points = font.pointSizeF();
    const double smallest = points * kReadablePixels / devicePixelsOf(font, *screen);
    double factor = std::min(double(room.width()) / full.page.width(), double(room.height()) / full.page.height());
    // Text does not shrink exactly in proportion to its point size; step down until it fits.
    for (; points * factor > smallest; factor *= 0.97) {
        font.setPointSizeF(points * factor);
        const Fit smaller = fitAt(font, dialogTemplate);
        if (fitsIn(smaller.page, room))
            return smaller;
    }
    font.setPointSizeF(std::min(points, smallest));
    Fit readable = fitAt(font, dialogTemplate);
    readable.window = readable.page.boundedTo(room);
    readable.scrolls = readable.window != readable.page;
    return readable;
}

}  // namespace

DialogTemplate loadDialogTemplate(int id)
{
    DialogTemplate result;
    const QJsonArray dialogs = loadResourceFile().value("dialogs").toArray();
    for (const auto& entry : dialogs) {
        const QJsonObject object = entry.toObject();
        if (object.value("id").toInt() != id)
            continue;
        result.id = id;
        result.caption = object.value("caption").toString().toStdString();
        const QJsonArray size = object.value("size").toArray();
        result.width = size.at(0).toInt();
        result.height = size.at(1).toInt();
        result.pointSize = object.value("font").toObject().value("points").toInt(8);
        for (const auto& control : object.value("controls").toArray())
            result.controls.push_back(controlFrom(control.toObject()));
    }
    return result;
}

void dialogMistake(const std::string& what)
{
    std::fprintf(stderr, "avrellash: dialog template mismatch: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string loadString(int id)
{
    return loadResourceFile().value("strings").toObject().value(QString::number(id)).toString().toStdString();
}

namespace {

// The main window (a dialog without an owner) is a window of its own, with
// its own task-bar entry: as a dialog it would be made transient for a hidden
// leader window, which task bars leave out, so once minimised for a silent run
// it could not be brought back. Its size is fixed, it has no minimise or
// maximise box; a dialog with an owner stays in front of it.
Qt::WindowFlags windowFlagsFor(const QWidget* parent)
{
    const Qt::WindowFlags common = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (parent)
        return Qt::Dialog | common;
    return Qt::Window | common;
}

DialogTemplate loadExisting(int id)
{
    DialogTemplate dialogTemplate = loadDialogTemplate(id);
    if (dialogTemplate.id != id)
        dialogMistake("res/dialogs.json has no template " + std::to_string(id));
    return dialogTemplate;
}

}  // namespace

Dialog::Dialog(int templateId, QWidget* parent) : Dialog(loadExisting(templateId), parent) {}

Dialog::Dialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent, windowFlagsFor(parent)), templateId_(dialogTemplate.id)
{
    buildControls(dialogTemplate);
}

void Dialog::buildControls(const DialogTemplate& dialogTemplate)
{
    setWindowTitle(QString::fromStdString(dialogTemplate.caption));
    const QWidget* owner = parentWidget();
    const Fit fit = fitToScreen(dialogTemplate, owner ? owner->screen() : QGuiApplication::primaryScreen());
    setFont(fit.font);
    const BaseUnits& units = fit.units;
    setFixedSize(fit.window);
    QWidget* surface = this;
    if (fit.scrolls) {
        auto* area = new QScrollArea(this);
        area->setFrameShape(QFrame::NoFrame);
        area->setGeometry(QRect(QPoint(0, 0), fit.window));
        surface = new QWidget;
        surface->setFixedSize(fit.page);
        area->setWidget(surface);
    }

    std::vector<QWidget*> frames;
    for (const auto& control : dialogTemplate.controls) {
        QWidget* widget = makeControl(control, surface);
        QRect area = toPixels(units, control.x, control.y, control.width, control.height);
        // The template height of a list includes its drop-down part. Closed it
        // is as tall as the style makes it, but never taller than an edit box
        // of the template, which it would overlap with the font made smaller.
        if (control.kind == "combobox")
            area.setHeight(std::min(widget->sizeHint().height(), toPixels(units, 0, 0, 0, kEditBoxHeight).height()));
        // A check box's mark keeps its size when the font is made smaller, so
        // its text gets the room it needs where the template's is too narrow.
        if (control.kind == "checkbox")
            area.setWidth(std::max(area.width(), widget->sizeHint().width()));
        widget->setGeometry(area);
        if (control.kind == "groupbox")
            frames.push_back(widget);
        if (control.id >= 0) {
            for (const auto& [id, existing] : items_)
                if (id == control.id)
                    dialogMistake("template " + std::to_string(dialogTemplate.id) + " has control " +
                                  std::to_string(id) + " twice");
            // The wrappers name the control by its id when they refuse it.
            widget->setProperty(kControlIdProperty, control.id);
            items_.emplace_back(control.id, widget);
        }
    }
    // Frames are drawn behind what they frame, whatever their place in the tab order.
    for (QWidget* frame : frames)
        frame->lower();
}

QWidget* Dialog::makeControl(const ControlTemplate& control, QWidget* surface)
{
    const QString caption = QString::fromStdString(control.caption);
    const int id = control.id;
    if (control.kind == "button") {
        auto* button = new QPushButton(caption, surface);
        button->setAutoDefault(false);
        button->setDefault(false);
        connect(button, &QPushButton::clicked, this, [this, id] {
            if (id == kCancel)
                reject();
            else
                onCommand(id);
        });
        return button;
    }
    if (control.kind == "checkbox") {
        auto* box = new QCheckBox(caption, surface);
        connect(box, &QCheckBox::clicked, this, [this, id] { onCommand(id); });
        return box;
    }
    if (control.kind == "groupbox") {
        auto* group = new QGroupBox(caption, surface);
        group->setFocusPolicy(Qt::NoFocus);
        // The caption sits on the frame's top line, so the frame encloses the
        // area the template gives it and the labels inside stay clear of it.
        group->setStyleSheet("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
                             "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }");
        return group;
    }
    if (control.kind == "label") {
        auto* label = new QLabel(caption, surface);
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    if (control.kind == "edit") {
        auto* edit = new QLineEdit(surface);
        edit->setReadOnly(control.readOnly);
        return edit;
    }
    if (control.kind == "log") {
        auto* log = new QPlainTextEdit(surface);
        log->setReadOnly(true);
        log->setUndoRedoEnabled(false);
        log->setLineWrapMode(QPlainTextEdit::NoWrap);
        log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        return log;
    }
    if (control.kind == "combobox") {
        auto* combo = new QComboBox(surface);
        connect(combo, &QComboBox::activated, this, [this, id] { onSelectionChanged(id); });
        return combo;
    }
    if (control.kind == "ipaddress") {
        auto* address = new AddressWidget(surface);
        connect(address, &AddressWidget::fieldChanged, this, [this, id] { onFieldChanged(id); });
        return address;
    }
    if (control.kind == "progress") {
        auto* bar = new QProgressBar(surface);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        return bar;
    }
    if (control.kind == "picture") {
        auto* picture = new QLabel(surface);
        picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        picture->setPixmap(QPixmap(":/picture.png"));
        picture->setScaledContents(true);
        return picture;
    }
    if (control.kind == "icon") {
        auto* icon = new QLabel(surface);
        icon->setPixmap(QPixmap(":/icon.png").scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return icon;
    }
    dialogMistake("template " + std::to_string(templateId_) + ": control " + std::to_string(id) +
                  " is of unknown kind \"" + control.kind + "\"");
}

int Dialog::doModal()
{
    initialise();
    if (!programEnded_)
        exec();
    else
        QCoreApplication::sendPostedEvents(this);
    return programStatus_;
}

void Dialog::initialise()
{
    if (initialised_)
        return;
    initialised_ = true;
    OnInitDialog();
    for (const auto& [id, widget] : items_)
        if (widget->isEnabled() && widget->focusPolicy() & Qt::TabFocus) {
            widget->setFocus(Qt::OtherFocusReason);
            break;
        }
}

QWidget* Dialog::item(int id) const
{
    for (const auto& [itemId, widget] : items_)
        if (itemId == id)
            return widget;
    dialogMistake("template " + std::to_string(templateId_) + " (res/dialogs.json) has no control " +
                  std::to_string(id));
}

void Dialog::postMessage(int message) { QCoreApplication::postEvent(this, new PostedMessage(message)); }

void Dialog::endProgram(int status)
{
    programEnded_ = true;
    programStatus_ = status;
    QCoreApplication::postEvent(this, new QEvent(kEndProgram));
}

void Dialog::endDialog() { QDialog::done(kCancel); }

void Dialog::minimise()
{
    // Before the first show the state waits for it (see showEvent): a native
    // window minimised before it is placed on the screen is mapped by the
    // placing, in the normal state.
    if (!isVisible())
        minimiseOnShow_ = true;
    else
        setWindowState(windowState() | Qt::WindowMinimized);
}

void Dialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The window is placed now and mapped right after this, with the state it
    // has then: the window manager shows it minimised from the start.
    if (!event->spontaneous() && minimiseOnShow_) {
        minimiseOnShow_ = false;
        setWindowState(windowState() | Qt::WindowMinimized);
    }
}

void Dialog::addMenuEntry(const std::string& text, std::function<void()> action)
{
    menuEntries_.emplace_back(text, std::move(action));
}

void Dialog::setIcon(const Icon& icon) { setWindowIcon(QIcon(QString::fromStdString(icon.resource))); }

bool Dialog::OnInitDialog()
{
    DoDataExchange(false);
    return true;
}

void Dialog::DoDataExchange(bool) {}
void Dialog::OnCancel() { endDialog(); }
void Dialog::onCommand(int id)
{
    if (id == kOk)
        QDialog::done(kOk);
}
void Dialog::onSelectionChanged(int) {}
void Dialog::onFieldChanged(int) {}
void Dialog::onMessage(int) {}
void Dialog::onAbout() {}
bool Dialog::offersAbout() const { return false; }

void Dialog::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter presses the focused push button and nothing else: it must never
        // end the program or start a job from a text box.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->animateClick();
        event->accept();
        return;
    case Qt::Key_Escape:
        reject();
        event->accept();
        return;
    case Qt::Key_F1:
        if (offersAbout())
            onAbout();
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void Dialog::reject() { OnCancel(); }

void Dialog::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const std::string about = loadString(kAboutString);
    if (!about.empty() && offersAbout())
        menu.addAction(QString::fromStdString(about), this, [this] { onAbout(); });
    for (const auto& [text, action] : menuEntries_)
        menu.addAction(QString::fromStdString(text), this, action);
    if (!menu.isEmpty())
        menu.exec(event->globalPos());
}

bool Dialog::event(QEvent* event)
{
    if (event->type() == kPostedMessage) {
        onMessage(static_cast<PostedMessage*>(event)->message);
        return true;
    }
    if (event->type() == kEndProgram) {
        QDialog::done(programStatus_);
        return true;
    }
    return QDialog::event(event);
}

}  // namespace platform
