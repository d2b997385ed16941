// The dialog templates in res/dialogs.json and the code that addresses their
// controls agree; where they do not, the program stops at once with a message
// naming the control, instead of a window whose controls silently do nothing.
#include <functional>
#include <string>

#include <QTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/qt/controls.h"
#include "platform/qt/dialog.h"
#include "serialcommsDlg.h"

namespace {

// What a child process that ran `step` wrote to standard error, when it ended
// by abort(); the empty text when it returned or ended otherwise.
QByteArray stderrOfAbort(const std::function<void()>& step)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // QTest's crash handler would look for a debugger to print a stack: the
        // abort is the expected end here.
        ::signal(SIGABRT, SIG_DFL);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::close(pipeEnds[0]);
        step();
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    QByteArray text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? text : QByteArray();
}

platform::ControlTemplate controlOf(int id, const char* kind)
{
    platform::ControlTemplate control;
    control.id = id;
    control.kind = kind;
    return control;
}

// Binds a wrapper of the kind the template gives; false for a kind no wrapper takes.
bool bindByKind(const platform::Dialog& dialog, const platform::ControlTemplate& control)
{
    const std::string& kind = control.kind;
    if (kind == "button" || kind == "checkbox")
        platform::Button().bind(dialog.item(control.id));
    else if (kind == "edit" || kind == "log")
        platform::Edit().bind(dialog.item(control.id));
    else if (kind == "combobox")
        platform::ComboBox().bind(dialog.item(control.id));
    else if (kind == "ipaddress")
        platform::AddressControl().bind(dialog.item(control.id));
    else if (kind == "progress")
        platform::Progress().bind(dialog.item(control.id));
    else
        return false;
    return true;
}

}  // namespace

class TestDialogTemplates : public QObject {
    Q_OBJECT

private slots:
    void everyControlBinds_data()
    {
        QTest::addColumn<int>("templateId");
        QTest::newRow("About box") << kAboutDialogTemplate;
        QTest::newRow("main window") << kMainDialogTemplate;
    }

    void everyControlBinds()
    {
        QFETCH(int, templateId);
        const platform::DialogTemplate dialogTemplate = platform::loadDialogTemplate(templateId);
        QVERIFY(!dialogTemplate.controls.empty());
        platform::Dialog dialog(templateId);
        for (const auto& control : dialogTemplate.controls) {
            if (control.id < 0)
                continue;
            QVERIFY(dialog.item(control.id));
            if (!bindByKind(dialog, control))
                QVERIFY2(control.kind == "groupbox" || control.kind == "label" || control.kind == "picture" ||
                             control.kind == "icon",
                         control.kind.c_str());
        }
    }

    void mainWindowBindsEveryControlItUses()
    {
        // The window binds its wrappers while it starts; a stale id would stop it here.
        CSerialcommsDlg dlg;
        dlg.initialise();
        for (int id : {Ctl::ComPort, Ctl::Status, Ctl::FileType, Ctl::Flash, Ctl::Progress, Ctl::Crc, Ctl::FileName,
                       Ctl::AgentAddress, Ctl::Serial, Ctl::Tftp, Ctl::HostName, Ctl::LocalAddress, Ctl::Ping,
                       Ctl::FileLength, Ctl::BytesSent, Ctl::Browse, Ctl::ResetUnit, Ctl::Close})
            QVERIFY2(dlg.item(id), qPrintable(QString::number(id)));
    }

    void mistakeStopsNamingTheControl_data()
    {
        QTest::addColumn<std::function<void()>>("mistake");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("id not in the template")
            << std::function<void()>([] { platform::Dialog(kMainDialogTemplate).item(4242); })
            << QByteArray("template 102 (res/dialogs.json) has no control 4242");
        QTest::newRow("control of another kind")
            << std::function<void()>([] {
                   platform::Dialog dialog(kMainDialogTemplate);
                   platform::Button().bind(dialog.item(Ctl::Status));
               })
            << QByteArray("control 1002 is a QPlainTextEdit, not a button or check box");
        QTest::newRow("unknown kind in a template")
            << std::function<void()>([] {
                   platform::DialogTemplate dialogTemplate;
                   dialogTemplate.id = 7;
                   dialogTemplate.controls.push_back(controlOf(1500, "slider"));
                   platform::Dialog dialog(dialogTemplate);
               })
            << QByteArray("template 7: control 1500 is of unknown kind \"slider\"");
        QTest::newRow("one id twice in a template")
            << std::function<void()>([] {
                   platform::DialogTemplate dialogTemplate;
                   dialogTemplate.id = 7;
                   dialogTemplate.controls.push_back(controlOf(1500, "edit"));
                   dialogTemplate.controls.push_back(controlOf(1500, "button"));
                   platform::Dialog dialog(dialogTemplate);
               })
            << QByteArray("template 7 has control 1500 twice");
        QTest::newRow("template not in the resources")
            << std::function<void()>([] { platform::Dialog dialog(999); })
            << QByteArray("res/dialogs.json has no template 999");
        QTest::newRow("wrapper used before binding")
            << std::function<void()>([] { platform::Edit().setText("lost"); })
            << QByteArray("the wrapper of an edit box or log was used before it was bound to a control");
    }

    void mistakeStopsNamingTheControl()
    {
        QFETCH(std::function<void()>, mistake);
        QFETCH(QByteArray, message);
        const QByteArray err = stderrOfAbort(mistake);
        QVERIFY2(err.contains("avrellash: dialog template mismatch: " + message), err.constData());
    }
};

QTEST_MAIN(TestDialogTemplates)
#include "test_dialog_templates.moc"
