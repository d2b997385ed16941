// The TFTP client endpoint on the fake socket layer and the fake clock: the
// bytes it puts on the wire, how it reads ERROR packets, its bounded waits,
// whom it takes replies from, and how it reads a dotted address.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <QTest>

#include "fake_sockets.h"
#include "fakes.h"
#include "platform/pump.h"
#include "tftpclass.h"

namespace {

// The agent at its server port 69; the same host at transfer port 40001; and a stranger that
// differs from the transfer port only by its address, so that a check on the port alone would not
// turn it away.
const platform::SocketAddress kAgent = fakes::ipv4(10, 0, 0, 5, 69);
const platform::SocketAddress kAgentTransferPort = fakes::ipv4(10, 0, 0, 5, 40001);
const platform::SocketAddress kStranger = fakes::ipv4(10, 0, 0, 9, 40001);

// Turns the fake socket layer's recorded bytes into a QByteArray, so QCOMPARE can show both sides
// of a mismatch.
QByteArray bytesOf(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// The reverse of bytesOf. It builds the byte vector that fakes::queueDatagram takes for a datagram
// to be received.
std::vector<std::uint8_t> vectorOf(const QByteArray& bytes)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A DATA packet's expected image: header, then bytes counting up from 0.
QByteArray dataPacket(std::initializer_list<int> header, int length)
{
    // The payload bytes are i & 0xFF, the same pattern packetOnTheWire writes into m_sendBuf from
    // offset 4. For example, {0, 3, 1, 44} with 512 bytes is block 300, since 1 * 256 + 44 = 300.
    QByteArray packet;
    for (int b : header)
        packet.append(static_cast<char>(b));
    for (int i = 0; i < length; ++i)
        packet.append(static_cast<char>(i & 0xFF));
    return packet;
}

// Opcode as two bytes, the name, a NUL, "octet" and a NUL. For image.bin that is 2 + 9 + 1 + 5 + 1
// = 18 bytes, as the row name says.
QByteArray requestPacket(int opcode, const char* name)
{
    QByteArray packet;
    packet.append('\0').append(static_cast<char>(opcode)).append(name).append('\0').append("octet").append('\0');
    return packet;
}

}  // namespace

// Each test gets a fresh CTftp from prepareClient, so buffers, reports and block numbers from one
// row never carry into the next.
class TestTftpClient : public QObject {
    Q_OBJECT

    std::unique_ptr<CTftp> m_tftp;

    // The client as the dialog leaves it before a job: socket made, agent resolved, octet mode.
    void prepareClient()
    {
        // All sends go to m_addrAgent, port 69. m_nMode 1 is octet mode, which makes requests end
        // in "octet".
        m_tftp = std::make_unique<CTftp>();
        m_tftp->m_nMode = 1;
        m_tftp->m_addrAgent = kAgent;
        m_tftp->m_socket = platform::openUdpSocket();
    }

private slots:
    // prepareClient runs after the resets, so each test's socket is opened on a freshly reset fake
    // socket layer and starts at the fake clock's zero.
    void init()
    {
        fakes::resetClock();
        fakes::resetPump();
        fakes::resetSockets();
        prepareClient();
    }

    // Requests go out whole; DATA goes out as its header and the caller's bytes,
    // with only the low 16 bits of the block number.
    void packetOnTheWire_data()
    {
        // kind is WRQ, RRQ or DATA. file is used only by requests, and block and length only by
        // DATA.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("write request for image.bin, 18 bytes")
            << "WRQ" << "image.bin" << 0 << 0 << requestPacket(2, "image.bin");
        QTest::newRow("read request for tftpchk.hex")
            << "RRQ" << "tftpchk.hex" << 0 << 0 << requestPacket(1, "tftpchk.hex");
        // 300 is split high byte first: 300 = 0x012C, which gives bytes 1 and 44.
        QTest::newRow("block 300, full") << "DATA" << "" << 300 << 512 << dataPacket({0, 3, 1, 44}, 512);
        QTest::newRow("block 1, one byte") << "DATA" << "" << 1 << 1 << dataPacket({0, 3, 0, 1}, 1);
        QTest::newRow("empty last block, 4 bytes") << "DATA" << "" << 7 << 0 << dataPacket({0, 3, 0, 7}, 0);
        QTest::newRow("block 65535") << "DATA" << "" << 65535 << 511 << dataPacket({0, 3, 255, 255}, 511);
        // Only the low 16 bits of the block number go out. 65536 = 0x10000 keeps 0, and 65541 =
        // 65536 + 5 keeps 5.
        QTest::newRow("block 65536 goes out as 0") << "DATA" << "" << 65536 << 512 << dataPacket({0, 3, 0, 0}, 512);
        QTest::newRow("block 65541 goes out as 5") << "DATA" << "" << 65541 << 512 << dataPacket({0, 3, 0, 5}, 512);
    }

    void packetOnTheWire()
    {
        QFETCH(QString, kind);
        QFETCH(QString, file);
        QFETCH(int, block);
        QFETCH(int, length);
        QFETCH(QByteArray, expected);

        // BuildData returns the 4-byte header plus length, so the empty last block gives 4.
        // BuildRequest returns the whole request's length.
        int built;
        if (kind == "DATA") {
            // The payload is written after the 4-byte header, because BuildData fills in only the
            // header and counts the caller's bytes already in m_sendBuf.
            for (int i = 0; i < length; ++i)
                m_tftp->m_sendBuf[4 + i] = static_cast<unsigned char>(i & 0xFF);
            built = m_tftp->BuildData(3, block, length);
        } else {
            built = m_tftp->BuildRequest(kind == "WRQ" ? 2 : 1, file.toLatin1().constData());
        }
        QCOMPARE(built, expected.size());
        // SendPacket returns the byte count put on the wire, with a 5 s budget. The fake socket
        // accepts at once here.
        QCOMPARE(m_tftp->SendPacket(built, 5), expected.size());

        // Exactly one datagram, so a send that succeeded is not repeated.
        QCOMPARE(fakes::sentDatagrams().size(), size_t(1));
        const auto& sent = fakes::sentDatagrams().front();
        QCOMPARE(bytesOf(sent.bytes), expected);
        QCOMPARE(sent.peer.address, kAgent.address);
        QCOMPARE(sent.peer.port, kAgent.port);
    }

    void errorPacketTexts_data()
    {
        // The reply text comes from a table indexed by the 16-bit big-endian code in bytes 2 and
        // 3, not from the packet's own message. Code 2 says "no" yet is reported as "Access
        // violation". The escapes \10 and \11 are octal, meaning 8 and 9.
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QString>("report");
        QTest::newRow("code 1") << QByteArray("\0\5\0\1File not found\0", 19)
                                << "ERROR: error code: 1 msg: File not found";
        QTest::newRow("code 2") << QByteArray("\0\5\0\2no\0", 7) << "ERROR: error code: 2 msg: Access violation";
        QTest::newRow("code 7") << QByteArray("\0\5\0\7", 4) << "ERROR: error code: 7 msg: No such user";
        // m_recvBuf is zeroed beforehand, so the bytes a 2-byte packet lacks are known zeros.
        QTest::newRow("shorter than 4 bytes reads as code 0")
            << QByteArray("\0\5", 2) << "ERROR: error code: 0 msg: Not defined, see error message";
        QTest::newRow("code 8, beyond the table") << QByteArray("\0\5\0\10", 4) << "ERROR: error code: 8 msg: Unknown error";
        QTest::newRow("code 9") << QByteArray("\0\5\0\11", 4) << "ERROR: error code: 9 msg: Unknown error";
        QTest::newRow("code 255 as sent, not as a signed byte")
            << QByteArray("\0\5\0\377", 4) << "ERROR: error code: 255 msg: Unknown error";
        // Both code bytes count: 0x1234 is 4660. In the next row 0x0101 is 257, so a nonzero high
        // byte does not let the low byte alone select "File not found".
        QTest::newRow("code 0x1234, both bytes")
            << QByteArray("\0\5\x12\x34", 4) << "ERROR: error code: 4660 msg: Unknown error";
        QTest::newRow("code 0x0101 is no code 1")
            << QByteArray("\0\5\1\1", 4) << "ERROR: error code: 257 msg: Unknown error";
        // A non-ERROR packet leaves m_szReport holding the sentinel set below.
        QTest::newRow("an ACK is no error") << QByteArray("\0\4\0\1", 4) << "untouched";
    }

    void errorPacketTexts()
    {
        QFETCH(QByteArray, packet);
        QFETCH(QString, report);
        // The sentinel shows whether ReceivePacket wrote a report at all.
        std::strcpy(m_tftp->m_szReport, "untouched");
        std::memset(m_tftp->m_recvBuf, 0, sizeof m_tftp->m_recvBuf);
        fakes::queueDatagram(vectorOf(packet), kAgentTransferPort);

        QCOMPARE(m_tftp->ReceivePacket(5), packet.size());
        QCOMPARE(QString(m_tftp->m_szReport), report);
        // m_addrPeer records the sender's port, here the transfer port rather than 69.
        QCOMPARE(m_tftp->m_addrPeer.port, kAgentTransferPort.port);
    }

    // Which datagram a wait for an ACK takes: the ACK of the block in flight,
    // or an ERROR, from the agent, at its transfer port once that is known.
    void classifyReply_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("sender");  // agent69, agentTransfer, agentOther, stranger
        QTest::addColumn<bool>("transferPortKnown");
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("reply");  // CTftp::Reply
        // The Reply enum is carried as int because a data column needs a type QTest can store and
        // compare.
        const int ack = static_cast<int>(CTftp::Reply::AckAwaited);
        const int error = static_cast<int>(CTftp::Reply::PeerError);
        const int other = static_cast<int>(CTftp::Reply::Other);
        // Before the transfer port is known, an ACK of block 0 is taken from the agent's host at
        // port 69 or at any other port. After that, only the transfer port counts, as the "another
        // port" row shows.
        QTest::newRow("ACK 0 of the request from the server port") << QByteArray("\0\4\0\0", 4) << "agent69" << false << 0 << ack;
        QTest::newRow("ACK 0 from a transfer port not yet known") << QByteArray("\0\4\0\0", 4) << "agentTransfer" << false << 0 << ack;
        QTest::newRow("ACK 7 from the transfer port") << QByteArray("\0\4\0\7", 4) << "agentTransfer" << true << 7 << ack;
        // Only the ACK of the block in flight ends the wait. An older ACK (6) or a later one (8)
        // is Other.
        QTest::newRow("older ACK 6") << QByteArray("\0\4\0\6", 4) << "agentTransfer" << true << 7 << other;
        QTest::newRow("ACK 8 not yet sent") << QByteArray("\0\4\0\10", 4) << "agentTransfer" << true << 7 << other;
        QTest::newRow("ACK 7 from another port of the agent") << QByteArray("\0\4\0\7", 4) << "agentOther" << true << 7 << other;
        // A stranger is refused even while the transfer port is unknown, because its address
        // differs.
        QTest::newRow("ACK 7 from a stranger") << QByteArray("\0\4\0\7", 4) << "stranger" << false << 7 << other;
        // Block numbers are compared modulo 65536, matching the 16-bit number sent in DATA.
        QTest::newRow("block 65536 is acknowledged as 0") << QByteArray("\0\4\0\0", 4) << "agentTransfer" << true << 65536 << ack;
        QTest::newRow("block 65541 as 5") << QByteArray("\0\4\0\5", 4) << "agentTransfer" << true << 65541 << ack;
        // Fewer than 4 bytes is no ACK, and the opcode must match in both bytes (0x0104 is not 4).
        // An ERROR, by contrast, counts from just its 2 opcode bytes.
        QTest::newRow("ACK cut to 3 bytes") << QByteArray("\0\4\0", 3) << "agentTransfer" << true << 0 << other;
        QTest::newRow("opcode 0x0104 is no ACK") << QByteArray("\1\4\0\7", 4) << "agentTransfer" << true << 7 << other;
        QTest::newRow("ERROR from the agent") << QByteArray("\0\5\0\1x\0", 6) << "agentTransfer" << true << 7 << error;
        QTest::newRow("ERROR of 2 bytes") << QByteArray("\0\5", 2) << "agentTransfer" << true << 7 << error;
        QTest::newRow("ERROR from a stranger") << QByteArray("\0\5\0\1x\0", 6) << "stranger" << true << 7 << other;
        QTest::newRow("DATA is no reply to DATA") << QByteArray("\0\3\0\7", 4) << "agentTransfer" << true << 7 << other;
        QTest::newRow("empty datagram") << QByteArray() << "agentTransfer" << true << 7 << other;
    }

    void classifyReply()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, sender);
        QFETCH(bool, transferPortKnown);
        QFETCH(int, block);
        QFETCH(int, reply);
        // ClassifyReply is called as a static member on a standalone Endpoint. FollowTransferPort
        // is what makes the transfer port known.
        CTftp::Endpoint agent;
        agent.address = kAgent;
        if (transferPortKnown)
            agent.FollowTransferPort(kAgentTransferPort);
        // agentOther shares the agent's address but uses port 40999, which is neither 69 nor the
        // followed port.
        const platform::SocketAddress from = sender == "agent69"         ? kAgent
                                             : sender == "agentTransfer" ? kAgentTransferPort
                                             : sender == "agentOther"    ? fakes::ipv4(10, 0, 0, 5, 40999)
                                                                         : kStranger;
        const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.constData());
        QCOMPARE(static_cast<int>(CTftp::ClassifyReply(bytes, static_cast<int>(datagram.size()), from, agent, block)),
                 reply);
    }

    // An agent may explain its refusal at length: an ERROR longer than the
    // buffer is still the ERROR it is, cut to the buffer, and ends the wait at
    // once. Another datagram that long is no packet of the protocol.
    void overLongDatagrams_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("report");
        // 4 header bytes + 800 'x' + a NUL = 805 bytes. longAck is 4 + 600 = 604 bytes.
        QByteArray longError("\0\5\0\3", 4);
        longError.append(QByteArray(800, 'x')).append('\0');
        QByteArray longAck("\0\4\0\1", 4);
        longAck.append(QByteArray(600, 'y'));
        // Both overlong ERRORs come back as 516 bytes, cut to that length, with the code still
        // read from the kept header.
        QTest::newRow("ERROR of 805 bytes") << longError << 516 << "ERROR: error code: 3 msg: Disk full or allocation exceeded";
        QTest::newRow("ERROR of 517 bytes") << longError.left(517) << 516 << "ERROR: error code: 3 msg: Disk full or allocation exceeded";
        // The overlong ACK is dropped, so the wait runs out. The report shows m_nBlock - 1, which
        // is -1 here because m_nBlock is 0 on a fresh client (compare m_nBlock 3 giving "block: 2"
        // below).
        QTest::newRow("ACK of 604 bytes is dropped") << longAck << 0 << "Time out on ACK. block: -1";
    }

    void overLongDatagrams()
    {
        QFETCH(QByteArray, packet);
        QFETCH(int, result);
        QFETCH(QString, report);
        std::memset(m_tftp->m_recvBuf, 0, sizeof m_tftp->m_recvBuf);
        fakes::queueDatagram(vectorOf(packet), kAgentTransferPort);

        // std::max folds every non-positive failure result to 0, so one column covers both cases.
        const int received = m_tftp->ReceivePacket(5);
        QCOMPARE(std::max(received, 0), result);
        QCOMPARE(QString(m_tftp->m_szReport), report);
        if (result > 0) {
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_recvBuf), result), packet.left(result));
            // Under 1 s of fake time: the ERROR ended the 5 s wait at once instead of letting it
            // run out.
            QVERIFY(fakes::clockMillis() < 1000);
        }
    }

    // A wait of n seconds measured on a whole-second clock ends after more than
    // n - 1 and at most n seconds, wherever in a second it starts.
    void timeOuts_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("startInSecondMs");
        QTest::addColumn<QString>("report");
        QTest::newRow("receive 5 s, start of a second") << "receive" << 5 << 0 << "Time out on ACK. block: 6";
        QTest::newRow("receive 5 s, end of a second") << "receive" << 5 << 990 << "Time out on ACK. block: 6";
        QTest::newRow("receive 20 s") << "receive" << 20 << 400 << "Time out on ACK. block: 6";
        QTest::newRow("receive 1 s") << "receive" << 1 << 500 << "Time out on ACK. block: 6";
        QTest::newRow("send 5 s, queue stays full") << "send" << 5 << 0 << "Time out on PUT. block: 7";
        QTest::newRow("send 2 s, queue stays full") << "send" << 2 << 990 << "Time out on PUT. block: 7";
    }

    void timeOuts()
    {
        QFETCH(QString, operation);
        QFETCH(int, timeout);
        QFETCH(int, startInSecondMs);
        QFETCH(QString, report);
        // With m_nBlock 7, an ACK timeout reports block 6 (one less) and a PUT timeout reports
        // block 7.
        m_tftp->m_nBlock = 7;
        // This shifts the start within a second, to show the whole-second clock's rounding.
        fakes::advanceClock(std::chrono::milliseconds(startInSecondMs));
        const std::int64_t start = fakes::clockMillis();

        int result;
        if (operation == "send") {
            // Every send attempt is refused, so SendPacket retries until its deadline and nothing
            // is recorded.
            fakes::blockNextSends(1'000'000);
            result = m_tftp->SendPacket(m_tftp->BuildData(3, 7, 512), timeout);
            QVERIFY(fakes::sentDatagrams().empty());
        } else {
            result = m_tftp->ReceivePacket(timeout);
        }

        const std::int64_t elapsed = fakes::clockMillis() - start;
        QVERIFY(result <= 0);
        // Worked example: a 5 s wait that starts at 990 ms must end more than 4000 ms and at most
        // 5000 ms later.
        QVERIFY2(elapsed > (timeout - 1) * 1000 && elapsed <= timeout * 1000, QByteArray::number(qint64(elapsed)));
        QCOMPARE(QString(m_tftp->m_szReport), report);
    }

    // A send is repeated only while nothing went out: once sent, it is not sent again.
    void sendRetriesOnlyWhileNothingSent()
    {
        // The first three attempts are refused and the fourth goes out. 104 is 100 payload bytes
        // plus the 4-byte header, and only one datagram is recorded.
        fakes::blockNextSends(3);
        const int length = m_tftp->BuildData(3, 1, 100);
        QCOMPARE(m_tftp->SendPacket(length, 5), 104);
        QCOMPARE(fakes::sentDatagrams().size(), size_t(1));
    }

    // Waits above 2 seconds keep the window alive and stop on the cancel flag;
    // shorter ones do neither.
    void cancelRule_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("replyWaiting");
        // 0 sets g_bCancel before the call. Any other value has fakes::cancelAtPump set it at that
        // pump.
        QTest::addColumn<int>("cancelAtPump");  // 0: the flag is already set
        QTest::addColumn<int>("expected");       // -2, or 1 for "time out", 2 for "the datagram"
        QTest::newRow("receive 3 s, flag set") << "receive" << 3 << false << 0 << -2;
        QTest::newRow("receive 3 s, flag set at the 50th pump") << "receive" << 3 << false << 50 << -2;
        QTest::newRow("receive 3 s, flag set, reply waiting") << "receive" << 3 << true << 0 << -2;
        QTest::newRow("send 3 s, flag set") << "send" << 3 << false << 0 << -2;
        // At 2 s or less nothing pumps, so the flag is not seen. The receive times out, or takes a
        // waiting reply. The 1 s send still goes out.
        QTest::newRow("receive 2 s, flag set: ignored") << "receive" << 2 << false << 0 << 1;
        QTest::newRow("receive 2 s, flag set, reply waiting: taken") << "receive" << 2 << true << 0 << 2;
        QTest::newRow("send 1 s, flag set: ignored") << "send" << 1 << false << 0 << 2;
    }

    void cancelRule()
    {
        QFETCH(QString, operation);
        QFETCH(int, timeout);
        QFETCH(bool, replyWaiting);
        QFETCH(int, cancelAtPump);
        QFETCH(int, expected);
        // The sentinel lets the short-wait rows show that a taken reply leaves the report
        // unwritten.
        std::strcpy(m_tftp->m_szReport, "untouched");
        // The reply waits before the call starts, so the 3 s row shows that a pending cancel beats
        // a ready datagram.
        if (replyWaiting)
            fakes::queueDatagram({0, 4, 0, 1}, kAgentTransferPort);
        if (cancelAtPump == 0)
            g_bCancel = 1;
        else
            fakes::cancelAtPump(cancelAtPump);

        const int result = operation == "send" ? m_tftp->SendPacket(m_tftp->BuildData(3, 1, 10), timeout)
                                               : m_tftp->ReceivePacket(timeout);

        if (expected == -2) {
            QCOMPARE(result, -2);
            QCOMPARE(QString(m_tftp->m_szReport), QString("Cancelled."));
            // A pump count of 1 with the flag already set means the flag is checked after the
            // first pump. Otherwise the wait stops at the very pump where the flag was set.
            QCOMPARE(fakes::pumpCount(), cancelAtPump == 0 ? 1 : cancelAtPump);
            return;
        }
        // Waits of 2 s or less never pump the window.
        QCOMPARE(fakes::pumpCount(), 0);
        if (expected == 1) {
            QVERIFY(result <= 0);
            QVERIFY(QString(m_tftp->m_szReport).startsWith("Time out on ACK."));
        } else {
            QVERIFY(result > 0);
            QCOMPARE(QString(m_tftp->m_szReport), QString("untouched"));
        }
    }

    // Only the agent's address may answer: anything else is dropped and the wait
    // goes on, as for datagrams that are empty or too long.
    void strayDatagramsDoNotEndTheWait_data()
    {
        QTest::addColumn<QByteArray>("stray");
        QTest::addColumn<bool>("fromAgent");
        QTest::newRow("ERROR from another host") << QByteArray("\0\5\0\1", 4) << false;
        QTest::newRow("ACK from another host") << QByteArray("\0\4\0\1", 4) << false;
        QTest::newRow("empty datagram from the agent") << QByteArray() << true;
        QTest::newRow("517 bytes from the agent") << QByteArray(517, 'x') << true;
    }

    void strayDatagramsDoNotEndTheWait()
    {
        QFETCH(QByteArray, stray);
        QFETCH(bool, fromAgent);
        std::memset(m_tftp->m_recvBuf, 0, sizeof m_tftp->m_recvBuf);
        fakes::queueDatagram(vectorOf(stray), fromAgent ? kAgentTransferPort : kStranger);
        // The real ACK 9 becomes readable at 1500 ms of fake time. The stray ahead of it must not
        // end the wait.
        fakes::queueDatagram({0, 4, 0, 9}, kAgentTransferPort, 1500);

        QCOMPARE(m_tftp->ReceivePacket(5), 4);
        QCOMPARE(fakes::clockMillis() >= 1500, true);
        // Five bytes are read from a zeroed buffer. The zero fifth byte shows that no stray bytes,
        // such as the 517 'x', were left past the ACK's four.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_recvBuf), 5), QByteArray("\0\4\0\11\0", 5));
        // The peer is the ACK's sender, not the stray's.
        QCOMPARE(m_tftp->m_addrPeer.address, kAgent.address);
        QCOMPARE(m_tftp->m_addrPeer.port, kAgentTransferPort.port);
    }

    void strayDatagramAloneTimesOut()
    {
        std::memset(m_tftp->m_recvBuf, 0, sizeof m_tftp->m_recvBuf);
        fakes::queueDatagram({0, 5, 0, 2}, kStranger);
        m_tftp->m_nBlock = 3;
        QVERIFY(m_tftp->ReceivePacket(5) <= 0);
        QCOMPARE(QString(m_tftp->m_szReport), QString("Time out on ACK. block: 2"));
        // The stranger's ERROR was never copied into the buffer, and its address was never
        // recorded as the peer.
        QCOMPARE(m_tftp->m_recvBuf[1], 0);
        QCOMPARE(m_tftp->m_addrPeer.address, 0u);
    }

    // A socket closed by a handler during the wait makes every call fail; the
    // wait still ends by its deadline.
    void closedSocketWaitsOutItsDeadline()
    {
        // With the socket gone, both calls fail on every try and run out their 2 s deadlines.
        // Because those are short waits, no pumping happens. The report comes from the last call,
        // the send.
        m_tftp->m_socket.reset();
        m_tftp->m_nBlock = 1;
        QVERIFY(m_tftp->ReceivePacket(2) <= 0);
        QVERIFY(m_tftp->SendPacket(4, 2) <= 0);
        QCOMPARE(QString(m_tftp->m_szReport), QString("Time out on PUT. block: 1"));
    }

    void parseAddress_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("octets");
        // This builds the four expected octets, in order, as raw bytes.
        auto o = [](int a, int b, int c, int d) {
            const char bytes[4] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
            return QByteArray(bytes, 4);
        };
        QTest::newRow("plain") << QByteArray("10.1.2.3") << o(10, 1, 2, 3);
        // Each part keeps its low 8 bits: 300 & 0xFF = 44. In the next row, -1 gives 255, while
        // leading whitespace, a '+' sign and the trailing 'x' are accepted or ignored.
        QTest::newRow("part above 255 keeps its low 8 bits") << QByteArray("192.168.0.300") << o(192, 168, 0, 44);
        QTest::newRow("spaces, signs and trailing junk") << QByteArray(" 10.\t+1.-1.2x") << o(10, 1, 255, 2);
        QTest::newRow("parts without digits") << QByteArray("a.b..") << o(0, 0, 0, 0);
        // With more than three dots, the result takes the first part and the last three.
        QTest::newRow("more than three dots") << QByteArray("1.2.3.4.5") << o(1, 3, 4, 5);
        QTest::newRow("three dots only") << QByteArray("...") << o(0, 0, 0, 0);
        // Text with fewer than three dots yields all zeros.
        QTest::newRow("two dots") << QByteArray("10.1.2") << o(0, 0, 0, 0);
        QTest::newRow("no dot") << QByteArray("10") << o(0, 0, 0, 0);
        QTest::newRow("empty") << QByteArray("") << o(0, 0, 0, 0);
        QTest::newRow("20 characters, not cut") << QByteArray("   192.168.100.201  ") << o(192, 168, 100, 201);
        QTest::newRow("1000 leading zeros, not cut") << QByteArray(1000, '0') + "10.1.2.3" << o(10, 1, 2, 3);
        QTest::newRow("1000 spaces before the last part") << "10.1.2." + QByteArray(1000, ' ') + "4" << o(10, 1, 2, 4);
        QTest::newRow("10000 dots") << QByteArray(10000, '.') << o(0, 0, 0, 0);
        // The oversized first part comes out as 255 rather than some other low byte of its value.
        QTest::newRow("number far beyond 32 bits") << QByteArray("99999999999999999999.1.2.3") << o(255, 1, 2, 3);
        QTest::newRow("high bytes") << QByteArray("255.254.253.252") << o(255, 254, 253, 252);
    }

    void parseAddress()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, octets);
        // Seeding with 9s shows that an all-zero result was actually written.
        const std::uint8_t before[4] = {9, 9, 9, 9};
        std::memcpy(m_tftp->m_agentOctets, before, 4);
        // A heap copy of exactly the text's size, so the sanitizer sees any read past its end.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        // Copies text.size() + 1 bytes, including the terminating NUL that QByteArray keeps after
        // its data.
        std::memcpy(exact.get(), text.constData(), text.size() + 1);
        m_tftp->ParseAddress(exact.get());
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_agentOctets), 4), octets);
    }

    void parseNullAddress()
    {
        // A null pointer is accepted and clears all four octets.
        std::memset(m_tftp->m_agentOctets, 9, 4);
        m_tftp->ParseAddress(nullptr);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_tftp->m_agentOctets), 4), QByteArray(4, '\0'));
    }
};

// QTEST_GUILESS_MAIN suffices: these tests use the client alone, with no window.
QTEST_GUILESS_MAIN(TestTftpClient)
#include "test_tftpclient.moc"
