// The window's network set-up and its PING button, on the fake socket and ICMP
// layers and the fake clock: the Local IP boxes, the job settings and the
// agent's address, the one UDP socket, and what PING writes to the log.
#include <cstring>
#include <memory>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "fake_echo.h"
#include "fake_sockets.h"
#include "fakes.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

using namespace std::chrono_literals;

namespace {

// Builds a QStringList from C strings so a data row can list its expected log lines or box texts
// inline, in order.
QStringList texts(std::initializer_list<const char*> list)
{
    QStringList out;
    for (const char* t : list)
        out << t;
    return out;
}

}  // namespace

// Each test builds its own dialog on the fake socket, ICMP, clock and pump layers. `init` gives it
// a fresh profile folder and resets every fake first, so no time, socket, echo setting or box
// carries over from an earlier test.
class TestWindowNet : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    // Destroyed in `cleanup`, before the next `init` resets the fakes the dialog uses.
    std::unique_ptr<CSerialcommsDlg> m_dlg;

    CSerialcommsDlg& startTftp(std::initializer_list<int> agent = {10, 0, 0, 5})
    {
        // Written before the dialog exists, so `initialise` finds mode 1 in the fresh profile.
        platform::WriteProfileInt("Settings", "mode", 1);
        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();
        // Set after `initialise`, so the address read from the profile is replaced.
        setAgent(agent);
        fakes::resetBoxes();
        return *m_dlg;
    }

    void setAgent(std::initializer_list<int> agent)
    {
        // Each int is narrowed to one octet, so callers pass exactly four values in 0..255.
        std::uint8_t octets[4];
        std::copy(agent.begin(), agent.end(), octets);
        m_dlg->m_ipAgent.setAddress(octets);
    }

    // What PING (or FLASH) appended to the status log.
    QStringList clickAndTakeNewLines(int id)
    {
        // Counts the lines first so that `mid(before)` keeps only the click's own output; for
        // example, 5 lines before and 8 after leaves the last 3. The log is read right after the
        // click, so its work has finished by the time `mouseClick` returns.
        const int before = linesOf(m_dlg->m_editStatus.text()).size();
        QTest::mouseClick(m_dlg->item(id), Qt::LeftButton);
        return linesOf(m_dlg->m_editStatus.text()).mid(before);
    }

private slots:
    // A fresh clock means `clockMillis` in the ping test counts only that test's time.
    void init()
    {
        m_config = temporaryConfigHome();
        fakes::resetClock();
        fakes::resetPump();
        fakes::resetBoxes();
        fakes::resetSockets();
        fakes::resetEcho();
    }

    void cleanup() { m_dlg.reset(); }

    void localIpBoxes_data()
    {
        QTest::addColumn<bool>("nameReadable");
        QTest::addColumn<quint32>("interfaceAddress");
        QTest::addColumn<bool>("nameResolves");
        QTest::addColumn<QString>("hostBox");
        QTest::addColumn<QString>("addressBox");
        QTest::addColumn<QStringList>("boxes");
        const quint32 lan = fakes::ipv4Address(192, 168, 1, 20);
        QTest::newRow("interface up") << true << lan << true << "testhost" << "192.168.1.20" << QStringList();
        QTest::newRow("name unreadable, interface up")
            << false << lan << true << "" << "192.168.1.20" << texts({"gethostname failed"});
        QTest::newRow("loopback only, name resolves") << true << 0u << true << "testhost" << "10.1.1.1" << QStringList();
        QTest::newRow("loopback only, name unknown")
            << true << 0u << false << "testhost" << "0.0.0.0" << texts({"gethostbyname failed"});
        QTest::newRow("loopback only, name unreadable")
            << false << 0u << true << "" << "0.0.0.0" << texts({"gethostname failed", "gethostname failed"});
    }

    // Builds the dialog directly rather than through `startTftp`, so the boxes raised during
    // `initialise` are kept and compared.
    void localIpBoxes()
    {
        QFETCH(bool, nameReadable);
        QFETCH(quint32, interfaceAddress);
        QFETCH(bool, nameResolves);
        QFETCH(QString, hostBox);
        QFETCH(QString, addressBox);
        QFETCH(QStringList, boxes);
        // The fakes are set before construction, because the boxes are filled during `initialise`.
        if (!nameReadable)
            fakes::setLocalHostName(std::nullopt);
        fakes::setInterfaceAddress(interfaceAddress);
        if (nameResolves)
            fakes::addHost("testhost", {fakes::ipv4Address(10, 1, 1, 1)});

        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();

        QCOMPARE(QString::fromStdString(m_dlg->m_editHostName.text()), hostBox);
        QCOMPARE(QString::fromStdString(m_dlg->m_editLocalAddress.text()), addressBox);
        QCOMPARE(shownBoxTexts(), boxes);
    }

    // The granted word has the major version in its low byte: 0x0001 is 1.0 and 0x0202 is 2.2.
    // Only 1.1 is accepted; any other granted version is stopped once, and a failed start is never
    // stopped.
    void socketLibraryVersion_data()
    {
        QTest::addColumn<int>("granted");  // -1: the start fails
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("stops");
        QTest::newRow("1.1 granted") << 0x0101 << true << 0;
        QTest::newRow("1.0 granted") << 0x0001 << false << 1;
        QTest::newRow("2.2 granted") << 0x0202 << false << 1;
        QTest::newRow("start fails") << -1 << false << 0;
    }

    void socketLibraryVersion()
    {
        QFETCH(int, granted);
        QFETCH(bool, started);
        QFETCH(int, stops);
        CSerialcommsDlg& dlg = startTftp();
        // Reset after `startTftp` so that the grant and the stop count concern only the
        // `StartWinsock` call below.
        fakes::resetSockets();
        fakes::grantSocketVersion(granted < 0 ? std::nullopt : std::optional<std::uint16_t>(granted));
        QCOMPARE(dlg.StartWinsock(), started);
        QCOMPARE(fakes::socketStops(), stops);
    }

    void formatAddress()
    {
        CSerialcommsDlg& dlg = startTftp();
        char buffer[256];
        std::memset(buffer, 'x', sizeof buffer);
        QVERIFY(dlg.FormatAddress(fakes::ipv4Address(192, 168, 1, 20), buffer, 15) == nullptr);
        QCOMPARE(QByteArray(buffer, 256), QByteArray(256, 'x'));
        QCOMPARE(dlg.FormatAddress(fakes::ipv4Address(192, 168, 1, 20), buffer, 16), buffer);
        QCOMPARE(QByteArray(buffer), QByteArray("192.168.1.20"));
        QCOMPARE(QByteArray(dlg.FormatAddress(0, buffer, 255)), QByteArray("0.0.0.0"));
    }

    void jobSettings_data()
    {
        QTest::addColumn<int>("comSelection");
        QTest::addColumn<bool>("serialTicked");
        QTest::addColumn<bool>("tftpTicked");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("COM 8, TFTP") << 7 << false << true << "10.0.0.5" << 8 << 1 << true;
        QTest::newRow("no COM selected, both ticked is TFTP") << -1 << true << true << "10.0.0.5" << 1 << 1 << true;
        QTest::newRow("0.0.0.1 is accepted") << 0 << false << true << "0.0.0.1" << 1 << 1 << true;
        QTest::newRow("0.0.0.0 is rejected") << 2 << false << true << "0.0.0.0" << 3 << 1 << false;
        QTest::newRow("serial leaves the address alone") << 3 << true << false << "0.0.0.0" << 4 << 0 << false;
    }

    void jobSettings()
    {
        QFETCH(int, comSelection);
        QFETCH(bool, serialTicked);
        QFETCH(bool, tftpTicked);
        QFETCH(QString, agent);
        QFETCH(int, port);
        QFETCH(int, mode);
        QFETCH(bool, accepted);
        CSerialcommsDlg& dlg = startTftp();
        const QStringList parts = agent.split('.');
        setAgent({parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt()});
        dlg.m_cbComPort.setCurrentSelection(comSelection);
        dlg.m_chkSerial.setCheck(serialTicked);
        dlg.m_chkTftp.setCheck(tftpTicked);
        // Set beforehand so the test shows that `ReadJobSettings` clears it.
        dlg.m_bTerminated = 1;
        dlg.m_bSilent = 1;  // no boxes: this is about the members

        dlg.ReadJobSettings();

        QCOMPARE(dlg.m_bTerminated, 0);
        QCOMPARE(dlg.m_serial.m_nComPort, port);
        QCOMPARE(dlg.m_nTransferMode, mode);
        QCOMPARE(dlg.m_bAddressValid, accepted);
        // In serial mode the agent's address text is left empty and nothing is resolved.
        if (mode == 0) {
            QCOMPARE(QByteArray(dlg.m_tftp.m_szAgentAddress), QByteArray());
            return;
        }
        QCOMPARE(QString(dlg.m_tftp.m_szAgentAddress), agent);
        if (accepted) {
            QCOMPARE(dlg.m_tftp.m_addrAgent.family, platform::kAddressFamilyIpv4);
            // Compared through `fakes::ipv4` so that port 69 is in the same byte order the fakes
            // use.
            QCOMPARE(dlg.m_tftp.m_addrAgent.port, fakes::ipv4(0, 0, 0, 0, 69).port);
            QCOMPARE(dlg.m_tftp.m_addrAgent.address, dlg.m_tftp.m_pAgentHost->addresses.front());
            // The ping and the transfer are expected to hold the same resolved address list.
            QCOMPARE(dlg.m_ping.m_pHost->addresses, dlg.m_tftp.m_pAgentHost->addresses);
        }
    }

    // Elapsed fake-clock time per attempt in these rows: 503 ms for an answer (the 3 ms reply plus
    // 500), 5500 ms for no answer, and 500 ms when the service won't open. So "answers the third
    // only" takes 2 × 5500 + 503 = 11503. A 9500 ms stall ends the program after the first attempt
    // instead of trying three times.
    void ping_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("elapsedMs");
        const QStringList answered = texts({"Addr: 10.0.0.5, RTT: 3mS, TTL: 61", "Addr: 10.0.0.5, RTT: 3mS, TTL: 61",
                                            "Addr: 10.0.0.5, RTT: 3mS, TTL: 61"});
        QTest::newRow("agent answers") << "answers" << answered << 3 * 503;
        QTest::newRow("agent silent")
            << "silent"
            << texts({"No response from server", "No response from server", "No response from server"}) << 3 * 5500;
        QTest::newRow("answers the third only")
            << "third"
            << texts({"No response from server", "No response from server", "Addr: 10.0.0.5, RTT: 3mS, TTL: 61"})
            << 2 * 5500 + 503;
        QTest::newRow("no ICMP socket")
            << "unavailable"
            << texts({"Unable to open ping service.", "Unable to open ping service.", "Unable to open ping service."})
            << 3 * 500;
        QTest::newRow("stack stalls for 10 s")
            << "stalled"
            << texts({"Unable to contact server.", "Connection closed", "  ", "  ",
                      "                        PROCESS TERMINATED"})
            << 500 + 3 + 9500;
        QTest::newRow("closed after the first attempt")
            << "cancel" << texts({"Addr: 10.0.0.5, RTT: 3mS, TTL: 61"}) << 503;
    }

    void ping()
    {
        QFETCH(QString, agent);
        QFETCH(QStringList, lines);
        QFETCH(int, elapsedMs);
        startTftp();
        // Every row starts from an agent that answers in 3 ms with TTL 61, and the branches below
        // change that.
        fakes::echoAlwaysAnswers(3ms, 61);
        if (agent == "silent")
            fakes::echoNeverAnswers();
        else if (agent == "third")
            fakes::echoSilentFor(2);
        else if (agent == "unavailable")
            fakes::echoUnavailable(true);
        else if (agent == "stalled")
            fakes::echoExtraDelay(9500ms);
        else if (agent == "cancel")
            fakes::cancelAtPump(1);

        QCOMPARE(clickAndTakeNewLines(Ctl::Ping), lines);
        QCOMPARE(fakes::clockMillis(), qint64(elapsedMs));
        // No row may raise a box; failures are reported only in the log.
        QCOMPARE(shownBoxTexts(), QStringList());
        for (const auto& request : fakes::echoRequests())
            QCOMPARE(request.destination, fakes::ipv4Address(10, 0, 0, 5));
        // At most one echo service may be left open after the three attempts.
        QVERIFY(fakes::echoServicesOpen() <= 1);
    }

    // An invalid agent stops PING before any request and leaves the program running, unlike FLASH
    // below, which ends it. The rows expect two "Not a valid IP address" boxes.
    void pingInvalidAddressPingsNothing()
    {
        startTftp({0, 0, 0, 0});
        QCOMPARE(clickAndTakeNewLines(Ctl::Ping), QStringList());
        QCOMPARE(shownBoxTexts(), texts({"Not a valid IP address", "Not a valid IP address"}));
        QVERIFY(fakes::echoRequests().empty());
        QVERIFY(!m_dlg->programEnded());
    }

    void flashEndsProgramWhenNetworkUnusable_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("socketFails");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("agent 0.0.0.0") << "0.0.0.0" << false << texts({"Not a valid IP address"});
        QTest::newRow("no socket") << "10.0.0.5" << true << texts({"failed to create socket"});
    }

    // Either an invalid agent or a socket that won't open ends the program with the network status
    // before any datagram or echo request is sent.
    void flashEndsProgramWhenNetworkUnusable()
    {
        QFETCH(QString, agent);
        QFETCH(bool, socketFails);
        QFETCH(QStringList, boxes);
        const QStringList parts = agent.split('.');
        CSerialcommsDlg& dlg = startTftp({parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt()});
        fakes::failSocketOpen(socketFails);

        QTest::mouseClick(dlg.item(Ctl::Flash), Qt::LeftButton);

        QVERIFY(dlg.programEnded());
        QCOMPARE(dlg.programStatus(), ExitCode::NetworkProblem);
        QCOMPARE(dlg.m_bTerminated, 1);
        QCOMPARE(shownBoxTexts(), boxes);
        QVERIFY(fakes::sentDatagrams().empty());
        QVERIFY(fakes::echoRequests().empty());
    }

    // The socket opened by the first FLASH stays in `m_tftp` and is reused: the open count stays
    // at 1 and the pointer is unchanged.
    void secondFlashUsesTheSameSocket()
    {
        CSerialcommsDlg& dlg = startTftp();
        dlg.OnFlash();
        QCOMPARE(fakes::socketsOpened(), 1);
        platform::DatagramSocket* first = dlg.m_tftp.m_socket.get();
        // Cleared so the second FLASH starts as a new run.
        dlg.m_bTerminated = 0;
        dlg.OnFlash();
        QCOMPARE(fakes::socketsOpened(), 1);
        QCOMPARE(dlg.m_tftp.m_socket.get(), first);
    }
};

// The full GUI application form is used, because the tests click real widgets.
QTEST_MAIN(TestWindowNet)
#include "test_window_net.moc"
