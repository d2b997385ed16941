// What a card may send while the program waits for its texts: bursts of any
// bytes, of any length, through the dialog's response reader on a scripted line.
//
// Input: the bursts, separated by the two bytes FF FE; each is followed on the
// line by one quiet read. Up to four waits read them, as the procedure does
// before the image. An input that ends in FD FD has the card chatter without
// end once its bursts are out: every wait must still end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QTemporaryDir>

#include "fake_serialline.h"
#include "fakes.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"

namespace {

CSerialcommsDlg* g_dlg = nullptr;

bool CanBeginText(char byte) { return (byte >= 0x20 && byte <= 0x7E) || byte == '\n' || byte == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    static QApplication app(*argc, *argv);
    g_dlg = new CSerialcommsDlg;
    g_dlg->initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    fakes::resetClock();
    fakes::resetPump();
    fakes::resetLine();
    g_bCancel = 0;
    CSerialcommsDlg& dlg = *g_dlg;
    dlg.m_editStatus.setText("");
    if (!dlg.m_serial.Open(1))
        __builtin_trap();

    size_t fed = 0;
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find("\xFF\xFE", start);
        if (end == std::string::npos)
            end = input.size();
        fakes::cardSays(input.substr(start, end - start));
        fed += end - start;
        start = end + 2;
    }

    const bool chatters = input.size() >= 2 && input.compare(input.size() - 2, 2, "\xFD\xFD") == 0;
    if (chatters)
        fakes::cardChattersForever('x');

    // Short waits keep a silent line cheap; the fake clock makes them instant anyway.
    for (int wait = 0; wait < 4; ++wait) {
        std::memset(dlg.m_szBuffer, 0x55, sizeof dlg.m_szBuffer);
        const int count = dlg.ReadResponse(dlg.m_szBuffer, 2);
        if (count == 0)
            break;
        // A burst begins with text, stays terminated inside the buffer, and
        // counts no more bytes than the card sent.
        const size_t stored = strnlen(dlg.m_szBuffer, sizeof dlg.m_szBuffer);
        if (count < 0 || (!chatters && static_cast<size_t>(count) > fed) || stored >= sizeof dlg.m_szBuffer ||
            !CanBeginText(dlg.m_szBuffer[0]))
            __builtin_trap();
    }
    dlg.m_serial.Close();
    return 0;
}
