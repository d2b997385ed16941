/*
 * Shows error boxes and a file-open chooser through Qt widgets, and writes one-line messages for
 * scripts to standard error. An error box falls back to standard error when the running platform
 * is headless. A box with an owner runs modally over its window; a box without one waits in its
 * own event loop and leaves the other windows usable.
 */
#include "platform/messagebox.h"

#include <cstdio>

#include <QFileDialog>
#include <QGuiApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QStringList>

#include "platform/qt/dialog.h"

namespace platform {

namespace {

enum class Owner { Window, None };

void showError(Dialog* owner, const std::string& text, Owner kind)
{
    if (!hasDisplay()) {
        // Headless platforms show no window, so the text goes where a terminal or log can still
        // see it.
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Critical, "Error", QString::fromStdString(text), QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    if (kind == Owner::Window) {
        box.exec();
        return;
    }
    // Without an owner the box blocks only its caller: the main window stays
    // usable behind it, so CLOSE still works while the box waits for OK.
    box.setWindowModality(Qt::NonModal);
    QEventLoop untilAnswered;
    // Quitting on finished returns control once the box is closed by OK, by Escape, or by its
    // close button.
    QObject::connect(&box, &QMessageBox::finished, &untilAnswered, &QEventLoop::quit);
    box.show();
    untilAnswered.exec();
}

}  // namespace

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    // These two platform names are the headless ones, the same two that reachableWindowPlatforms
    // never counts.
    return platform != "offscreen" && platform != "minimal";
}

void errorBox(Dialog* owner, const std::string& text) { showError(owner, text, Owner::Window); }

void errorBoxUnowned(const std::string& text) { showError(nullptr, text, Owner::None); }



void tellScript(const std::string& text)
{
    // A script reads standard error line by line: one message, one line.
    std::string line = "avrellash: " + text;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushing right away lets a script that is reading the pipe see the line at once, not when
    // the buffer fills.
    std::fflush(stderr);
}

std::optional<std::string> chooseFileToOpen(Dialog* owner, const std::vector<std::string>& filters,
                                            const std::string& defaultExtension)
{
    QStringList nameFilters;
    for (const auto& filter : filters)
        nameFilters << QString::fromStdString(filter);
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters);
    // Selecting the first filter makes it the one shown first, whatever order the dialog would
    // otherwise use.
    if (!nameFilters.isEmpty())
        dialog.selectNameFilter(nameFilters.first());
    dialog.setDefaultSuffix(QString::fromStdString(defaultExtension));
    // A rejected dialog and an accepted one with no file both count as no choice.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

}  // namespace platform
