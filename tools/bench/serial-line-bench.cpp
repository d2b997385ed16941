// serial-line-bench: how long a serial upgrade takes at the card's real line
// rate, against what the line and the procedure allow.
//
//   build/serial-line-bench [runs]          (default 1 run of about 37 s)
//
// The real window (offscreen) presses FLASH with COM 1 pointed at the
// simulated card, which runs beside this program with --baud 38400: it reads
// and writes 3840 bytes a second, as a UART at 38400 baud 8N1 does. The card
// reboots 50 ms after FLASH has opened the port. The figure is the time from the press to the
// final text in the log, for a 131,072-byte image, set against:
//   the image on the line          131072 bytes / 3840 bytes a second
//   the pauses of the procedure    1000 ms before "1", 500 ms before the
//                                  carriage return, 1000 ms before the image
// and, for what is left, against the card's own share (its start-up silences,
// its texts on the line) and the quiet of about 101 ms that ends each burst
// the program reads to its end before it acts.
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/profile.h"
#include "serialcommsDlg.h"

namespace {

constexpr int kImageSize = 131072;
constexpr double kBytesPerSecond = 3840.0;
constexpr double kPrescribedPauses = 1.0 + 0.5 + 1.0;
constexpr int kStartupGapMs = 150;
constexpr int kRebootAfterOpenMs = 50;
// What ends a burst: the first read of one byte that finds the line quiet for about 101 ms.
constexpr double kBurstEnd = 0.101;
// Bursts whose end the program waits for before its next step: the menu, the
// answer to the choice and the final text. The first two start-up bursts end
// during the card's own silences.
constexpr int kBurstsAwaited = 3;
// The card's texts on the line: start-up texts, answer, final text (tools/simcard).
constexpr int kCardTextBytes = 26 + 40 + 54 + 23 + 64;

const char* const kFinalLine = "Set DIL switches to OFF and click the RESET UNIT button.";

class Card {
public:
    bool start(const QString& program, const QStringList& arguments)
    {
        process_.start(program, arguments);
        if (!process_.waitForStarted(5000))
            return false;
        device_ = nextLine(5000);
        return device_.startsWith("/dev/");
    }
    ~Card()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(2000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    void command(const char* text)
    {
        process_.write(text);
        process_.waitForBytesWritten(1000);
    }
    QString nextLine(int millis)
    {
        QDeadlineTimer deadline(millis);
        while (!process_.canReadLine() && !deadline.hasExpired())
            process_.waitForReadyRead(10);
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    // Every event the card has reported so far.
    QStringList events()
    {
        QStringList lines;
        for (QString line; !(line = nextLine(200)).isEmpty();)
            lines << line;
        return lines;
    }
    const QString& device() const { return device_; }

private:
    QProcess process_;
    QString device_;
};

// Whether this process holds the device open.
bool portOpen(const QString& device)
{
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
        if (std::filesystem::read_symlink(fd.path(), error) == device.toStdString())
            return true;
    return false;
}

struct Result {
    double rebooted = 0;     // FLASH to the moment the port was open (the card reboots 50 ms later)
    double total = 0;        // FLASH to the final line
    double menuShown = 0;    // FLASH to the card's menu in the log
    double imageStart = 0;   // FLASH to "Sending file"
    bool imageOk = false;
};

bool runOnce(const QString& simcard, const QString& folder, Result& result)
{
    const QString imagePath = folder + "/image.bin";
    const QString receivedPath = folder + "/received.bin";
    QByteArray image(kImageSize, Qt::Uninitialized);
    for (int i = 0; i < kImageSize; ++i)
        image[i] = static_cast<char>(i % 251 + 1);
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return false;
    file.close();

    Card card;
    if (!card.start(simcard, {"--expect", imagePath, "--save", receivedPath, "--baud", "38400", "--gap",
                              QString::number(kStartupGapMs), "--flash-ms", "0"})) {
        std::fprintf(stderr, "serial-line-bench: cannot start %s\n", qPrintable(simcard));
        return false;
    }
    platform::WriteProfileInt("Settings", "port", 1);
    platform::WriteProfileInt("Settings", "mode", 0);
    platform::WriteProfileString("Settings", "path", imagePath.toStdString());
    platform::WriteProfileString("Ports", "COM1", card.device().toStdString());

    CSerialcommsDlg dlg;
    dlg.initialise();
    dlg.show();
    QElapsedTimer clock;
    auto* log = static_cast<QPlainTextEdit*>(dlg.item(Ctl::Status));
    QObject::connect(log, &QPlainTextEdit::textChanged, [&] {
        const QString text = log->toPlainText();
        if (result.menuShown == 0 && text.contains("Choice: "))
            result.menuShown = clock.nsecsElapsed() / 1e9;
        if (result.imageStart == 0 && text.contains("Sending file: "))
            result.imageStart = clock.nsecsElapsed() / 1e9;
        if (result.total == 0 && text.contains(kFinalLine))
            result.total = clock.nsecsElapsed() / 1e9;
    });

    // The operator reboots the card once FLASH has opened the port: what a card
    // says before that is lost, as on a real line.
    QTimer reboot;
    QObject::connect(&reboot, &QTimer::timeout, [&] {
        if (!portOpen(card.device()))
            return;
        reboot.stop();
        result.rebooted = clock.nsecsElapsed() / 1e9;
        QTimer::singleShot(kRebootAfterOpenMs, [&] { card.command("boot\n"); });
    });
    reboot.start(2);
    clock.start();
    static_cast<QAbstractButton*>(dlg.item(Ctl::Flash))->click();
    const QStringList events = card.events();
    result.imageOk = events.contains("image ok");
    QFile received(receivedPath);
    result.imageOk = result.imageOk && received.open(QIODevice::ReadOnly) && received.readAll() == image;
    static_cast<QAbstractButton*>(dlg.item(Ctl::ResetUnit))->click();
    if (result.total == 0)
        std::fprintf(stderr, "serial-line-bench: no final text. The card said: %s\nThe log ends:\n%s\n",
                     qPrintable(events.join(", ")), qPrintable(log->toPlainText().right(600)));
    return result.total > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each run's line as it ends, also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    if (runs < 1) {
        std::fprintf(stderr, "usage: serial-line-bench [runs]\n");
        return 64;
    }
    const QString simcard = QCoreApplication::applicationDirPath() + "/simcard";
    QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());

    const double imageOnLine = kImageSize / kBytesPerSecond;
    const double limit = imageOnLine + kPrescribedPauses;
    const double cardShare = (kRebootAfterOpenMs + 3 * kStartupGapMs) / 1000.0 + kCardTextBytes / kBytesPerSecond;
    const double burstEnds = kBurstsAwaited * kBurstEnd;
    const double expected = limit + cardShare + burstEnds;

    std::printf("Serial upgrade of a %d-byte image at 38400 baud (simulated card, paced line)\n", kImageSize);
    std::printf("  image on the line (%d bytes at %.0f bytes/s)       %7.3f s\n", kImageSize, kBytesPerSecond,
                imageOnLine);
    std::printf("  pauses of the procedure (1000 + 500 + 1000 ms)          %7.3f s\n", kPrescribedPauses);
    std::printf("  line limit + pauses                                     %7.3f s\n", limit);
    std::printf("  card's own share (reboot %d ms after the port opens, 3 start-up\n"
                "    silences of %d ms, %d bytes of its texts on the line)  %7.3f s\n",
                kRebootAfterOpenMs, kStartupGapMs, kCardTextBytes, cardShare);
    std::printf("  quiet that ends the %d bursts awaited (%d x %.0f ms)       %7.3f s\n", kBurstsAwaited,
                kBurstsAwaited, kBurstEnd * 1000, burstEnds);
    std::printf("  expected from the port's opening on                     %7.3f s\n\n", expected);
    std::printf("The program's own delay is the final text's time less the port's opening and\n"
                "the expected; the target is at most 1 %% of line limit + pauses (%.3f s).\n\n", limit / 100);
    std::printf("run  port open  menu shown  image starts  final text  program's delay  of line limit + pauses  image\n");

    bool allOk = true;
    for (int run = 1; run <= runs; ++run) {
        Result result;
        const bool ended = runOnce(simcard, folder.path(), result);
        allOk = allOk && ended && result.imageOk;
        if (!ended) {
            std::printf("%3d  no final text\n", run);
            continue;
        }
        const double delay = result.total - result.rebooted - expected;
        std::printf("%3d  %7.3f s  %8.3f s  %10.3f s  %8.3f s  %+13.3f s  %+20.2f %%  %s\n", run, result.rebooted,
                    result.menuShown, result.imageStart, result.total, delay, delay / limit * 100,
                    result.imageOk ? "identical" : "DIFFERS");
    }
    return allOk ? 0 : 1;
}
