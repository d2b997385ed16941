#include "serialcomms.h"

#include "platform/qt/signals.h"
#include "serialcommsDlg.h"

CAboutDlg::CAboutDlg(platform::Dialog* pParent) : platform::Dialog(kAboutDialogTemplate, pParent) {}

int CSerialcommsApp::InitInstance(const std::vector<std::string>& args)
{
    CSerialcommsDlg dlg(nullptr, args);
    dlg.initialise();
    // From here on a signal to end is a CLOSE with a status of its own. Before,
    // nothing had started and nothing is saved, so the default action is right.
    platform::TerminationSignals endSignals(&dlg, [&dlg](int nSignal) { dlg.OnTerminationSignal(nSignal); });
    return dlg.doModal();
}
