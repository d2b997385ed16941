#include "platform/messagebox.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace platform {

namespace {
void showError(QWidget* owner, const std::string& text)
{
    QMessageBox box(QMessageBox::Critical, "Error", QString::fromStdString(text), QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
}  // namespace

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
