// The card's side of a serial upgrade, on a pseudo-terminal, so the serial
// procedure can be tried and tested without hardware. The program opens the
// slave side as its COM port; this process plays the card on the master side.
//
// What it says and when is the card's business, not the program's: the texts
// below are only plausible. What matters is the timing: start-up texts that
// are separated by silences longer than 100 ms, an answer to "1" and a carriage
// return, and a final text that contains "reboot" when the image arrived intact.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "card_texts.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUsage = R"(Usage: simcard --expect FILE [options]

Plays the power-management card on a pseudo-terminal for a serial upgrade.
The first line on stdout is the device path to give the program as its COM
port (for example in the profile, section [Ports], COM1=/dev/pts/5). Every
later line on stdout reports one event of the card.

The card boots when it reads "boot" on stdin (as when the operator reboots it
after clicking FLASH), or by itself with --boot-after. It then prints its
start-up texts, waits for "1" and a carriage return, answers, receives the
image, compares it with FILE and prints its final text: with "reboot" when the
image matches, without it when it does not. A carriage return after that (the
RESET UNIT button) is reported as "reset".

Options:
  --expect FILE       the image the card must receive (required)
  --save FILE         also write the received bytes to FILE
  --gap MS            silence before each start-up text (default 300)
  --noise N           N noise bytes (NUL, 0x80 and above) before the first text
  --final TEXT        final text after a matching image (default says "reboot")
  --flash-ms MS       time to write the flash before the final text (default 500)
  --boot-after MS     boot by itself MS milliseconds after start
  --baud RATE         read and write no faster than a line at RATE baud with
                      10 bits a byte (38400: 3840 bytes a second), as a real
                      card does; without it the pseudo-terminal's own speed
  --flood             once booted, send text without ever pausing (a stuck card)
  --vanish-after N    go away (close the line, end) after N bytes of the image
  --help              this text

Commands on stdin, one per line:
  boot                reboot the card: start-up texts again
  quit                end the simulation

Events on stdout: booted, choice, receiving N, image ok, image mismatch at K,
image stalled at N, verdict, reset, ignored N, flooding, vanished at N.
)";

struct Options {
    std::string expectPath;
    std::string savePath;
    milliseconds gap{300};
    int noise = 0;
    std::string finalText = card_texts::kImageStored;
    milliseconds flashTime{500};
    std::optional<milliseconds> bootAfter;
    long baud = 0;  // 0: as fast as the pseudo-terminal goes
    bool flood = false;
    std::optional<size_t> vanishAfter;
};

// A sender that stops this long in the middle of the image has given up.
constexpr milliseconds kStallTime{5000};

void report(const std::string& event)
{
    std::cout << event << std::endl;
}

[[noreturn]] void fail(const std::string& why)
{
    std::cerr << "simcard: " << why << "\n";
    std::exit(2);
}

std::optional<long> number(const char* text)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0)
        return std::nullopt;
    return value;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (name == "--flood") {
            options.flood = true;
            continue;
        }
        if (i + 1 >= argc)
            fail("missing value after " + name + " (see --help)");
        const char* value = argv[++i];
        auto count = [&] {
            auto n = number(value);
            if (!n)
                fail("not a number of " + name + ": " + value);
            return *n;
        };
        if (name == "--expect")
            options.expectPath = value;
        else if (name == "--save")
            options.savePath = value;
        else if (name == "--gap")
            options.gap = milliseconds(count());
        else if (name == "--noise")
            options.noise = static_cast<int>(count());
        else if (name == "--final")
            options.finalText = value;
        else if (name == "--flash-ms")
            options.flashTime = milliseconds(count());
        else if (name == "--boot-after")
            options.bootAfter = milliseconds(count());
        else if (name == "--vanish-after")
            options.vanishAfter = static_cast<size_t>(count());
        else if (name == "--baud") {
            options.baud = count();
            if (options.baud < 10)
                fail("--baud needs a rate of at least 10");
        }
        else
            fail("unknown option " + name + " (see --help)");
    }
    if (options.expectPath.empty())
        fail("--expect FILE is required (see --help)");
    return options;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void makeRaw(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return;
    cfmakeraw(&settings);
    cfsetspeed(&settings, B38400);
    tcsetattr(fd, TCSANOW, &settings);
}

// The pseudo-terminal pair. The card keeps a descriptor of the slave side
// itself, so the program opening and closing it never hangs the line up.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

Pty openPty()
{
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master == -1 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        fail(std::string("no pseudo-terminal: ") + std::strerror(errno));
    pty.slavePath = ptsname(pty.master);
    pty.slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave == -1)
        fail("cannot open " + pty.slavePath);
    // Raw on both sides, or the line discipline echoes the card's own texts back.
    makeRaw(pty.slave);
    makeRaw(pty.master);
    return pty;
}

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == -1 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, -1);
        } else if (n == -1 && errno != EINTR) {
            fail(std::string("write to the line: ") + std::strerror(errno));
        }
    }
}

// A pseudo-terminal moves bytes as fast as memory does; a card's UART moves
// them at the line's rate, 10 bits a byte (start, 8 data, stop). With a rate
// the line below paces both directions itself: a byte written reaches the
// other side no earlier than its turn on the wire, and a byte the program sent
// is handed to the card only once the wire could have carried it. What the
// program sends waits in a queue of the size of a serial driver's transmit
// buffer; while it is full the card reads nothing more, the terminal's own
// buffer fills, and the program's writes wait as they would on a real port.
class Line {
public:
    using Duration = std::chrono::duration<double>;

    Line(int fd, long baud) : fd_(fd), bytesPerSecond_(baud / 10.0) {}

    bool paced() const { return bytesPerSecond_ > 0; }

    void write(const std::string& bytes)
    {
        if (!paced()) {
            writeAll(fd_, bytes);
            return;
        }
        // Small pieces, each sent when the wire is free for it, so no byte
        // arrives more than a piece's time early.
        constexpr size_t kPiece = 4;
        for (size_t done = 0; done < bytes.size(); done += kPiece) {
            const std::string piece = bytes.substr(done, kPiece);
            std::this_thread::sleep_until(outFreeAt_ = std::max(outFreeAt_, Clock::now()));
            writeAll(fd_, piece);
            outFreeAt_ += wireTime(piece.size());
        }
    }

    // Whether the loop should look for bytes from the program now.
    bool readyToRead() const { return !paced() || queue_.size() < kQueueSize; }

    // Takes what the program sent: at once without a rate, into the queue with one.
    void read(std::string& handedOn)
    {
        char chunk[kQueueSize];
        const size_t room = paced() ? kQueueSize - queue_.size() : sizeof chunk;
        const ssize_t n = ::read(fd_, chunk, room);
        if (n <= 0)
            return;
        if (!paced()) {
            handedOn.append(chunk, static_cast<size_t>(n));
            return;
        }
        // Bytes behind others follow them on the wire without a gap; on an idle
        // wire they start when they come.
        if (queue_.empty())
            wireFreeAt_ = std::max(wireFreeAt_, Clock::now());
        queue_.append(chunk, static_cast<size_t>(n));
    }

    // Hands on every piece whose time on the wire is over. The schedule follows
    // the wire, not this process: a late look hands on several pieces at once.
    void deliverDue(std::string& handedOn)
    {
        const auto now = Clock::now();
        while (!queue_.empty()) {
            const size_t piece = std::min(queue_.size(), kPiece);
            const auto due = wireFreeAt_ + wireTime(piece);
            if (now < due)
                return;
            handedOn.append(queue_, 0, piece);
            queue_.erase(0, piece);
            wireFreeAt_ = due;
        }
    }

    // When the next piece in flight is due, if one is.
    std::optional<Clock::time_point> deliveryAt() const
    {
        if (queue_.empty())
            return std::nullopt;
        return wireFreeAt_ + wireTime(std::min(queue_.size(), kPiece));
    }

private:
    // A serial driver's transmit buffer (Linux: one page).
    static constexpr size_t kQueueSize = 4096;
    // How much the card hears at a time: about 17 ms of the wire at 38400 baud.
    static constexpr size_t kPiece = 64;

    Clock::duration wireTime(size_t bytes) const
    {
        return std::chrono::duration_cast<Clock::duration>(Duration(static_cast<double>(bytes) / bytesPerSecond_));
    }

    int fd_;
    double bytesPerSecond_;
    std::string queue_;
    Clock::time_point wireFreeAt_{};
    Clock::time_point outFreeAt_{};
};

// False on a write error (errno says which); retries interrupted and short writes.
bool writeWhole(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == -1 && errno != EINTR)
            return false;
    }
    return true;
}

std::string noiseBytes(int count)
{
    static const unsigned char kNoise[] = {0x00, 0x80, 0xFF, 0x91, 0x07, 0xC3, 0x7F};
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<char>(kNoise[i % sizeof kNoise]));
    return bytes;
}

// The card's dialogue as a state machine. Time moves it through the start-up
// and the flash write; bytes from the line move it through the rest.
enum class CardState { Off, Starting, AwaitChoice, Receiving, Flashing, AwaitReset, Flooding };

class Card {
public:
    Card(Options options, Line& line)
        : options_(std::move(options)), expected_(readWholeFile(options_.expectPath)), line_(line)
    {
        if (options_.bootAfter)
            wakeAt_ = Clock::now() + *options_.bootAfter;
    }

    void boot()
    {
        state_ = options_.flood ? CardState::Flooding : CardState::Starting;
        textsSent_ = 0;
        wakeAt_ = Clock::now() + options_.gap;
        if (options_.noise > 0)
            line_.write(noiseBytes(options_.noise));
        report("booted");
        if (options_.flood)
            report("flooding");
    }

    // A stuck card keeps the line busy: the main loop sends more whenever the
    // line has room.
    bool flooding() const { return state_ == CardState::Flooding; }

    void flood() { line_.write("Power card monitor 4.2 "); }

    // Milliseconds until the card has something to do by itself, -1 for never.
    int idleMillis() const
    {
        if (!wakeAt_)
            return -1;
        auto left = std::chrono::duration_cast<milliseconds>(*wakeAt_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    void onTime()
    {
        if (!wakeAt_ || Clock::now() < *wakeAt_)
            return;
        wakeAt_.reset();
        switch (state_) {
        case CardState::Off: boot(); break;
        case CardState::Starting: sendNextStartupText(); break;
        case CardState::Receiving: giveUpImage(); break;
        case CardState::Flashing: sendVerdict(); break;
        case CardState::AwaitChoice:
        case CardState::AwaitReset:
        case CardState::Flooding: break;
        }
    }

    void onBytes(const char* bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            switch (state_) {
            case CardState::AwaitChoice: onChoiceByte(bytes[i]); break;
            case CardState::Receiving: onImageByte(bytes[i]); break;
            case CardState::Off:
            case CardState::AwaitReset: onResetByte(bytes[i]); break;
            case CardState::Starting:
            case CardState::Flashing:
            case CardState::Flooding: ++ignored_; break;
            }
        }
        reportIgnored();
    }

private:
    void sendNextStartupText()
    {
        line_.write(card_texts::kStartupTexts[textsSent_]);
        if (++textsSent_ < card_texts::kStartupTexts.size()) {
            wakeAt_ = Clock::now() + options_.gap;
            return;
        }
        state_ = CardState::AwaitChoice;
        choice_.clear();
    }

    void onChoiceByte(char byte)
    {
        choice_.push_back(byte);
        if (choice_.size() > 2)
            choice_.erase(0, choice_.size() - 2);
        if (choice_ != "1\r")
            return;
        report("choice");
        line_.write(card_texts::kMenuAnswer);
        received_.clear();
        state_ = CardState::Receiving;
        wakeAt_ = Clock::now() + kStallTime;
        report("receiving " + std::to_string(expected_.size()));
    }

    void onImageByte(char byte)
    {
        received_.push_back(byte);
        // Unplugged mid-image: the line closes under the sender, which then
        // sees a hung-up line.
        if (options_.vanishAfter && received_.size() >= *options_.vanishAfter) {
            saveReceived();
            report("vanished at " + std::to_string(received_.size()));
            std::exit(0);
        }
        wakeAt_ = Clock::now() + kStallTime;
        if (received_.size() < expected_.size())
            return;
        saveReceived();
        auto mismatch = std::mismatch(expected_.begin(), expected_.end(), received_.begin());
        matched_ = mismatch.first == expected_.end();
        report(matched_ ? "image ok" : "image mismatch at " + std::to_string(mismatch.first - expected_.begin()));
        state_ = CardState::Flashing;
        wakeAt_ = Clock::now() + options_.flashTime;
    }

    void giveUpImage()
    {
        saveReceived();
        report("image stalled at " + std::to_string(received_.size()));
        state_ = CardState::Off;
    }

    void sendVerdict()
    {
        line_.write(matched_ ? options_.finalText : card_texts::kImageRejected);
        report("verdict");
        state_ = CardState::AwaitReset;
    }

    void onResetByte(char byte)
    {
        if (byte != '\r') {
            ++ignored_;
            return;
        }
        report("reset");
        state_ = CardState::Off;
    }

    void reportIgnored()
    {
        if (ignored_ == 0)
            return;
        report("ignored " + std::to_string(ignored_));
        ignored_ = 0;
    }

    // Written whole to a new file beside FILE, then renamed over it: a link
    // standing at FILE is replaced, never followed (the card may run as root
    // to open a real port), and a reader never sees half an image.
    void saveReceived() const
    {
        if (options_.savePath.empty())
            return;
        std::string temporary = options_.savePath + ".XXXXXX";
        int file = mkostemp(temporary.data(), O_CLOEXEC);
        bool ok = file >= 0 && fchmod(file, 0644) == 0 && writeWhole(file, received_);
        if (file >= 0)
            ok = ::close(file) == 0 && ok;
        ok = ok && rename(temporary.c_str(), options_.savePath.c_str()) == 0;
        if (!ok) {
            std::fprintf(stderr, "simcard: cannot save %s: %s\n", options_.savePath.c_str(), std::strerror(errno));
            if (file >= 0)
                unlink(temporary.c_str());
        }
    }

    Options options_;
    std::string expected_;
    Line& line_;
    CardState state_ = CardState::Off;
    std::optional<Clock::time_point> wakeAt_;
    size_t textsSent_ = 0;
    std::string choice_;
    std::string received_;
    bool matched_ = false;
    size_t ignored_ = 0;
};

// Returns false once the simulation should end.
bool onCommand(Card& card, std::string& pending, int input)
{
    char chunk[256];
    ssize_t n = read(input, chunk, sizeof chunk);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        if (command == "boot")
            card.boot();
        else if (command == "quit")
            return false;
        else if (!command.empty())
            std::cerr << "simcard: unknown command " << command << " (boot, quit)\n";
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    Pty pty = openPty();
    Line line(pty.master, options.baud);
    Card card(std::move(options), line);
    report(pty.slavePath);

    // Non-blocking, so a flooding card that fills the line still hears stdin.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    std::string pending;
    for (;;) {
        // While a paced piece is on the wire, the rest waits in the terminal's buffer.
        short lineEvents = line.readyToRead() ? POLLIN : 0;
        if (card.flooding())
            lineEvents |= POLLOUT;
        pollfd fds[2] = {{pty.master, lineEvents, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A paced piece is handed on to the microsecond, not to the next millisecond.
        std::optional<timespec> timeout;
        if (const int idle = card.idleMillis(); idle >= 0)
            timeout = timespec{idle / 1000, idle % 1000 * 1000000L};
        if (const auto due = line.deliveryAt()) {
            const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec untilDue{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
            if (!timeout || untilDue.tv_sec < timeout->tv_sec ||
                (untilDue.tv_sec == timeout->tv_sec && untilDue.tv_nsec < timeout->tv_nsec))
                timeout = untilDue;
        }
        int ready = ppoll(fds, 2, timeout ? &*timeout : nullptr, nullptr);
        if (ready == -1 && errno != EINTR)
            fail(std::string("poll: ") + std::strerror(errno));
        std::string heard;
        if (ready > 0 && (fds[0].revents & POLLIN))
            line.read(heard);
        line.deliverDue(heard);
        if (!heard.empty())
            card.onBytes(heard.data(), heard.size());
        if (ready > 0 && (fds[0].revents & POLLOUT) && card.flooding())
            card.flood();
        // The end of stdin ends the card too, so it never outlives whoever started it.
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) && !onCommand(card, pending, STDIN_FILENO))
            break;
        card.onTime();
    }
    close(pty.slave);
    close(pty.master);
    return 0;
}
