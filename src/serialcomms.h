#pragma once
// The application object and the About box.
#include <string>
#include <vector>

#include "platform/qt/dialog.h"

class CAboutDlg : public platform::Dialog {
public:
    explicit CAboutDlg(platform::Dialog* pParent = nullptr);
};

class CSerialcommsApp {
public:
    // Runs the whole program: the main dialog, modally, until it ends.
    // args are the process arguments, program name first. Returns the exit status.
    int InitInstance(const std::vector<std::string>& args);
};
