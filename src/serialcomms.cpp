#include "serialcomms.h"

#include "serialcommsDlg.h"

CAboutDlg::CAboutDlg(QWidget* pParent) : platform::Dialog(kAboutDialogTemplate, pParent) {}

int CSerialcommsApp::InitInstance(const std::vector<std::string>& args)
{
    CSerialcommsDlg dlg(nullptr, args);
    return dlg.doModal();
}
