#pragma once
// A small scripted agent behind the fake socket layer: a TFTP server that
// takes write requests at port 69, answers from a transfer port of its own and
// stores what it receives, with the faults a real agent shows on a bad link or
// a bad day (lost, repeated, misnumbered and stale ACKs, ERROR packets, ACKs
// from another port, silence). It answers at once, so a run that goes well
// costs no fake time, and a lost reply costs exactly the client's wait.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "fake_sockets.h"
#include "fakes.h"

namespace fakes {

class FakeAgent {
public:
    // What the agent does wrong; block 0 is the write request.
    struct Faults {
        std::set<int> loseAck;          // the first ACK of these blocks is lost
        bool duplicateAcks = false;     // every ACK goes twice
        int wrongAckAt = -1;            // block whose ACK names a block not yet sent, before the right one
        int staleAckAt = -1;            // block whose ACK is preceded by the ACK of two blocks back
        int errorAt = -1;               // block answered with ERROR errorCode instead of its ACK
        int errorCode = 0;
        int errorMessageLength = 0;     // bytes of message text in that ERROR
        int silentFrom = -1;            // from this block on nothing is answered
        int otherPortAt = -1;           // block whose right ACK comes first from a third port
        bool checkerSilent = false;     // the read request for the checker is not answered
        int blocksBeforeHook = -1;      // onBlock runs when this block arrives
    };

    static constexpr std::uint16_t kServerPort = 69;

    FakeAgent() : FakeAgent(Faults()) {}
    explicit FakeAgent(Faults faults, std::uint8_t lastOctet = 5)
        : m_faults(std::move(faults)), m_octets{10, 0, 0, lastOctet}
    {
        onSend([this](const Datagram& d) { take(d); });
    }
    ~FakeAgent() { onSend(nullptr); }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    const std::uint8_t* octets() const { return m_octets; }
    std::uint32_t address() const { return ipv4Address(m_octets[0], m_octets[1], m_octets[2], m_octets[3]); }
    QString dotted() const
    {
        return QString("%1.%2.%3.%4").arg(m_octets[0]).arg(m_octets[1]).arg(m_octets[2]).arg(m_octets[3]);
    }

    // The bytes a completed (or a cut) upload of `name` left.
    std::string stored(const std::string& name) const
    {
        const auto found = m_files.find(name);
        return found == m_files.end() ? std::string() : found->second;
    }
    bool completed(const std::string& name) const { return m_completed.count(name) != 0; }
    const QStringList& events() const { return m_events; }
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const auto& event : m_events)
            n += event.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    static std::uint16_t read16(const std::vector<std::uint8_t>& b, std::size_t at)
    {
        return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
    }

    platform::SocketAddress from(std::uint16_t port) const
    {
        return ipv4(m_octets[0], m_octets[1], m_octets[2], m_octets[3], port);
    }

    void send(std::vector<std::uint8_t> bytes, std::uint16_t port) { queueDatagram(std::move(bytes), from(port)); }

    void ack(int block, std::uint16_t port)
    {
        send({0, 4, static_cast<std::uint8_t>((block >> 8) & 0xFF), static_cast<std::uint8_t>(block & 0xFF)}, port);
    }

    void error(int code, int messageLength, std::uint16_t port)
    {
        std::vector<std::uint8_t> packet{0, 5, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
        packet.insert(packet.end(), static_cast<std::size_t>(messageLength), 'm');
        packet.push_back(0);
        send(std::move(packet), port);
    }

    // The answer to block `index` (0: the write request), with the faults asked for.
    void answer(int index, std::uint16_t port)
    {
        if (m_faults.silentFrom >= 0 && index >= m_faults.silentFrom)
            return;
        if (m_faults.loseAck.count(index) && m_lost.insert(index).second) {
            m_events << QString("lost ack %1").arg(index);
            return;
        }
        if (index == m_faults.errorAt) {
            error(m_faults.errorCode, m_faults.errorMessageLength, port);
            return;
        }
        if (index == m_faults.wrongAckAt)
            ack(index + 3, port);
        if (index == m_faults.staleAckAt && index >= 2)
            ack(index - 2, port);
        if (index == m_faults.otherPortAt)
            ack(index, static_cast<std::uint16_t>(port + 1000));
        ack(index, port);
        if (m_faults.duplicateAcks)
            ack(index, port);
    }

    void take(const Datagram& d)
    {
        if (d.peer.address != address() || d.bytes.size() < 2)
            return;
        const std::uint16_t port = platform::networkToHost16(d.peer.port);
        switch (read16(d.bytes, 0)) {
        case 1: takeReadRequest(d, port); break;
        case 2: takeWriteRequest(d, port); break;
        case 3: takeData(d, port); break;
        default: m_events << "stray packet"; break;
        }
    }

    static std::string nameOf(const Datagram& d)
    {
        std::string name;
        for (std::size_t i = 2; i < d.bytes.size() && d.bytes[i] != 0; ++i)
            name += static_cast<char>(d.bytes[i]);
        return name;
    }

    void takeReadRequest(const Datagram& d, std::uint16_t port)
    {
        const std::string name = nameOf(d);
        m_events << QString("rrq %1 to port %2").arg(QString::fromStdString(name)).arg(port);
        if (port != kServerPort || m_faults.checkerSilent)
            return;
        // As tftpd-hpa: a missing file is refused from a new transfer port.
        std::vector<std::uint8_t> packet{0, 5, 0, 1};
        for (char c : std::string("File not found"))
            packet.push_back(static_cast<std::uint8_t>(c));
        packet.push_back(0);
        send(std::move(packet), ++m_nextPort);
    }

    void takeWriteRequest(const Datagram& d, std::uint16_t port)
    {
        if (port != kServerPort) {
            m_events << "stray request";
            return;
        }
        // A repeated request (its ACK was lost) belongs to the transfer already begun.
        if (m_transferPort == 0 || m_blocks != 0) {
            m_name = nameOf(d);
            m_files[m_name].clear();
            m_blocks = 0;
            m_transferPort = ++m_nextPort;
            m_events << QString("wrq %1").arg(QString::fromStdString(m_name));
        } else {
            m_events << "duplicate wrq";
        }
        answer(0, m_transferPort);
    }

    void takeData(const Datagram& d, std::uint16_t port)
    {
        if (port != m_transferPort || d.bytes.size() < 4) {
            m_events << QString("stray data to port %1").arg(port);
            return;
        }
        const int block = read16(d.bytes, 2);
        const int length = static_cast<int>(d.bytes.size()) - 4;
        if (block == ((m_blocks + 1) & 0xFFFF) && !m_completed.count(m_name)) {
            ++m_blocks;
            m_files[m_name].append(d.bytes.begin() + 4, d.bytes.end());
            if (length < 512) {
                m_completed.insert(m_name);
                m_events << QString("complete %1 %2 bytes").arg(QString::fromStdString(m_name)).arg(m_files[m_name].size());
            }
            if (m_blocks == m_faults.blocksBeforeHook && onBlock)
                onBlock();
        } else if (block == (m_blocks & 0xFFFF)) {
            m_events << QString("duplicate data %1").arg(m_blocks);
        } else {
            m_events << QString("out of order data %1").arg(block);
            return;
        }
        answer(m_blocks, m_transferPort);
    }

public:
    // Runs when block Faults::blocksBeforeHook first arrives.
    std::function<void()> onBlock;

private:
    Faults m_faults;
    std::uint8_t m_octets[4];
    std::map<std::string, std::string> m_files;
    std::set<std::string> m_completed;
    std::set<int> m_lost;
    QStringList m_events;
    std::string m_name;
    int m_blocks = 0;
    std::uint16_t m_transferPort = 0;
    std::uint16_t m_nextPort = 40000;
};

}  // namespace fakes
