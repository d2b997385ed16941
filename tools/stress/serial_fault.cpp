// serial-fault: a serial upgrade in the real window (offscreen) with a card
// that fails on purpose, for tools/stress/faults. Every line the log gets is
// printed as it comes, with the seconds since FLASH, so a run that hangs still
// shows how far it got; at the end the seconds FLASH took.
//
//   serial-fault killed    the simulated card is killed in the middle of the
//                          image (on a pseudo-terminal the line hangs up, as
//                          when a USB adapter is pulled out)
//   serial-fault flood     a card that never stops sending, from its first text on
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <termios.h>

#include "platform/profile.h"
#include "serialcommsDlg.h"

namespace {

bool portOpen(const std::string& device)
{
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
        if (std::filesystem::read_symlink(fd.path(), error) == device)
            return true;
    return false;
}

// A pseudo-terminal whose master side floods the line from a thread of its own.
class FloodingCard {
public:
    FloodingCard()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master_);
        unlockpt(master_);
        device_ = ptsname(master_);
        slave_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        for (int fd : {master_, slave_}) {
            termios settings{};
            tcgetattr(fd, &settings);
            cfmakeraw(&settings);
            tcsetattr(fd, TCSANOW, &settings);
        }
    }
    ~FloodingCard()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(slave_);
        close(master_);
    }
    void start()
    {
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] {
            const char text[] = "Power card monitor 4.2 starting up, sending without a pause\r\n";
            while (!stop_) {
                if (write(master_, text, sizeof text - 1) < 0)
                    usleep(1000);
                char drop[4096];
                while (read(master_, drop, sizeof drop) > 0) {
                }
            }
        });
    }
    const std::string& device() const { return device_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "killed" && mode != "flood") {
        std::fprintf(stderr, "usage: serial-fault killed|flood\n");
        return 64;
    }
    QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
    const QString imagePath = folder.path() + "/image.bin";
    QFile image(imagePath);
    image.open(QIODevice::WriteOnly);
    image.write(QByteArray(262144, 'i'));
    image.close();

    QProcess card;
    FloodingCard flood;
    std::string device;
    if (mode == "killed") {
        card.start(QCoreApplication::applicationDirPath() + "/simcard",
                   {"--expect", imagePath, "--baud", "38400", "--gap", "150"});
        card.waitForStarted(5000);
        card.waitForReadyRead(5000);
        device = card.readLine().trimmed().toStdString();
    } else {
        device = flood.device();
    }
    platform::WriteProfileInt("Settings", "port", 1);
    platform::WriteProfileInt("Settings", "mode", 0);
    platform::WriteProfileString("Settings", "path", imagePath.toStdString());
    platform::WriteProfileString("Ports", "COM1", device);

    CSerialcommsDlg dlg;
    dlg.initialise();
    dlg.show();
    auto* log = static_cast<QPlainTextEdit*>(dlg.item(Ctl::Status));
    QElapsedTimer clock;
    int printed = log->blockCount();
    QObject::connect(log, &QPlainTextEdit::textChanged, [&] {
        for (; printed < log->blockCount(); ++printed) {
            const QString line = log->document()->findBlockByNumber(printed - 1).text();
            std::printf("%7.1f s  %s\n", clock.nsecsElapsed() / 1e9, qPrintable(line));
        }
    });

    QTimer step;
    bool booted = false;
    bool killed = false;
    QObject::connect(&step, &QTimer::timeout, [&] {
        if (!booted && portOpen(device)) {
            booted = true;
            if (mode == "killed")
                card.write("boot\n");
            else
                flood.start();
        }
        if (mode == "killed" && booted && !killed && card.canReadLine() &&
            card.readAll().contains("receiving")) {
            // In the middle of the image: about 34 s of line for the whole, killed after 10.
            QTimer::singleShot(10000, [&] {
                ::kill(static_cast<pid_t>(card.processId()), SIGKILL);
                std::printf("%7.1f s  (card killed)\n", clock.nsecsElapsed() / 1e9);
            });
            killed = true;
        }
    });
    step.start(5);
    clock.start();
    static_cast<QAbstractButton*>(dlg.item(Ctl::Flash))->click();
    std::printf("FLASH returned after %.1f s\n", clock.nsecsElapsed() / 1e9);
    return 0;
}
