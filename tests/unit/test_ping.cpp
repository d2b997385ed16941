// One echo of the agent per Ping, on the fake ICMP layer and the fake clock.
#include <QTest>

#include "fake_echo.h"
#include "fake_sockets.h"
#include "fakes.h"
#include "ping.h"

using namespace std::chrono_literals;

class TestPing : public QObject {
    Q_OBJECT

    platform::HostEntry m_agent{"10.0.0.5", {fakes::ipv4Address(10, 0, 0, 5), fakes::ipv4Address(10, 0, 0, 6)}};

private slots:
    // Both fakes keep state across tests: the clock's time and the echo fake's script and request
    // log.
    void init()
    {
        fakes::resetClock();
        fakes::resetEcho();
    }

    // Result is 0 whenever an echo went out, answered or not, and 5 when no ICMP service opens.
    // elapsedMs comes from the fake clock: an answer at 7 ms advances 7, silence waits the full
    // 5000 ms timeout, and an unavailable service sends nothing and takes 0.
    void outcomes_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<unsigned>("replies");
        QTest::addColumn<int>("elapsedMs");
        QTest::newRow("answers") << "answers" << 0 << "Addr: 10.0.0.5, RTT: 7mS, TTL: 60" << 1u << 7;
        QTest::newRow("answer from a high address")
            << "high" << 0 << "Addr: 250.251.252.253, RTT: 4999mS, TTL: 255" << 1u << 4999;
        QTest::newRow("silent") << "silent" << 0 << "No response from server" << 0u << 5000;
        // replies is 1 here only because the count set before Ping is kept when nothing is sent.
        QTest::newRow("no ICMP socket") << "unavailable" << 5 << "Unable to open ping service." << 1u << 0;
    }

    void outcomes()
    {
        QFETCH(QString, agent);
        QFETCH(int, result);
        QFETCH(QString, text);
        QFETCH(unsigned, replies);
        QFETCH(int, elapsedMs);
        CPing ping;
        ping.m_pHost = m_agent;
        ping.m_nReplies = 1;  // from an earlier answered ping: a ping that sends nothing keeps it
        if (agent == "answers")
            fakes::echoAlwaysAnswers(7ms, 60);
        else if (agent == "high")
            fakes::echoScript([](const fakes::EchoRequest&) {
                return platform::EchoReply{fakes::ipv4Address(250, 251, 252, 253), 4999, 255};
            });
        else if (agent == "silent")
            fakes::echoNeverAnswers();
        else
            fakes::echoUnavailable(true);

        QCOMPARE(ping.Ping(), result);
        QCOMPARE(QString(ping.m_szResult), text);
        QCOMPARE(ping.m_nReplies, replies);
        // The fake clock moves only while the echo fake waits, so its reading is the time Ping
        // spent.
        QCOMPARE(fakes::clockMillis(), qint64(elapsedMs));
    }

    // What goes out: 64 bytes of 0xAA to the agent's first address, 5 s to answer.
    void request()
    {
        CPing ping;
        ping.m_pHost = m_agent;
        ping.Ping();
        QCOMPARE(fakes::echoRequests().size(), size_t(1));
        const auto& sent = fakes::echoRequests().front();
        QCOMPARE(sent.destination, fakes::ipv4Address(10, 0, 0, 5));
        QCOMPARE(sent.payload, std::vector<std::uint8_t>(64, 0xAA));
        QCOMPARE(sent.timeout, 5000ms);
    }

    // Every Ping opens a new service, so three pings open three, yet only one is open at a time.
    // The one in use stays in m_hIcmpDll, and the reply buffer stays in m_pReply.
    void repeatedPingsHoldOneServiceAndBuffer()
    {
        CPing ping;
        ping.m_pHost = m_agent;
        for (int i = 0; i < 3; ++i) {
            ping.Ping();
            QCOMPARE(fakes::echoServicesOpen(), 1);
        }
        QCOMPARE(fakes::echoServicesOpened(), 3);
        QVERIFY(ping.m_pReply);
        // Resetting the holder closes the service; the fake then counts none open.
        ping.m_hIcmpDll.reset();
        QCOMPARE(fakes::echoServicesOpen(), 0);
        // After the dialog released them, the next ping makes them again.
        QCOMPARE(ping.Ping(), 0);
        QCOMPARE(fakes::echoServicesOpen(), 1);
    }
};

QTEST_GUILESS_MAIN(TestPing)
#include "test_ping.moc"
