#pragma once
// The real main window, set up as an operator would for a TFTP upgrade: TFTP
// ticked, the agent's address typed, a file named and its type chosen. The
// profile lives in a temporary folder, so no test reads or writes the user's.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtGlobal>

#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace peers {

class TftpWindow {
    std::unique_ptr<QTemporaryDir> m_config = temporaryConfigHome();  // outlives the window

    void setAgent(const std::string& dotted)
    {
        std::uint8_t octets[4] = {};
        std::istringstream in(dotted);
        for (auto& octet : octets) {
            int part = 0;
            char dot = 0;
            in >> part;
            in >> dot;
            octet = static_cast<std::uint8_t>(part);
        }
        dlg->m_ipAgent.setAddress(octets);
    }

public:
    // fileType: 0 image, 1 configuration, as listed in the File Type box.
    TftpWindow(const std::string& agent, const QString& path, int fileType = 0)
    {
        dlg = std::make_unique<CSerialcommsDlg>();
        dlg->initialise();
        if (!dlg->m_chkTftp.check())
            dlg->m_chkTftp.click();
        setAgent(agent);
        dlg->m_editFileName.setText(path.toStdString());
        dlg->m_cbFileType.setCurrentSelection(fileType);
    }

    void clickFlash() { dlg->m_btnFlash.click(); }

    // Every line of the status log, without its "\r\n".
    QStringList logLines() const { return linesOf(dlg->m_editStatus.text()); }

    bool logHas(const QString& line) const { return logLines().contains(line); }

    QStringList lastLines(qsizetype n) const { return logLines().mid(std::max<qsizetype>(0, logLines().size() - n)); }

    std::unique_ptr<CSerialcommsDlg> dlg;
};

// Bytes that differ from block to block, so a block sent twice, lost or out of
// order shows in the stored file.
inline QByteArray sampleFile(qsizetype size, quint32 variant)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(variant);
    for (auto& byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

inline const QStringList kImageClosingLines = {"Connection closed", "  ", "  ",
                                              "Please wait while the flash process is being finalized.",
                                              "The card will reset at the completion of the flash."};
inline const QStringList kConfigClosingLines = {"Connection closed", "  ", "  ",
                                               "Configuration file transfer complete."};
inline const QStringList kTerminatedClosingLines = {"Connection closed", "  ", "  ",
                                                   "                        PROCESS TERMINATED"};

}  // namespace peers
