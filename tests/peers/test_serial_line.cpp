// CSerialPort on a real line: a pseudo-terminal whose master side this test
// holds, as the card would. Checks what the serial procedure rests on: who
// may open the line, its settings, the read time-outs, and what a purge keeps.
#include <chrono>
#include <memory>
#include <string>

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "SerialPort.h"
#include "platform/profile.h"
#include "tests/support/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The card's end of the line: a raw pseudo-terminal pair. The slave stays open
// here too, as the simulated card keeps it, so closing the port hangs nothing up.
class PtyPair {
public:
    PtyPair()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        slavePath_ = ptsname(master_);
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
    }
    ~PtyPair() { cardGoesAway(); }

    // Both of the card's ends close, as when the card or its adapter is unplugged.
    void cardGoesAway()
    {
        if (slave_ != -1)
            ::close(slave_);
        if (master_ != -1)
            ::close(master_);
        slave_ = master_ = -1;
    }
    bool ok() const { return master_ != -1 && slave_ != -1; }
    const std::string& slavePath() const { return slavePath_; }
    int slave() const { return slave_; }

    void cardSends(const std::string& bytes) const
    {
        QCOMPARE(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What reached the card within the time given.
    std::string cardReceives(int millis) const
    {
        std::string bytes;
        pollfd entry{master_, POLLIN, 0};
        while (::poll(&entry, 1, millis) > 0) {
            char chunk[4096];
            ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<size_t>(n));
            millis = 50;
        }
        return bytes;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace

class TestSerialLine : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<PtyPair> m_pty;

    // COM 3 is the pseudo-terminal, as an operator would set it in the profile.
    std::unique_ptr<CSerialPort> openPort()
    {
        auto port = std::make_unique<CSerialPort>();
        if (!port->Open(3) || !port->Configure(38400))
            return nullptr;
        return port;
    }

private slots:
    void init()
    {
        m_config = temporaryConfigHome();
        m_pty = std::make_unique<PtyPair>();
        QVERIFY(m_pty->ok());
        QVERIFY(platform::WriteProfileString("Ports", "COM3", m_pty->slavePath()));
    }

    void cleanup()
    {
        m_pty.reset();
        m_config.reset();
    }

    void devicePath_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("expected");
        QTest::newRow("named in the profile") << 1 << "/dev/ttyUSB0" << "/dev/ttyUSB0";
        QTest::newRow("first port, no entry") << 1 << "" << "/dev/ttyS0";
        QTest::newRow("last port, no entry") << 8 << "" << "/dev/ttyS7";
        QTest::newRow("long path kept whole") << 2 << "/dev/serial/by-id/usb-Vendor_Very_Long_Adapter_Name_0123456789ABCDEF-if00-port0"
                                              << "/dev/serial/by-id/usb-Vendor_Very_Long_Adapter_Name_0123456789ABCDEF-if00-port0";
    }

    void devicePath()
    {
        QFETCH(int, port);
        QFETCH(QString, entry);
        QFETCH(QString, expected);
        if (!entry.isEmpty())
            QVERIFY(platform::WriteProfileString("Ports", "COM" + std::to_string(port), entry.toStdString()));
        QCOMPARE(QString::fromStdString(CSerialPort::DevicePath(port)), expected);
    }

    // A port that cannot be had leaves the object closed, and nothing else
    // reaches the platform afterwards. It says why, in the system's words.
    void openRefused_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("fault");  // platform::LineFault
        QTest::addColumn<QString>("reason");
        using platform::LineFault;
        QTest::newRow("absent device") << "/dev/ttyS-none-here" << int(LineFault::Absent) << "No such file or directory";
        QTest::newRow("not a terminal") << "/dev/null" << int(LineFault::NotSerial) << "not a serial port";
        QTest::newRow("held by another program") << "" << int(LineFault::Busy) << "Device or resource busy";
    }

    void openRefused()
    {
        QFETCH(QString, device);
        QFETCH(int, fault);
        QFETCH(QString, reason);
        CSerialPort holder;
        if (device.isEmpty())
            QVERIFY(holder.Open(3));
        else
            QVERIFY(platform::WriteProfileString("Ports", "COM3", device.toStdString()));
        CSerialPort port;
        QVERIFY(port.Open(3) == nullptr);
        QCOMPARE(port.m_strDevice, device.isEmpty() ? m_pty->slavePath() : device.toStdString());
        QCOMPARE(int(port.m_lastError.fault), fault);
        QCOMPARE(QString::fromStdString(port.m_lastError.reason), reason);
        QVERIFY(!port.m_hComm);
        QCOMPARE(port.Configure(38400), 0);
        QCOMPARE(port.Read(port.m_hComm.get(), 1), 0);
        QCOMPARE(port.Write("\r", 1), 0);
        QCOMPARE(port.FlushAndPurge(), 0);
        QVERIFY(port.Close());
    }

    // A user outside the device's group: the group to join is named. Root
    // opens any device, so the open goes as nobody then.
    void openWithoutPermissionNamesTheGroup()
    {
        const std::string path = m_pty->slavePath();
        struct stat info {};
        QCOMPARE(::stat(path.c_str(), &info), 0);
        const group* owner = ::getgrgid(info.st_gid);
        QVERIFY(owner);
        const std::string expectedGroup = owner->gr_name;
        QCOMPARE(::chmod(path.c_str(), geteuid() == 0 ? 0600 : 0), 0);
        const uid_t me = geteuid();
        if (me == 0)
            QCOMPARE(::seteuid(65534), 0);
        auto line = platform::makeSerialLine();
        const bool opened = line->open(path);
        if (me == 0)
            QCOMPARE(::seteuid(0), 0);
        ::chmod(path.c_str(), 0620);
        QVERIFY(!opened);
        QCOMPARE(int(line->lastError().fault), int(platform::LineFault::NoPermission));
        QCOMPARE(QString::fromStdString(line->lastError().reason), QString("Permission denied"));
        QCOMPARE(line->lastError().group, expectedGroup);
    }

    // The card's end closes (the card or its adapter is gone): a write fails
    // at once and says so, and a read finds the line hung up.
    void lineGoneIsReported()
    {
        auto port = openPort();
        QVERIFY(port);
        QCOMPARE(port->Write("1", 1), 1);
        QCOMPARE(int(port->m_lastError.fault), int(platform::LineFault::None));
        m_pty->cardGoesAway();
        char block[1024] = {};
        const auto start = Clock::now();
        QVERIFY(port->Write(block, sizeof block) < int(sizeof block));
        QVERIFY2(millisSince(start) < 1000, qPrintable(QString::number(millisSince(start))));
        QCOMPARE(int(port->m_lastError.fault), int(platform::LineFault::HungUp));
        QCOMPARE(QString::fromStdString(port->m_lastError.reason), QString("Input/output error"));
        char byte = 0;
        QCOMPARE(port->Read(&byte, 1), 0);
        QCOMPARE(int(port->m_lastError.fault), int(platform::LineFault::HungUp));
    }

    void releasedAfterClose()
    {
        auto first = openPort();
        QVERIFY(first);
        QVERIFY(first->Close());
        QVERIFY(!first->m_hComm);
        QVERIFY(first->Close());
        auto second = openPort();
        QVERIFY2(second, "a closed port must be free for the next program");
    }

    void rawEightNOne()
    {
        auto port = openPort();
        QVERIFY(port);
        termios applied{};
        QCOMPARE(tcgetattr(m_pty->slave(), &applied), 0);
        QCOMPARE(applied.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(applied.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
        QVERIFY(applied.c_cflag & CLOCAL);
        QVERIFY(applied.c_cflag & CREAD);
        QCOMPARE(applied.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), tcflag_t(0));
        QCOMPARE(applied.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
        QCOMPARE(applied.c_oflag & OPOST, tcflag_t(0));
        QCOMPARE(cfgetospeed(&applied), speed_t(B38400));
        QCOMPARE(cfgetispeed(&applied), speed_t(B38400));
    }

    void settingsRestoredOnClose()
    {
        termios before{};
        tcgetattr(m_pty->slave(), &before);
        before.c_lflag |= ICANON | ECHO;
        before.c_iflag |= ICRNL;
        cfsetspeed(&before, B9600);
        QCOMPARE(tcsetattr(m_pty->slave(), TCSANOW, &before), 0);
        auto port = openPort();
        QVERIFY(port);
        QVERIFY(port->Close());
        termios after{};
        tcgetattr(m_pty->slave(), &after);
        QCOMPARE(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
        QVERIFY(after.c_iflag & ICRNL);
        QCOMPARE(cfgetospeed(&after), speed_t(B9600));
    }

    // What a one-byte poll of the card gives, and how long it takes.
    void readTimeouts_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("minMillis");
        QTest::addColumn<int>("maxMillis");
        QTest::newRow("silent line") << QByteArray() << 1 << QByteArray() << 90 << 400;
        QTest::newRow("one byte waiting") << QByteArray("A") << 1 << QByteArray("A") << 0 << 60;
        QTest::newRow("NUL is a byte") << QByteArray("\0", 1) << 1 << QByteArray("\0", 1) << 0 << 60;
        QTest::newRow("fewer than asked") << QByteArray("abc") << 8 << QByteArray("abc") << 90 << 400;
        QTest::newRow("all asked") << QByteArray("\x80\xff\r\n", 4) << 4 << QByteArray("\x80\xff\r\n", 4) << 0 << 60;
    }

    void readTimeouts()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, count);
        QFETCH(QByteArray, expected);
        QFETCH(int, minMillis);
        QFETCH(int, maxMillis);
        auto port = openPort();
        QVERIFY(port);
        m_pty->cardSends(sent.toStdString());
        QTest::qWait(20);
        char buffer[16] = {};
        auto start = Clock::now();
        int n = port->Read(buffer, count);
        auto took = millisSince(start);
        QCOMPARE(QByteArray(buffer, n), expected);
        QVERIFY2(took >= minMillis && took <= maxMillis, qPrintable(QString("took %1 ms").arg(took)));
    }

    void closedPortAnswersAtOnce()
    {
        CSerialPort port;
        char byte = 0;
        auto start = Clock::now();
        QCOMPARE(port.Read(&byte, 1), 0);
        QVERIFY(millisSince(start) < 20);
        QCOMPARE(port.Write("1", 1), 0);
        QVERIFY(m_pty->cardReceives(50).empty());
    }

    // After a purge the card has every byte written before it, and the program
    // never reads what the card said before it.
    void purgeKeepsOutputDropsInput()
    {
        auto port = openPort();
        QVERIFY(port);
        m_pty->cardSends("stale menu text");
        QTest::qWait(20);
        const std::string block = patternedBytes(1024).toStdString();
        QCOMPARE(port->Write(block.data(), 1024), 1024);
        QCOMPARE(port->FlushAndPurge(), 1);
        QVERIFY(m_pty->cardReceives(200) == block);
        m_pty->cardSends("fresh");
        char buffer[16] = {};
        QCOMPARE(port->Read(buffer, 5), 5);
        QCOMPARE(QByteArray(buffer, 5), QByteArray("fresh"));
    }
};

QTEST_GUILESS_MAIN(TestSerialLine)
#include "test_serial_line.moc"
