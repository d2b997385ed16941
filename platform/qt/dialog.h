#pragma once
// A modal dialog built from a template under res/: every control at its place
// in dialog units, converted to pixels from the dialog font's metrics.
#include <functional>
#include <string>
#include <vector>

#include <QDialog>

namespace platform {

struct ControlTemplate {
    int id = -1;  // -1: a static item nobody addresses
    std::string kind;  // button, checkbox, groupbox, label, edit, log, combobox, ipaddress, progress, picture, icon
    std::string caption;
    int x = 0, y = 0, width = 0, height = 0;
    bool readOnly = false;
    bool isDefault = false;
};

struct DialogTemplate {
    int id = 0;
    std::string caption;
    int width = 0, height = 0;
    int pointSize = 8;
    std::vector<ControlTemplate> controls;
};

// Loaded from the program's resources; an unknown id gives an empty template.
DialogTemplate loadDialogTemplate(int id);

// A template and the code that addresses it disagree (an id that is not in the
// template, a control of another kind, a kind nobody knows). That is a mistake
// in the program, not in its input: it stops at once with the message on
// standard error, before the window could do nothing silently.
[[noreturn]] void dialogMistake(const std::string& what);

// The property each addressable control carries with its id.
inline constexpr const char* kControlIdProperty = "controlId";

// A text of the program's string table; empty when there is none.
std::string loadString(int id);
inline constexpr int kAboutString = 101;

// The program's icon (res/icon.png): what a window shows as its own.
struct Icon {
    std::string resource = ":/icon.png";
};

class Dialog : public QDialog {
    Q_OBJECT
public:
    // The template of this id in the program's resources.
    explicit Dialog(int templateId, QWidget* parent = nullptr);
    // A template built in code.
    explicit Dialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);

    // Runs the initialisation, shows the window and runs its modal loop.
    // Returns the status the program ends with.
    int doModal();

    // Runs the initialisation once without entering the loop (tests drive the window themselves).
    void initialise();

    // The control with this id; an id the template does not have is a dialogMistake.
    QWidget* item(int id) const;
    int templateId() const { return templateId_; }

    // Queues a message for onMessage, delivered in order by the event loop.
    void postMessage(int message);

    // Ends the modal loop with this status once control returns to it.
    void endProgram(int status);
    bool programEnded() const { return programEnded_; }
    int programStatus() const { return programStatus_; }

    // The default cancel action: ends the dialog.
    void endDialog();

    void minimise();
    void setIcon(const Icon& icon);

    // Adds an entry to the window's context menu, after About.
    void addMenuEntry(const std::string& text, std::function<void()> action);

    static constexpr int kOk = 1;
    static constexpr int kCancel = 2;

protected:
    virtual bool OnInitDialog();
    virtual void DoDataExchange(bool saving);
    virtual void OnCancel();
    virtual void onCommand(int id);
    virtual void onSelectionChanged(int id);
    virtual void onFieldChanged(int id);
    virtual void onMessage(int message);
    virtual void onAbout();
    // Whether F1 and the context menu offer the About entry (the main window's).
    virtual bool offersAbout() const;

    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void buildControls(const DialogTemplate& dialogTemplate);
    QWidget* makeControl(const ControlTemplate& control, QWidget* surface);

    int templateId_;
    std::vector<std::pair<int, QWidget*>> items_;
    std::vector<std::pair<std::string, std::function<void()>>> menuEntries_;
    bool initialised_ = false;
    bool minimiseOnShow_ = false;
    bool programEnded_ = false;
    int programStatus_ = 0;
};

}  // namespace platform
