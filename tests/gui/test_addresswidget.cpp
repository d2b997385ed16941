// The agent's address field, typed into as operators type addresses: each
// row is a keystroke sequence and the address it must give.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QContextMenuEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "platform/qt/addresswidget.h"

namespace {

QString dotted(const std::array<std::uint8_t, 4>& octets)
{
    return QString("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
}

}  // namespace

// QTest runs each private slot below as one test, and a slot ending in _data feeds its rows one at
// a time to the slot of the same name.
class TestAddressWidget : public QObject {
    Q_OBJECT

    // The keys go where the focus is, as a keyboard's do. Sequence notation:
    // plain characters are typed; <bs>, <tab>, <left>, <right> are those keys;
    // <cN> clicks field N near its left edge, where a click used to leave the
    // caret before the old digits; <p:TEXT> pastes TEXT with Ctrl+V.
    static void play(platform::AddressWidget& address, const QString& sequence)
    {
        // Walks the sequence one character at a time; a token in angle brackets is consumed whole
        // by moving i onto its closing '>'.
        for (int i = 0; i < sequence.size(); ++i) {
            if (sequence[i] != '<') {
                // Sends the key to whichever widget holds focus at this moment, so a field's own
                // move to the next field after three digits or a dot is what the following keys
                // land in.
                QTest::keyClick(QApplication::focusWidget(), sequence[i].toLatin1());
                continue;
            }
            // Every '<' in a sequence must have a closing '>', because the token is cut out
            // between the two.
            const int close = sequence.indexOf('>', i);
            const QString token = sequence.mid(i + 1, close - i - 1);
            // The loop's increment then resumes with the character after '>'.
            i = close;
            // Focus is read again for each token, after the previous key has had its effect.
            QWidget* focus = QApplication::focusWidget();
            if (token == "bs") {
                QTest::keyClick(focus, Qt::Key_Backspace);
            } else if (token == "tab") {
                QTest::keyClick(focus, Qt::Key_Tab);
            } else if (token == "left") {
                QTest::keyClick(focus, Qt::Key_Left);
            } else if (token == "right") {
                QTest::keyClick(focus, Qt::Key_Right);
            } else if (token.startsWith("c")) {
                // The notation counts fields from 1 and field() from 0, so <c1> is field(0) and
                // <c4> is field(3).
                QLineEdit* field = address.field(token.mid(1).toInt() - 1);
                // Clicks two pixels in from the left edge at half the height; rows such as "click
                // on a full octet" then expect the typed digits to replace the octet instead of
                // landing before the old digits.
                QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(2, field->height() / 2));
            } else if (token.startsWith("p:")) {
                // Pastes through Ctrl+V into the focused field, so the widget's own paste handling
                // sees the text, blanks and newline included.
                QApplication::clipboard()->setText(token.mid(2));
                QTest::keyClick(focus, Qt::Key_V, Qt::ControlModifier);
            } else {
                // An unknown token fails the row, so a misspelt key in a table is reported instead
                // of being skipped.
                QFAIL(qPrintable("unknown key " + token));
            }
        }
    }

private slots:
    // Each row gives the address set before typing, the keys and the address expected. For
    // "backspace after the move": "192" fills field 1 and moves on, the first <bs> only returns to
    // field 1, the second deletes the 2, then "0" makes 190. In the same way, "010001000001" is
    // read three digits per field as 010, 001, 000, 001 and gives 10.1.0.1.
    void typedAddress_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("expected");
        QTest::newRow("digits with dots") << "0.0.0.0" << "<c1>192.168.1.20" << "192.168.1.20";
        QTest::newRow("dot after a full field only confirms the move")
            << "0.0.0.0" << "<c1>192.168.100.20" << "192.168.100.20";
        QTest::newRow("relying on the move after three digits") << "0.0.0.0" << "<c1>010001000001" << "10.1.0.1";
        QTest::newRow("two digits that can take no third") << "0.0.0.0" << "<c1>26.30.1.2" << "26.30.1.2";
        QTest::newRow("over an earlier value") << "127.7.7.7" << "<c1>127.0.0.20" << "127.0.0.20";
        QTest::newRow("short octets over long ones") << "100.200.250.199" << "<c1>1.2.3.4" << "1.2.3.4";
        QTest::newRow("doubled dots") << "0.0.0.0" << "<c1>10..1..2..3" << "10.1.2.3";
        QTest::newRow("dot in an emptied field") << "0.0.0.0" << "<c1><bs>.7" << "7.0.0.0";
        QTest::newRow("dot in the last field") << "0.0.0.0" << "<c1>1.2.3.4.5" << "1.2.3.45";
        QTest::newRow("past three digits in the last field") << "0.0.0.0" << "<c4>1234" << "0.0.0.123";
        QTest::newRow("click selects the octet") << "10.0.0.5" << "<c3>12" << "10.0.12.5";
        QTest::newRow("click on a full octet") << "10.200.0.5" << "<c2>7" << "10.7.0.5";
        QTest::newRow("backspace across a dot") << "0.0.0.0" << "<c1>10.0.0.1<bs><bs><bs>5.7" << "10.0.5.7";
        QTest::newRow("backspace after the move") << "0.0.0.0" << "<c1>192<bs><bs>0.1.1.1" << "190.1.1.1";
        QTest::newRow("backspace over the whole address")
            << "0.0.0.0" << "<c1>1.2.3.4<bs><bs><bs><bs><bs><bs><bs>9.8.7.6" << "9.8.7.6";
        QTest::newRow("backspace in the first field stays") << "5.0.0.0" << "<c1><bs><bs><bs>8" << "8.0.0.0";
        QTest::newRow("tab between fields") << "9.9.9.9" << "<c1>10<tab>20<tab>3<tab>40" << "10.20.3.40";
        QTest::newRow("tab after the move only confirms it") << "9.9.9.9" << "<c1>10<tab>20<tab>30<tab>40"
                                                               << "10.20.30.40";
        QTest::newRow("arrows between fields") << "1.2.3.4" << "<c2><right><right>1<left><left>6"
                                                 << "1.26.13.4";
        QTest::newRow("paste into the first field") << "0.0.0.0" << "<c1><p:192.168.1.20>" << "192.168.1.20";
        QTest::newRow("paste into the third field") << "9.9.9.9" << "<c3><p:10.1.2.3>" << "10.1.2.3";
        QTest::newRow("paste with blanks around") << "0.0.0.0" << "<c2><p: 172.16.0.1\n>" << "172.16.0.1";
        QTest::newRow("paste of a number") << "1.2.3.4" << "<c2><p:77>" << "1.77.3.4";
        QTest::newRow("paste of a part above 255 changes nothing") << "1.2.3.4" << "<c1><p:10.0.0.300>" << "1.2.3.4";
        QTest::newRow("paste of three parts changes nothing") << "1.2.3.4" << "<c1><p:10.0.1>" << "1.2.3.4";
        QTest::newRow("paste of a name changes nothing") << "1.2.3.4" << "<c4><p:localhost>" << "1.2.3.4";
        QTest::newRow("typing after a paste") << "0.0.0.0" << "<c1><p:10.1.2.3><bs>9" << "10.1.2.9";
        QTest::newRow("signs and blanks are not digits") << "0.0.0.0" << "<c1>+1 -2.3" << "12.3.0.0";
    }

    // Builds a window with the address and a button beside it, so focus has somewhere to go when
    // the address is left.
    void typedAddress()
    {
        QFETCH(QString, before);
        QFETCH(QString, keys);
        QFETCH(QString, expected);

        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* address = new platform::AddressWidget(&window);
        layout->addWidget(address);
        layout->addWidget(new QPushButton("elsewhere", &window));
        // parseDotted returns an optional that is dereferenced here, so every "before" value in
        // the table has to parse.
        address->setOctets(*platform::AddressWidget::parseDotted(before));
        window.show();
        window.activateWindow();
        // The keys go to the application's focus widget, and there is none until the window is
        // active.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        play(*address, keys);
        QCOMPARE(dotted(address->octets()), expected);

        // What the operator sees once the field is left is what is sent.
        window.findChild<QPushButton*>()->setFocus();
        // Compares the fields' texts after focus has left, so a field that keeps what was typed
        // while reporting another value fails: the row typing "010" must show "10".
        QStringList shown;
        for (int i = 0; i < 4; ++i)
            shown << address->field(i)->text();
        QCOMPARE(shown.join('.'), expected);
    }

    // The field's own menu pastes the way Ctrl+V does, and so does the
    // middle button where the system has a selection to paste.
    void pasteFromTheMenuAndTheSelection()
    {
        // This window has no second widget, because no test here moves focus away from the
        // address.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* address = new platform::AddressWidget(&window);
        layout->addWidget(address);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QApplication::clipboard()->setText("10.20.30.40");
        // The paste goes into the second field, yet all four octets are expected to change, as
        // with Ctrl+V.
        QLineEdit* field = address->field(1);
        bool pasted = false;
        // Sending the context menu event runs the menu's own loop until it closes, so this
        // zero-delay timer fires inside that loop while the menu is the active popup. It triggers
        // only an enabled action whose text before any tab, where a shortcut is shown, matches
        // QLineEdit's translated "&Paste", then closes the menu so sendEvent returns.
        QTimer::singleShot(0, &window, [&pasted] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // With no popup, pasted stays false and the QVERIFY below fails.
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                if (action->text().section('\t', 0, 0) == QLineEdit::tr("&Paste") && action->isEnabled()) {
                    action->trigger();
                    pasted = true;
                }
            menu->close();
        });
        // The menu is asked for as if by mouse, two pixels inside the second field.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(2, 2), field->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(field, &menuEvent);
        QVERIFY(pasted);
        QCOMPARE(dotted(address->octets()), QString("10.20.30.40"));

        // Platforms whose clipboard has no selection end the test after the menu check.
        if (!QApplication::clipboard()->supportsSelection())
            return;
        // The middle click on the third field is expected to paste the selection across all four
        // octets.
        QApplication::clipboard()->setText("172.16.0.9", QClipboard::Selection);
        QTest::mouseClick(address->field(2), Qt::MiddleButton);
        QCOMPARE(dotted(address->octets()), QString("172.16.0.9"));
    }

    // Leading zeros are read as decimal, so "010" gives 10, yet a fourth digit is refused even
    // when the value fits, as "0255" shows. Blanks are trimmed only around the whole text, and
    // only the digits 0 to 9 count.
    void parseDotted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // empty: refused
        QTest::newRow("plain") << "10.1.2.3" << "10.1.2.3";
        QTest::newRow("blanks around") << "  10.1.2.3\t" << "10.1.2.3";
        QTest::newRow("leading zeros") << "010.001.000.001" << "10.1.0.1";
        QTest::newRow("part above 255") << "10.1.2.256" << "";
        QTest::newRow("four digits") << "10.1.2.0255" << "";
        QTest::newRow("empty part") << "10..2.3" << "";
        QTest::newRow("five parts") << "10.1.2.3.4" << "";
        QTest::newRow("sign") << "10.1.2.+3" << "";
        QTest::newRow("blank inside") << "10.1. 2.3" << "";
        QTest::newRow("other digits") << QString::fromUtf8("10.1.2.\u0663") << "";
    }

    // A refused text yields an empty optional, which is compared as an empty string against the
    // empty expected value.
    void parseDotted()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto parsed = platform::AddressWidget::parseDotted(text);
        QCOMPARE(parsed ? dotted(*parsed) : QString(), expected);
    }
};

// Builds the application object and runs every test slot of the class in order.
QTEST_MAIN(TestAddressWidget)
#include "test_addresswidget.moc"
