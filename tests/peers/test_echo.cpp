// ICMP echo against the kernel's own echo on loopback, inside network
// namespaces the test makes (and always deletes): each sets its own
// net.ipv4.ping_group_range and firewall, so the unprivileged datagram socket,
// the raw socket and a silent agent can all be tried without touching the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <QTest>

#include "platform/echo.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace with its loopback up, deleted with the object.
class Namespace {
public:
    Namespace()
    {
        static int serial = 0;
        name_ = "corvane-echo-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up");
    }
    ~Namespace() { run("ip netns delete " + name_); }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return ok_; }
    bool exec(const std::string& command) const { return run("ip netns exec " + name_ + " " + command); }
    std::string path() const { return "/var/run/netns/" + name_; }

private:
    std::string name_;
    bool ok_ = false;
};

struct Outcome {
    bool opened = false;
    int replies = -1;
    platform::EchoReply reply;
    std::int64_t elapsedMs = 0;
};

// Pings `destination` from a child process inside the namespace, as root or as
// nobody, and reports what the echo service did.
Outcome pingFrom(const Namespace& ns, bool asNobody, const char* destination, std::chrono::milliseconds timeout)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        Outcome out;
        const int nsFd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
        bool ready = nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0;
        if (ready && asNobody)
            ready = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
        if (ready) {
            auto echo = platform::openEchoService();
            out.opened = echo != nullptr;
            if (echo) {
                std::uint32_t address = 0;
                ::inet_pton(AF_INET, destination, &address);
                const unsigned char payload[64] = {0xAA};
                const auto start = std::chrono::steady_clock::now();
                out.replies = echo->sendEcho(address, payload, sizeof payload, timeout, out.reply);
                out.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start).count();
            }
        }
        const bool written = ::write(pipeFds[1], &out, sizeof out) == sizeof out;
        ::_exit(ready && written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    Outcome out;
    const bool complete = ::read(pipeFds[0], &out, sizeof out) == sizeof out;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out.replies = -2;  // the child could not enter the namespace or drop its privileges
    return out;
}

std::string dotted(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::uint32_t ipv4(const char* dotted)
{
    std::uint32_t address = 0;
    ::inet_pton(AF_INET, dotted, &address);
    return address;
}

// A forged reply is the sniffed request with some of its 16-bit words changed,
// so its checksum is the request's, updated for each change as RFC 1624 shows
// (HC' = ~(~HC + ~m + m')): the test computes no checksum of its own that
// could share a mistake with the program's. The kernel drops an echo request
// whose checksum is wrong, so the "answered" rows check the program's.
std::uint16_t adjustedChecksum(std::uint16_t sum, std::uint16_t before, std::uint16_t after)
{
    std::uint32_t total = std::uint32_t(std::uint16_t(~sum)) + std::uint16_t(~before) + after;
    while (total >> 16)
        total = (total & 0xFFFF) + (total >> 16);
    return static_cast<std::uint16_t>(~total);
}

// An echo request as it crossed the loopback device.
struct SeenRequest {
    std::uint32_t source = 0;
    std::uint16_t typeAndCode = 0;
    std::uint16_t checksum = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

bool sniffRequestTo(int sniffer, std::uint32_t agent, SeenRequest& seen)
{
    std::uint8_t packet[2048];
    for (;;) {
        const ssize_t n = ::recv(sniffer, packet, sizeof packet, 0);
        if (n < 0)
            return false;  // its receive time-out: no request came
        const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        if (n < static_cast<ssize_t>(header + 8) || packet[9] != IPPROTO_ICMP || packet[header] != 8)
            continue;
        std::uint32_t destination;
        std::memcpy(&destination, packet + 16, 4);
        if (destination != agent)
            continue;
        std::memcpy(&seen.source, packet + 12, 4);
        seen.typeAndCode = static_cast<std::uint16_t>(packet[header] << 8 | packet[header + 1]);
        seen.checksum = static_cast<std::uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
        seen.identifier = static_cast<std::uint16_t>(packet[header + 4] << 8 | packet[header + 5]);
        seen.sequence = static_cast<std::uint16_t>(packet[header + 6] << 8 | packet[header + 7]);
        seen.payload.assign(packet + header + 8, packet + n);
        return true;
    }
}

// Sends one ICMP echo message with a source address of our choosing.
void forge(int raw, std::uint32_t from, const SeenRequest& to, std::uint8_t type, std::uint16_t identifier,
           std::uint16_t sequence, std::uint8_t ttl)
{
    std::vector<std::uint8_t> packet(20 + 8 + to.payload.size());
    packet[0] = 0x45;
    packet[8] = ttl;
    packet[9] = IPPROTO_ICMP;
    std::memcpy(&packet[12], &from, 4);
    std::memcpy(&packet[16], &to.source, 4);
    std::uint8_t* icmp = &packet[20];
    icmp[0] = type;
    icmp[4] = static_cast<std::uint8_t>(identifier >> 8);
    icmp[5] = static_cast<std::uint8_t>(identifier);
    icmp[6] = static_cast<std::uint8_t>(sequence >> 8);
    icmp[7] = static_cast<std::uint8_t>(sequence);
    std::memcpy(icmp + 8, to.payload.data(), to.payload.size());
    std::uint16_t sum = adjustedChecksum(to.checksum, to.typeAndCode, static_cast<std::uint16_t>(type << 8));
    sum = adjustedChecksum(sum, to.identifier, identifier);
    sum = adjustedChecksum(sum, to.sequence, sequence);
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = to.source;
    ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    std::this_thread::sleep_for(20ms);
}

// A host on the loopback that sees the echo request to 127.0.0.2 go by and
// answers it with messages that must not count: from 127.0.0.3, for another
// identifier, for another sequence number, and a request instead of a reply.
// With `answer` it then sends the right reply, with TTL 33. Returns its PID
// once it listens; it exits with 0 when it saw the request.
pid_t startForger(const Namespace& ns, bool answer)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const int nsFd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0)
            ::_exit(2);
        const int sniffer = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        sockaddr_ll loopback{};
        loopback.sll_family = AF_PACKET;
        loopback.sll_protocol = htons(ETH_P_IP);
        loopback.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        timeval wait{3, 0};
        ::setsockopt(sniffer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (sniffer < 0 || raw < 0 || ::bind(sniffer, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        const std::uint32_t agent = ipv4("127.0.0.2");
        SeenRequest seen;
        if (!sniffRequestTo(sniffer, agent, seen))
            ::_exit(4);
        const std::uint16_t id = seen.identifier;
        const std::uint16_t seq = seen.sequence;
        forge(raw, ipv4("127.0.0.3"), seen, 0, id, seq, 64);
        forge(raw, agent, seen, 0, static_cast<std::uint16_t>(id + 1), seq, 64);
        forge(raw, agent, seen, 0, id, static_cast<std::uint16_t>(seq + 1), 64);
        forge(raw, agent, seen, 8, id, seq, 64);
        if (answer)
            forge(raw, agent, seen, 0, id, seq, 33);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return listening ? child : -1;
}

}  // namespace

class TestEcho : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (::geteuid() != 0 && std::string_view(QTest::currentTestFunction()) != "adjustedChecksum")
            QSKIP("needs root: the test makes network namespaces and drops to nobody inside them");
    }

    void adjustedChecksum_data()
    {
        QTest::addColumn<int>("sum");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("adjusted");
        QTest::newRow("worked example of RFC 1624") << 0xDD2F << 0x5555 << 0x3285 << 0x0000;
        // 08 00 00 00 12 34 00 01 sums to 0xE5CA; as a reply (00 00 ...) to 0xEDCA.
        QTest::newRow("echo request becomes a reply") << 0xE5CA << 0x0800 << 0x0000 << 0xEDCA;
        // 00 00 00 00 43 21 00 01 sums to 0xBCDD.
        QTest::newRow("reply for another identifier") << 0xEDCA << 0x1234 << 0x4321 << 0xBCDD;
        QTest::newRow("no change") << 0xEDCA << 0x0001 << 0x0001 << 0xEDCA;
    }

    void adjustedChecksum()
    {
        QFETCH(int, sum);
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(int, adjusted);
        QCOMPARE(int(::adjustedChecksum(std::uint16_t(sum), std::uint16_t(before), std::uint16_t(after))), adjusted);
    }

    void echo_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<QString>("pingGroups");  // net.ipv4.ping_group_range in the namespace
        QTest::addColumn<bool>("agentDropsEcho");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<int>("replies");
        QTest::newRow("root, raw socket, answered") << false << "1 0" << false << "127.0.0.1" << true << 1;
        QTest::newRow("root, other loopback address answers") << false << "1 0" << false << "127.0.0.2" << true << 1;
        QTest::newRow("nobody in the ping groups, datagram socket, answered")
            << true << "0 2147483647" << false << "127.0.0.1" << true << 1;
        QTest::newRow("nobody outside the ping groups: no socket") << true << "1 0" << false << "127.0.0.1" << false << -1;
        QTest::newRow("root, silent agent") << false << "1 0" << true << "127.0.0.2" << true << 0;
        QTest::newRow("nobody, datagram socket, silent agent") << true << "0 2147483647" << true << "127.0.0.2" << true << 0;
    }

    void echo()
    {
        QFETCH(bool, asNobody);
        QFETCH(QString, pingGroups);
        QFETCH(bool, agentDropsEcho);
        QFETCH(QString, destination);
        QFETCH(bool, opened);
        QFETCH(int, replies);
        Namespace ns;
        QVERIFY2(ns.ok(), "ip netns add failed");
        QVERIFY(ns.exec("ip addr add 127.0.0.2/8 dev lo"));
        QVERIFY(ns.exec("sysctl -w net.ipv4.ping_group_range='" + pingGroups.toStdString() + "'"));
        if (agentDropsEcho)
            QVERIFY(ns.exec("iptables -A INPUT -p icmp --icmp-type echo-request -j DROP"));

        const auto timeout = agentDropsEcho ? 400ms : 2000ms;
        const Outcome out = pingFrom(ns, asNobody, destination.toLatin1().constData(), timeout);

        QVERIFY2(out.replies != -2, "the child could not enter the namespace");
        QCOMPARE(out.opened, opened);
        QCOMPARE(out.replies, replies);
        if (replies == 1) {
            QCOMPARE(QString::fromStdString(dotted(out.reply.address)), destination);
            QCOMPARE(int(out.reply.ttl), 64);  // the kernel's default TTL, on loopback not decremented
            QVERIFY(out.reply.roundTripMs < 1000);
        }
        if (opened && replies == 0)
            QVERIFY2(out.elapsedMs >= 400 && out.elapsedMs < 1400, QByteArray::number(qint64(out.elapsedMs)));
    }
    // Only the agent's reply to our own request counts: replies from another
    // address or for another identifier or sequence, and echo requests, are
    // passed over while the wait goes on.
    void onlyOurReplyCounts_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<bool>("answer");
        QTest::newRow("raw socket, only strays") << false << false;
        QTest::newRow("raw socket, strays then the reply") << false << true;
        QTest::newRow("datagram socket, only strays") << true << false;
        QTest::newRow("datagram socket, strays then the reply") << true << true;
    }

    void onlyOurReplyCounts()
    {
        QFETCH(bool, asNobody);
        QFETCH(bool, answer);
        Namespace ns;
        QVERIFY2(ns.ok(), "ip netns add failed");
        QVERIFY(ns.exec("ip addr add 127.0.0.2/8 dev lo"));
        QVERIFY(ns.exec("ip addr add 127.0.0.3/8 dev lo"));
        QVERIFY(ns.exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
        QVERIFY(ns.exec("iptables -A INPUT -d 127.0.0.2 -p icmp --icmp-type echo-request -j DROP"));
        const pid_t forger = startForger(ns, answer);
        QVERIFY(forger > 0);

        const Outcome out = pingFrom(ns, asNobody, "127.0.0.2", 1500ms);
        int status = 0;
        ::waitpid(forger, &status, 0);

        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the forger did not see the request");
        QVERIFY(out.opened);
        QCOMPARE(out.replies, answer ? 1 : 0);
        if (answer) {
            QCOMPARE(QString::fromStdString(dotted(out.reply.address)), QString("127.0.0.2"));
            QCOMPARE(int(out.reply.ttl), 33);
        } else {
            QVERIFY(out.elapsedMs >= 1500);
        }
    }
};

QTEST_GUILESS_MAIN(TestEcho)
#include "test_echo.moc"
