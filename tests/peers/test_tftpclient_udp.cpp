// The TFTP client endpoint on real UDP sockets over loopback: an agent on
// 127.0.0.1, a stranger on 127.0.0.2, and Debian's tftpd-hpa.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <QTest>

#include "fakes.h"
#include "platform/pump.h"
#include "tests/peers/tftpd.h"
#include "tftpclass.h"

using namespace std::chrono_literals;

namespace {

// A plain UDP socket bound to a loopback address and a port the system picks.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const char* address)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        address_ = local;
        timeval wait{2, 0};  // a failing test ends quickly
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~LoopbackPeer() { ::close(fd_); }

    bool bound() const { return bound_; }
    platform::SocketAddress address() const
    {
        platform::SocketAddress a;
        a.family = platform::kAddressFamilyIpv4;
        a.port = address_.sin_port;
        a.address = address_.sin_addr.s_addr;
        return a;
    }
    // Takes one datagram and remembers its sender, the client.
    QByteArray receive()
    {
        char buffer[1024];
        socklen_t length = sizeof client_;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client_), &length);
        return n < 0 ? QByteArray() : QByteArray(buffer, static_cast<int>(n));
    }
    void sendTo(const sockaddr_in& to, const QByteArray& bytes) const
    {
        ::sendto(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    const sockaddr_in& client() const { return client_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    sockaddr_in address_{};
    sockaddr_in client_{};
};

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

class TestTftpClientUdp : public QObject {
    Q_OBJECT

    std::unique_ptr<CTftp> m_tftp;

    void prepareClient(const platform::SocketAddress& agent)
    {
        m_tftp = std::make_unique<CTftp>();
        m_tftp->m_nMode = 1;
        m_tftp->m_addrAgent = agent;
        m_tftp->m_socket = platform::openUdpSocket();
        QVERIFY(m_tftp->m_socket);
    }

private slots:
    void init()
    {
        fakes::resetPump();
    }

    // The client takes its reply from the agent's address only: a datagram
    // from another host, an empty one or an over-long one is dropped and the
    // wait goes on until the agent answers.
    void strayDatagramDoesNotEndTheWait_data()
    {
        QTest::addColumn<bool>("fromStranger");
        QTest::addColumn<QByteArray>("stray");
        QTest::newRow("ERROR from 127.0.0.2") << true << QByteArray("\0\5\0\2no\0", 7);
        QTest::newRow("ACK from 127.0.0.2") << true << QByteArray("\0\4\0\0", 4);
        QTest::newRow("empty datagram from the agent") << false << QByteArray();
        QTest::newRow("600 bytes from the agent") << false << QByteArray(600, '\4');
    }

    void strayDatagramDoesNotEndTheWait()
    {
        QFETCH(bool, fromStranger);
        QFETCH(QByteArray, stray);
        LoopbackPeer agent("127.0.0.1");
        LoopbackPeer stranger("127.0.0.2");
        QVERIFY(agent.bound() && stranger.bound());
        prepareClient(agent.address());

        QCOMPARE(m_tftp->SendPacket(m_tftp->BuildRequest(2, "image.bin"), 5), 18);
        QCOMPARE(agent.receive().size(), 18);

        std::thread peers([&] {
            (fromStranger ? stranger : agent).sendTo(agent.client(), stray);
            std::this_thread::sleep_for(300ms);
            agent.sendTo(agent.client(), QByteArray("\0\4\0\0", 4));
        });
        std::memset(m_tftp->m_recvBuf, 0, sizeof m_tftp->m_recvBuf);
        std::strcpy(m_tftp->m_szReport, "untouched");
        const auto start = std::chrono::steady_clock::now();
        const int result = m_tftp->ReceivePacket(5);
        const auto waited = std::chrono::steady_clock::now() - start;
        peers.join();

        QCOMPARE(result, 4);
        QVERIFY(waited >= 250ms);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_recvBuf), 8), QByteArray("\0\4\0\0\0\0\0\0", 8));
        QCOMPARE(QString(m_tftp->m_szReport), QString("untouched"));
        QCOMPARE(m_tftp->m_addrPeer.address, agent.address().address);
        QCOMPARE(m_tftp->m_addrPeer.port, agent.address().port);
    }

    // On the real clock a wait of 2 seconds ends after more than 1 and at most
    // 2 seconds, and sleeps on the socket instead of keeping a core busy.
    void realTimeWaitSleeps()
    {
        LoopbackPeer agent("127.0.0.1");
        prepareClient(agent.address());
        m_tftp->m_nBlock = 2;
        const double cpuBefore = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const int result = m_tftp->ReceivePacket(2);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpuSeconds() - cpuBefore;

        QVERIFY(result <= 0);
        QCOMPARE(QString(m_tftp->m_szReport), QString("Time out on ACK. block: 1"));
        QVERIFY2(waited > 1.0 && waited <= 2.05, QByteArray::number(waited));
        QVERIFY2(cpu < 0.25 * waited, QByteArray::number(cpu));
    }

    // Against tftpd-hpa: a read request for a missing file is answered with
    // ERROR 1 from the server's transfer port; a write request is acknowledged
    // and one short DATA block, sent to the transfer port, stores the file.
    void realServer()
    {
        const std::string why = peers::whyNoPort69();
        if (!why.empty())
            QSKIP(why.c_str());
        peers::Tftpd server;
        QVERIFY2(server.start({}, 63), server.error().c_str());
        platform::SocketAddress agent;
        agent.family = platform::kAddressFamilyIpv4;
        agent.port = htons(69);
        ::inet_pton(AF_INET, server.address().c_str(), &agent.address);
        prepareClient(agent);

        QVERIFY(m_tftp->SendPacket(m_tftp->BuildRequest(1, "missing.bin"), 5) > 0);
        QVERIFY(m_tftp->ReceivePacket(5) > 4);
        QCOMPARE(QString(m_tftp->m_szReport), QString("ERROR: error code: 1 msg: File not found"));
        QVERIFY(m_tftp->m_addrPeer.port != htons(69));

        QVERIFY(m_tftp->SendPacket(m_tftp->BuildRequest(2, "image.bin"), 5) > 0);
        std::memset(m_tftp->m_recvBuf, 0, sizeof m_tftp->m_recvBuf);
        QCOMPARE(m_tftp->ReceivePacket(5), 4);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_recvBuf), 4), QByteArray("\0\4\0\0", 4));
        m_tftp->m_addrAgent.port = m_tftp->m_addrPeer.port;
        std::memcpy(m_tftp->m_sendBuf + 4, "abc", 3);
        QCOMPARE(m_tftp->SendPacket(m_tftp->BuildData(3, 1, 3), 5), 7);
        QCOMPARE(m_tftp->ReceivePacket(5), 4);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_recvBuf), 4), QByteArray("\0\4\0\1", 4));
        QCOMPARE(server.stored("image.bin").value_or("<none>"), std::string("abc"));
    }
};

QTEST_GUILESS_MAIN(TestTftpClientUdp)
#include "test_tftpclient_udp.moc"
