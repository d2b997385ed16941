// The real window on the real socket and ICMP layers: PING to 127.0.0.1 gets
// the kernel's own echo, and the Local IP boxes show this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "fakes.h"
#include "platform/echo.h"
#include "platform/profile.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

// True when a UDP socket can be bound to this address: it belongs to this host.
bool isOwnAddress(const std::string& dotted)
{
    // The port stays 0, so the bind takes any free port and succeeds only if the address is
    // assigned to this host. A string that does not parse returns false before any socket is made.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

// Only the box recorder is faked here. Each test gets a fresh profile folder and mode 1 through
// `startTftp`.
class TestWindowPing : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<CSerialcommsDlg> m_dlg;

    CSerialcommsDlg& startTftp()
    {
        m_config = temporaryConfigHome();
        platform::WriteProfileInt("Settings", "mode", 1);
        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();
        m_dlg->show();
        return *m_dlg;
    }

private slots:
    void init() { fakes::resetBoxes(); }
    void cleanup() { m_dlg.reset(); }

    void pingLoopback()
    {
        // Skipped rather than failed when this user may not open an ICMP socket.
        if (!platform::openEchoService())
            QSKIP("no ICMP socket: run as root, or put this user's group in net.ipv4.ping_group_range");
        CSerialcommsDlg& dlg = startTftp();
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        dlg.m_ipAgent.setAddress(loopback);
        const qsizetype before = linesOf(dlg.m_editStatus.text()).size();

        QTest::mouseClick(dlg.item(Ctl::Ping), Qt::LeftButton);

        const QStringList lines = linesOf(dlg.m_editStatus.text()).mid(before);
        // One line per attempt, three in all. The pattern accepts any RTT and TTL, since the
        // kernel's timing varies.
        QCOMPARE(lines.size(), 3);
        const QRegularExpression answer("^Addr: 127\\.0\\.0\\.1, RTT: \\d+mS, TTL: \\d+$");
        for (const QString& line : lines)
            QVERIFY2(answer.match(line).hasMatch(), qPrintable(line));
        QVERIFY(fakes::shownTexts().empty());
    }

    void localIpBoxesShowThisHost()
    {
        CSerialcommsDlg& dlg = startTftp();
        char name[256] = {};
        // One byte is held back, so the zeroed array stays terminated even if the name is cut
        // short.
        QCOMPARE(::gethostname(name, sizeof name - 1), 0);
        QCOMPARE(dlg.m_editHostName.text(), std::string(name));
        const std::string address = dlg.m_editLocalAddress.text();
        QVERIFY2(address != "0.0.0.0" && isOwnAddress(address), address.c_str());
        QVERIFY(fakes::shownTexts().empty());
    }
};

QTEST_MAIN(TestWindowPing)
#include "test_window_ping.moc"
