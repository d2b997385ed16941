// Datagrams that reach the client during a TFTP upgrade: any bytes, from the
// agent's transfer port, from another port of the agent or from a stranger,
// in place of the agent's answers. The run on fake sockets and the fake clock
// may end any way it likes except one: a run that reaches the checker request
// must have sent every block of the file, in order.
//
// Input: the datagrams, separated by the two bytes FF FE. The first byte of
// each names its sender (see Sender); the rest is the datagram. Each answers
// one packet the client sends; once they run out, the agent answers correctly.
#include <cstdint>
#include <string>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include "fake_echo.h"
#include "fake_sockets.h"
#include "fakes.h"
#include "platform/profile.h"
#include "platform/pump.h"
#include "serialcommsDlg.h"

namespace {

constexpr std::uint16_t kServerPort = 69;
constexpr std::uint16_t kTransferPort = 3000;
constexpr int kFileSize = 3000;  // five whole blocks and one of 440 bytes

CSerialcommsDlg* g_dlg = nullptr;
QByteArray g_file;

platform::SocketAddress Sender(std::uint8_t choice)
{
    switch (choice % 4) {
    case 0: return fakes::ipv4(10, 0, 0, 5, kTransferPort);
    case 1: return fakes::ipv4(10, 0, 0, 5, kServerPort);
    case 2: return fakes::ipv4(10, 0, 0, 5, 4000);
    default: return fakes::ipv4(10, 0, 0, 66, kTransferPort);
    }
}

int OpcodeOf(const std::vector<std::uint8_t>& packet) { return packet.size() < 2 ? -1 : packet[0] << 8 | packet[1]; }
int BlockOf(const std::vector<std::uint8_t>& packet) { return packet.size() < 4 ? -1 : packet[2] << 8 | packet[3]; }

// What a correct agent answers: ACK 0 to the write request, ACK n to DATA n,
// one short DATA block to the checker's read request.
std::vector<std::uint8_t> CorrectAnswer(const std::vector<std::uint8_t>& sent)
{
    switch (OpcodeOf(sent)) {
    case 1: return {0, 3, 0, 1, 'o', 'k'};
    case 2: return {0, 4, 0, 0};
    case 3: return {0, 4, sent[2], sent[3]};
    default: return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
    const QString path = folder.path() + "/card.bin";
    g_file.resize(kFileSize);
    for (int i = 0; i < kFileSize; ++i)
        g_file[i] = static_cast<char>(i % 251 + 1);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(g_file);
    file.close();
    platform::WriteProfileInt("Settings", "mode", 1);
    platform::WriteProfileString("Settings", "path", path.toStdString());
    static QApplication app(*argc, *argv);
    g_dlg = new CSerialcommsDlg;
    g_dlg->initialise();
    const std::uint8_t agent[4] = {10, 0, 0, 5};
    g_dlg->m_ipAgent.setAddress(agent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<platform::SocketAddress, std::vector<std::uint8_t>>> answers;
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find("\xFF\xFE", start);
        if (end == std::string::npos)
            end = input.size();
        if (end > start)
            answers.emplace_back(Sender(static_cast<std::uint8_t>(input[start])),
                                 std::vector<std::uint8_t>(input.begin() + start + 1, input.begin() + end));
        start = end + 2;
    }

    fakes::resetClock();
    fakes::resetPump();
    fakes::resetBoxes();
    fakes::resetSockets();
    fakes::resetEcho();
    g_bCancel = 0;
    size_t next = 0;
    fakes::onSend([&](const fakes::Datagram& sent) {
        if (next < answers.size()) {
            fakes::queueDatagram(answers[next].second, answers[next].first, fakes::clockMillis());
            ++next;
        } else if (auto answer = CorrectAnswer(sent.bytes); !answer.empty()) {
            fakes::queueDatagram(answer, Sender(0), fakes::clockMillis());
        }
    });

    CSerialcommsDlg& dlg = *g_dlg;
    dlg.m_editStatus.setText("");
    dlg.m_nExitCode = ExitCode::Completed;
    dlg.OnFlash();
    fakes::onSend(nullptr);

    // A run that asked for the checker told the agent the file is complete:
    // the blocks it sent, taken in order as a server takes them, are the file.
    if (dlg.m_bTerminated == 0 && dlg.m_nStage == 2) {
        QByteArray assembled;
        int expected = 1;
        for (const auto& sent : fakes::sentDatagrams()) {
            if (sent.dropped || OpcodeOf(sent.bytes) != 3 || BlockOf(sent.bytes) != (expected & 0xFFFF))
                continue;
            assembled.append(reinterpret_cast<const char*>(sent.bytes.data()) + 4,
                             static_cast<qsizetype>(sent.bytes.size()) - 4);
            ++expected;
        }
        if (assembled != g_file)
            __builtin_trap();
    }
    return 0;
}
