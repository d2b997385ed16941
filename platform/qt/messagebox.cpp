#include "platform/messagebox.h"

#include <cstdio>

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringList>

namespace platform {

namespace {
void showError(QWidget* owner, const std::string& text)
{
    if (!hasDisplay()) {
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Critical, "Error", QString::fromStdString(text), QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
}  // namespace

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

void errorBox(QWidget* owner, const std::string& text) { showError(owner, text); }

void errorBoxUnowned(const std::string& text) { showError(nullptr, text); }

std::optional<std::string> chooseFileToOpen(QWidget* owner, const std::vector<std::string>& filters,
                                            const std::string& defaultExtension)
{
    QStringList nameFilters;
    for (const auto& filter : filters)
        nameFilters << QString::fromStdString(filter);
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters);
    if (!nameFilters.isEmpty())
        dialog.selectNameFilter(nameFilters.first());
    dialog.setDefaultSuffix(QString::fromStdString(defaultExtension));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

}  // namespace platform
