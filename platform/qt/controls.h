#pragma once
// Thin wrappers over the dialog's widgets, offering the operations the job
// procedures use, so the procedures read as the operator sees the window.
#include <chrono>
#include <cstdint>
#include <string>

#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QLineEdit;
class QPlainTextEdit;
class QComboBox;
class QProgressBar;

namespace platform {

class AddressWidget;

class Control {
public:
    // Takes one control of the dialog (Dialog::item). A control of another kind
    // than the wrapper's is a dialogMistake naming its id, and so is any use of
    // a wrapper that was never bound.
    void bind(QWidget* widget);
    QWidget* widget() const { return widget_; }
    void enable(bool enabled);
    bool isEnabled() const;
    void setFocus();

protected:
    // kind names the controls the wrapper takes, with its article ("a combo
    // box"); fits tells whether a widget is one of them.
    Control(const char* kind, bool (*fits)(QWidget& widget)) : kind_(kind), fits_(fits) {}
    // The bound widget, of the wrapper's kind; null once the widget is gone.
    QWidget* bound() const;

private:
    const char* kind_;
    bool (*fits_)(QWidget& widget);
    bool bound_ = false;
    // Guarded: a job may outlive the window (closed mid-run, its widgets torn
    // down), and a wrapper must then do nothing instead of touching freed memory.
    QPointer<QWidget> widget_;
};

class Button : public Control {
public:
    Button();
    // 1 checked, 0 unchecked (check boxes).
    int check() const;
    void setCheck(int state);
    void click();

private:
    QAbstractButton* button() const;
};

// A single-line box, or the multi-line status log.
class Edit : public Control {
public:
    Edit();
    void setText(const std::string& text);
    // Sets the text when the event loop runs, at most once per refresh period,
    // instead of now: a box that a job rewrites many times a second is set to
    // its last text a few dozen times a second. A setText meanwhile wins;
    // text() tells what the box holds.
    void setTextSoon(const std::string& text);
    // Lines of the multi-line box end in "\r\n".
    std::string text() const;
    int length() const;
    void limitText(int maximum);
    // Character positions; with nothing selected both are the caret.
    void selection(int& start, int& end) const;
    void setSelection(int start, int end);
    void replaceSelection(const std::string& text);
    void scrollCaretIntoView();

private:
    // At most one of the two is set (none once the widget is gone).
    QLineEdit* line() const;
    QPlainTextEdit* log() const;

    std::string pendingText_;
    bool textPending_ = false;  // a setTextSoon is waiting for the event loop
    std::chrono::steady_clock::time_point lastSet_;
};

class ComboBox : public Control {
public:
    ComboBox();
    int insertString(int index, const std::string& text);
    // Selects the first entry with this text; its index, or -1.
    int selectString(const std::string& text);
    void setCurrentSelection(int index);
    // The selected index, -1 when nothing is selected.
    int currentSelection() const;
    void setToolTip(const std::string& text);

private:
    QComboBox* combo() const;
};

class AddressControl : public Control {
public:
    AddressControl();
    // Four bytes, the first field most significant.
    void address(std::uint8_t octets[4]) const;
    void setAddress(const std::uint8_t octets[4]);

private:
    AddressWidget* fields() const;
};

// The position is kept here and handed to the bar only when the bar would
// look different: a TFTP upgrade steps once per 512-byte block, and one pass
// through QProgressBar::setValue (style options, geometry, a repaint check)
// cost more than sending the block.
class Progress : public Control {
public:
    Progress();
    void setStep(int step);
    void setRange(int lower, int upper);
    void setPos(int position);
    void stepIt();
    int pos() const;
    int upper() const;

private:
    QProgressBar* bar() const;
    // Hands the position to the bar when it moves the filled part by a pixel
    // or more, reaches an end of the range, or `always`.
    void show(QProgressBar* bar, bool always);

    int step_ = 10;  // the native control's default step
    int upper_ = 0;  // the upper bound as set; the bar's own may be one more
    int position_ = 0;
};

}  // namespace platform
