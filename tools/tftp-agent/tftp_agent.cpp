// tftp-agent: plays the agent of a network upgrade. A TFTP server (RFC 1350,
// octet mode) on one address that stores every file written to it and answers
// the checker's read request, and that misbehaves on request so the client's
// handling of lost, repeated, foreign and refused replies can be seen.
//
// Blocks are counted per transfer from 0 (the write request) on, without the
// 16-bit wrap of the wire, so "--lose-ack 70000" means the 70000th DATA block.
// Every event goes to stdout as one line; the peer tests read it.
//
// It runs as root to listen at port 69, so it stores nothing where a link could
// redirect it: only the names an upgrade writes, each created as a new private
// file in a folder that belongs to the user alone and renamed into place.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// DATA payload size of RFC 1350: a DATA packet carries 4 header bytes plus up to this many, and a
// payload shorter than this ends the transfer.
constexpr int kBlockSize = 512;
// Opcodes are the first two bytes of every packet, big-endian; the agent sends ACK, ERROR and DATA
// and acts on RRQ, WRQ and DATA only.
constexpr std::uint16_t kOpRrq = 1;
constexpr std::uint16_t kOpWrq = 2;
constexpr std::uint16_t kOpData = 3;
constexpr std::uint16_t kOpAck = 4;
constexpr std::uint16_t kOpError = 5;
// The one file a read request can fetch; any other name is answered with ERROR 1.
constexpr const char* kCheckerName = "tftpchk.hex";
// Eleven bytes, shorter than a block, so a single DATA packet is the whole file and ends the read.
constexpr std::string_view kCheckerAnswer = "tftpchk ok\n";

// Indexed by error code 0 to 7 in errorPacket; codes outside that range get a generic text
// instead.
const char* const kErrorTexts[] = {"Not defined, see error message", "File not found", "Access violation",
                                   "Disk full or allocation exceeded", "Illegal TFTP operation",
                                   "Unknown transfer ID", "File already exists", "No such user"};

const char* const kUsage =
    "Usage: tftp-agent --dir DIR [options]\n"
    "A TFTP server that stores the files written to it in DIR and plays a\n"
    "misbehaving agent on request. Block numbers count DATA blocks of one\n"
    "transfer from 1; 0 is the write request.\n"
    "\n"
    "  --address A        listen on IPv4 address A (default 127.0.0.1)\n"
    "  --port P           listen on UDP port P (default 69; below 1024 needs root)\n"
    "  --dir DIR          where received files are stored (required); it must belong\n"
    "                     to the user running the agent and not be writable by all\n"
    "  --accept NAME      also store files written as NAME (repeatable); without it\n"
    "                     only image.bin and config.bin are stored, other names get\n"
    "                     ERROR 2\n"
    "  --max-seconds S    stop by itself after S seconds (default 120)\n"
    "  --new-port         answer each transfer from a port of its own\n"
    "  --lose-ack N       do not acknowledge block N the first time (repeatable)\n"
    "  --duplicate-acks   send every acknowledgement twice\n"
    "  --wrong-ack N      before the acknowledgement of block N, send one naming N+1\n"
    "  --stale-ack N      take block N as lost the first time and answer it with the\n"
    "                     ACK of block N-1, as a server re-sending its last ACK does\n"
    "  --error-at N       answer block N with an ERROR packet and end the transfer\n"
    "  --error-code K     the code of that ERROR packet (default 2)\n"
    "  --stranger A       the address a stranger sends from (with --stranger-at)\n"
    "  --stranger-at N    before acknowledging block N, the stranger sends an ACK\n"
    "                     of block N to the client from address A (repeatable)\n"
    "  --other-port-at N  before acknowledging block N, send an ACK of block N from\n"
    "                     another port of the agent's address (repeatable)\n"
    "  --silent-from N    answer nothing from block N on\n"
    "  --checker MODE     answer to the read request for \"tftpchk.hex\":\n"
    "                     data (one short DATA block, default), error (ERROR 1), none\n"
    "  --help             show this text\n"
    "\n"
    "Stops on SIGTERM or SIGINT. Events are written to stdout, one per line.\n"
    "Exit status: 0 stopped, 64 bad command line, 66 DIR cannot be opened,\n"
    "69 the address cannot be bound, 77 DIR is not safe to store in.\n";

// Set from the signal handler and read by the loop in Agent::run; volatile sig_atomic_t is the
// type the C standard lets a handler write.
volatile sig_atomic_t g_stopRequested = 0;
void requestStop(int) { g_stopRequested = 1; }

// The attribute lets the compiler check each call's arguments against the format as it would for
// printf.
void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes one event line and flushes at once, so a test reading the pipe sees each event as it
// happens rather than when the buffer fills.
void logEvent(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Data sends the short checker file, Error sends ERROR 1, None leaves the read request unanswered.
enum class CheckerAnswer { Data, Error, None };

// Filled by parseOptions; the block sets hold DATA block numbers counted from 1 without wrap, with
// 0 standing for the write request.
struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 69;
    std::string directory;
    // The names stored by default; --accept adds to these and never replaces them.
    std::set<std::string> accepted = {"image.bin", "config.bin"};
    long maxSeconds = 120;
    bool newPort = false;
    std::set<long> loseAck;
    bool duplicateAcks = false;
    std::set<long> wrongAck;
    std::set<long> staleAck;
    // -1 means off, as for silentFrom; 0 refuses the write request itself.
    long errorAt = -1;
    int errorCode = 2;
    std::string strangerAddress;
    std::set<long> strangerAt;
    std::set<long> otherPortAt;
    long silentFrom = -1;
    CheckerAnswer checker = CheckerAnswer::Data;
};

// Accepts only a whole base-10 number within lowest..highest inclusive: "12x", "" and values that
// overflow long are rejected, e.g. parseNumber("70000", 1, 65535) gives nothing.
std::optional<long> parseNumber(const char* text, long lowest, long highest)
{
    char* end = nullptr;
    errno = 0;
    // errno was cleared just before because strtol reports overflow only through ERANGE.
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

std::optional<in_addr> parseAddress(const std::string& text)
{
    in_addr address{};
    // inet_pton returns 1 only for a dotted-quad IPv4 address; both 0 and -1 count as failure
    // here.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

// A plain name that openat and renameat keep inside the store folder: no slash, and neither the
// folder itself nor its parent.
bool acceptableName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Returns nothing after printing the reason when the command line is unusable.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    // Prints the reason and the usage to stderr; main turns the empty result into exit status 64.
    auto fail = [](const std::string& why) -> std::optional<Options> {
        std::fprintf(stderr, "tftp-agent: %s\n%s", why.c_str(), kUsage);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            // Help exits at once with status 0, even if later arguments are wrong.
            std::exit(0);
        }
        if (name == "--new-port") {
            options.newPort = true;
            continue;
        }
        if (name == "--duplicate-acks") {
            options.duplicateAcks = true;
            continue;
        }
        // Options that take the next argument as their value; any other name not handled above is
        // unknown.
        static const std::set<std::string> kValued = {
            "--address", "--port", "--dir", "--accept", "--max-seconds", "--error-code", "--stranger", "--checker",
            "--lose-ack", "--wrong-ack", "--stale-ack", "--error-at", "--stranger-at", "--other-port-at", "--silent-from"};
        if (!kValued.count(name))
            return fail("unknown option " + name);
        if (i + 1 >= argc)
            return fail("missing value for " + name);
        const char* value = argv[++i];
        // Block numbers may reach 2^40, far past the 16-bit wire number, since they count per
        // transfer without wrap.
        auto block = [&] { return parseNumber(value, 0, 1L << 40); };
        if (name == "--address") {
            options.address = value;
        } else if (name == "--port") {
            auto port = parseNumber(value, 1, 65535);
            if (!port)
                return fail("bad port " + std::string(value));
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--dir") {
            options.directory = value;
        } else if (name == "--accept") {
            if (!acceptableName(value))
                return fail("bad --accept " + std::string(value) + ": a plain file name is needed");
            options.accepted.insert(value);
        } else if (name == "--max-seconds") {
            auto seconds = parseNumber(value, 1, 24 * 3600);
            if (!seconds)
                return fail("bad --max-seconds " + std::string(value));
            options.maxSeconds = *seconds;
        } else if (name == "--error-code") {
            auto code = parseNumber(value, 0, 65535);
            if (!code)
                return fail("bad --error-code " + std::string(value));
            options.errorCode = static_cast<int>(*code);
        } else if (name == "--stranger") {
            options.strangerAddress = value;
        } else if (name == "--checker") {
            std::string mode = value;
            if (mode == "data")
                options.checker = CheckerAnswer::Data;
            else if (mode == "error")
                options.checker = CheckerAnswer::Error;
            else if (mode == "none")
                options.checker = CheckerAnswer::None;
            else
                return fail("bad --checker " + mode);
        } else {
            // Every remaining valued option is a block number; --error-at and --silent-from keep
            // only their last value while the others collect into sets.
            auto n = block();
            if (!n)
                return fail("bad block number for " + name + ": " + value);
            if (name == "--lose-ack")
                options.loseAck.insert(*n);
            else if (name == "--wrong-ack")
                options.wrongAck.insert(*n);
            else if (name == "--stale-ack")
                options.staleAck.insert(*n);
            else if (name == "--error-at")
                options.errorAt = *n;
            else if (name == "--stranger-at")
                options.strangerAt.insert(*n);
            else if (name == "--other-port-at")
                options.otherPortAt.insert(*n);
            else
                options.silentFrom = *n;
        }
    }
    // Checks that need the whole command line run after the loop, so options may come in any
    // order.
    if (options.directory.empty())
        return fail("--dir is required");
    if (!parseAddress(options.address))
        return fail("bad address " + options.address);
    // The stranger address is checked only when --stranger-at needs it.
    if (!options.strangerAt.empty() && !parseAddress(options.strangerAddress))
        return fail("--stranger-at needs --stranger with an IPv4 address");
    return options;
}

enum class FolderCheck { Usable, Missing, Unsafe };

// Someone else's folder, or one anyone may write to, could hold links that
// someone planted to make the agent overwrite a file of theirs choosing.
FolderCheck openStoreFolder(const std::string& path, int& folder)
{
    // The folder stays open as a descriptor, so the later openat and renameat work inside this
    // very folder even if the path is changed afterwards.
    folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "tftp-agent: %s: %s\n", path.c_str(), std::strerror(errno));
        return FolderCheck::Missing;
    }
    struct stat info {};
    if (fstat(folder, &info) != 0) {
        std::fprintf(stderr, "tftp-agent: %s: %s\n", path.c_str(), std::strerror(errno));
        return FolderCheck::Missing;
    }
    // Compared with the effective user, which is root when the agent runs as root to get port 69.
    if (info.st_uid != geteuid()) {
        std::fprintf(stderr, "tftp-agent: %s belongs to user %u, not to this user (%u); give a folder of your own\n",
                     path.c_str(), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(geteuid()));
        return FolderCheck::Unsafe;
    }
    // Only the write bit for others is checked; group write passes.
    if (info.st_mode & S_IWOTH) {
        std::fprintf(stderr, "tftp-agent: %s is writable by everyone; give a folder only you can write to\n",
                     path.c_str());
        return FolderCheck::Unsafe;
    }
    return FolderCheck::Usable;
}

// A new file in the folder that no link can redirect: created under a random
// name that must not exist yet (O_EXCL follows no link), then renamed over the
// name, replacing whatever entry stood there, a link included. It is written
// through the descriptor, so the file shows what has arrived, as on a real
// agent. -1 with errno set when it cannot be made.
int createStoredFile(int folder, const std::string& name)
{
    // Seeded once per process; the names only need to be unlikely to exist already.
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        // 16 hex digits of a 64-bit value, e.g. "00000000000000ff", giving
        // ".image.bin.00000000000000ff" as the temporary name.
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        const std::string temporary = "." + name + "." + suffix;
        // Mode 0600 keeps the file private while it has its temporary name; O_EXCL makes the call
        // fail instead of opening an existing entry.
        int file = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0 && errno == EEXIST)
            continue;
        if (file < 0)
            return -1;
        // fchmod is not affected by the umask, so the stored file ends up 0644; the rename
        // replaces an existing entry of that name, a link included, rather than following it.
        if (::fchmod(file, 0644) != 0 || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
            // errno is saved because unlinkat and close may change it before the caller reads it.
            int saved = errno;
            ::unlinkat(folder, temporary.c_str(), 0);
            ::close(file);
            errno = saved;
            return -1;
        }
        // The descriptor remains open for writing; the caller owns it and closes it through
        // Transfer::closeFile.
        return file;
    }
    // Reached only after 100 names in a row already existed.
    errno = EEXIST;
    return -1;
}

// Owns one UDP descriptor: move-only so exactly one object closes it, and a moved-from socket
// holds -1.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~UdpSocket() { close(); }

    // Bound to address:port (0 = any free port); false with errno set on failure.
    bool open(in_addr address, std::uint16_t port)
    {
        // Reopening first closes any descriptor already held.
        close();
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = address;
        local.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            int saved = errno;
            close();
            errno = saved;
            return false;
        }
        return true;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Reports the port the kernel chose when the socket was bound to port 0.
    std::uint16_t localPort() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    // Sends the whole packet as one datagram, retrying only when a signal interrupts the call; any
    // other failure is dropped without notice.
    void sendTo(const std::vector<std::uint8_t>& packet, const sockaddr_in& to) const
    {
        while (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
               errno == EINTR) {
        }
    }

private:
    int fd_ = -1;
};

// The block is cut to its low 16 bits on the wire, e.g. block 70000 goes out as bytes 0x11 0x70,
// that is 4464.
std::vector<std::uint8_t> ackPacket(long block)
{
    return {0, kOpAck, static_cast<std::uint8_t>((block >> 8) & 0xFF), static_cast<std::uint8_t>(block & 0xFF)};
}

// Code and text follow the RFC 1350 ERROR layout.
std::vector<std::uint8_t> errorPacket(int code)
{
    const char* text = code >= 0 && code < 8 ? kErrorTexts[code] : "Not defined";
    std::vector<std::uint8_t> packet{0, kOpError, static_cast<std::uint8_t>((code >> 8) & 0xFF),
                                     static_cast<std::uint8_t>(code & 0xFF)};
    // strlen + 1 also copies the terminating NUL that the packet format requires.
    packet.insert(packet.end(), text, text + std::strlen(text) + 1);
    return packet;
}

// The block number wraps to 16 bits as in ackPacket; the payload follows unchanged.
std::vector<std::uint8_t> dataPacket(long block, std::string_view data)
{
    std::vector<std::uint8_t> packet{0, kOpData, static_cast<std::uint8_t>((block >> 8) & 0xFF),
                                     static_cast<std::uint8_t>(block & 0xFF)};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

std::string endpointText(const sockaddr_in& endpoint)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    // Ports are compared in network byte order on both sides, so no conversion is needed.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The file and position of one write request.
struct Transfer {
    // True from an accepted write request until endTransfer; only one transfer exists at a time,
    // so a new WRQ ends the old one.
    bool active = false;
    // Set after the short last block; the transfer stays active so a repeated last block is still
    // acknowledged.
    bool complete = false;
    sockaddr_in client{};
    UdpSocket ownSocket;  // only with --new-port
    std::string name;
    int file = -1;
    // 0 is the write request; counts on past 65535, e.g. 65536 after the block whose wire number
    // is 0.
    long acked = 0;  // the last block acknowledged or being acknowledged
    // Bytes actually written to the file, reported in the "complete" event.
    long bytes = 0;

    void closeFile()
    {
        if (file >= 0)
            ::close(file);
        file = -1;
    }
};

// Handles one transfer at a time: run polls the sockets, receive dispatches by opcode, and each
// handler replies through answerBlock or refuse, which apply the misbehaviour options.
class Agent {
public:
    Agent(Options options, int folder) : options_(std::move(options)), folder_(folder) {}

    bool listen()
    {
        // parseOptions has already checked the address, so the dereference has a value.
        if (!listenSocket_.open(*parseAddress(options_.address), options_.port)) {
            std::fprintf(stderr, "tftp-agent: cannot bind %s:%u: %s\n", options_.address.c_str(), options_.port,
                         std::strerror(errno));
            return false;
        }
        logEvent("listening %s:%u", options_.address.c_str(), options_.port);
        return true;
    }

    void run()
    {
        // A steady clock, so changes to the wall clock do not move the deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.maxSeconds);
        while (!g_stopRequested) {
            if (std::chrono::steady_clock::now() >= deadline) {
                logEvent("time limit reached");
                break;
            }
            pollOnce();
        }
        // A transfer cut off by stop or deadline keeps the bytes received so far in its file.
        transfer_.closeFile();
        logEvent("stopped");
    }

private:
    // With --new-port the transfer's own socket sends every reply, otherwise the listening socket
    // does.
    const UdpSocket& replySocket() const { return transfer_.ownSocket.isOpen() ? transfer_.ownSocket : listenSocket_; }

    void pollOnce()
    {
        // The second entry holds -1 when no transfer socket is open; count keeps poll from looking
        // at it.
        pollfd fds[2] = {{listenSocket_.fd(), POLLIN, 0}, {transfer_.ownSocket.fd(), POLLIN, 0}};
        int count = transfer_.ownSocket.isOpen() ? 2 : 1;
        // The 100 ms timeout bounds how late a stop signal or the deadline is noticed.
        if (::poll(fds, count, 100) <= 0)
            return;  // time to look at the clock and the stop request; EINTR lands here too
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents & POLLIN)
                receive(i == 0 ? listenSocket_ : transfer_.ownSocket, i == 0);
        }
    }

    void receive(const UdpSocket& socket, bool onListenPort)
    {
        // 1024 bytes holds any valid packet; a larger datagram is truncated by recvfrom and then
        // fails the size check in onData.
        std::uint8_t buffer[1024];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(socket.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 4) {
            if (n >= 0)
                logEvent("short datagram of %zd bytes from %s", n, endpointText(from).c_str());
            return;
        }
        // The opcode is big-endian in the first two bytes.
        std::uint16_t opcode = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
        // Requests count only on the listening port; on a transfer port they fall through to the
        // ignored branch.
        if (opcode == kOpWrq && onListenPort)
            onWriteRequest(buffer, n, from);
        else if (opcode == kOpRrq && onListenPort)
            onReadRequest(buffer, n, from);
        else if (opcode == kOpData)
            onData(buffer, n, from, onListenPort);
        else
            logEvent("ignored opcode %u from %s", opcode, endpointText(from).c_str());
    }

    // Splits a request into file name and mode, each ending at a NUL byte; anything after the mode
    // is ignored, and a missing NUL gives nothing.
    static std::optional<std::pair<std::string, std::string>> requestFields(const std::uint8_t* buffer, ssize_t n)
    {
        const char* begin = reinterpret_cast<const char*>(buffer + 2);
        const char* end = reinterpret_cast<const char*>(buffer + n);
        const char* nameEnd = static_cast<const char*>(std::memchr(begin, 0, end - begin));
        if (!nameEnd)
            return std::nullopt;
        const char* modeEnd = static_cast<const char*>(std::memchr(nameEnd + 1, 0, end - nameEnd - 1));
        if (!modeEnd)
            return std::nullopt;
        return std::make_pair(std::string(begin, nameEnd), std::string(nameEnd + 1, modeEnd));
    }

    // From silentFrom on every block goes unanswered, e.g. --silent-from 3 answers the WRQ and
    // blocks 1 and 2, then nothing.
    bool silentAt(long block) const { return options_.silentFrom >= 0 && block >= options_.silentFrom; }

    void onWriteRequest(const std::uint8_t* buffer, ssize_t n, const sockaddr_in& from)
    {
        auto fields = requestFields(buffer, n);
        if (!fields) {
            logEvent("malformed request from %s", endpointText(from).c_str());
            return;
        }
        auto [name, mode] = *fields;
        // A client that repeats its write request because ACK 0 went missing gets ACK 0 again
        // without a new file; this holds only before any data block is acknowledged.
        if (transfer_.active && !transfer_.complete && transfer_.acked == 0 && sameEndpoint(transfer_.client, from) &&
            transfer_.name == name) {
            logEvent("repeated wrq %s", name.c_str());
            answerBlock(0);
            return;
        }
        logEvent("wrq %s mode %s from %s", name.c_str(), mode.c_str(), endpointText(from).c_str());
        // Any earlier transfer is dropped here, even an unfinished one, its file closed as it
        // stands.
        endTransfer();
        if (silentAt(0)) {
            logEvent("silent at block 0");
            return;
        }
        transfer_.client = from;
        // Opened before the checks below so a refusal already leaves from the transfer's port; a
        // bind failure leaves it closed, and replies then come from the listening port.
        if (options_.newPort)
            transfer_.ownSocket.open(*parseAddress(options_.address), 0);
        // The mode is compared without regard to case, so "OCTET" passes; any other mode is
        // refused with ERROR 2, as are names outside the accepted set.
        if (!options_.accepted.count(name) || strcasecmp(mode.c_str(), "octet") != 0) {
            logEvent("refused name %s", name.c_str());
            refuse(2);
            return;
        }
        // An error at block 0 refuses the request before any file is created.
        if (options_.errorAt == 0) {
            refuse(options_.errorCode);
            return;
        }
        transfer_.file = createStoredFile(folder_, name);
        if (transfer_.file < 0) {
            logEvent("cannot store %s: %s", name.c_str(), std::strerror(errno));
            refuse(2);
            return;
        }
        transfer_.active = true;
        transfer_.name = name;
        // Logged so tests learn the port the client must now send its data to.
        if (transfer_.ownSocket.isOpen())
            logEvent("transfer port %u", transfer_.ownSocket.localPort());
        answerBlock(0);
    }

    void onReadRequest(const std::uint8_t* buffer, ssize_t n, const sockaddr_in& from)
    {
        auto fields = requestFields(buffer, n);
        if (!fields)
            return;
        std::string name = fields->first;
        logEvent("rrq %s from %s", name.c_str(), endpointText(from).c_str());
        // The checker's answer leaves from the listening port: its transfer is one packet long
        // and the client acknowledges nothing.
        if (name != kCheckerName || options_.checker == CheckerAnswer::Error)
            listenSocket_.sendTo(errorPacket(1), from);
        else if (options_.checker == CheckerAnswer::Data)
            listenSocket_.sendTo(dataPacket(1, kCheckerAnswer), from);
    }

    void onData(const std::uint8_t* buffer, ssize_t n, const sockaddr_in& from, bool onListenPort)
    {
        // True when data arrives on the socket replies leave from: the transfer port with
        // --new-port, the listening port without it.
        bool expectedPort = onListenPort != transfer_.ownSocket.isOpen();
        if (!transfer_.active || !sameEndpoint(transfer_.client, from) || !expectedPort) {
            logEvent("stray data from %s", endpointText(from).c_str());
            return;
        }
        // At most 516 bytes: the 4-byte header plus one full block.
        if (n > 4 + kBlockSize) {
            logEvent("oversized data of %zd bytes", n);
            return;
        }
        // Wire numbers are compared with the low 16 bits of the counters, e.g. acked 65535 makes
        // next 65536, expected on the wire as 0.
        long wire = buffer[2] << 8 | buffer[3];
        long next = transfer_.acked + 1;
        // The block just acknowledged came again, so its ACK is resent through answerBlock, with
        // the same misbehaviour except a loss already spent.
        if (wire == (transfer_.acked & 0xFFFF)) {
            logEvent("duplicate data %ld", transfer_.acked);
            answerBlock(transfer_.acked);
            return;
        }
        // Once complete, any block other than a repeat of the last one is ignored, as is a block
        // out of order.
        if (transfer_.complete || wire != (next & 0xFFFF)) {
            logEvent("unexpected data %ld while awaiting %ld", wire, next & 0xFFFF);
            return;
        }
        if (silentAt(next)) {
            logEvent("silent at block %ld", next);
            return;
        }
        if (options_.errorAt == next) {
            refuse(options_.errorCode);
            return;
        }
        // Each stale block is played once per agent run, since staled_ is never cleared; the
        // client's repeat of that block is then stored normally.
        if (options_.staleAck.count(next) && !staled_.count(next)) {
            staled_.insert(next);
            // Resends the ACK of the previous block, e.g. --stale-ack 5 answers the first block 5
            // with ACK 4 and stores nothing.
            replySocket().sendTo(ackPacket(transfer_.acked), transfer_.client);
            logEvent("stale ack %ld for block %ld", transfer_.acked, next);
            return;
        }
        // A failing write ends the transfer with ERROR 3.
        if (!store(buffer + 4, n - 4)) {
            refuse(3);
            return;
        }
        transfer_.acked = next;
        // A payload shorter than 512 bytes, an empty one included, is the last block; a file of
        // exactly 1024 bytes thus takes a third, empty block.
        if (n - 4 < kBlockSize) {
            transfer_.complete = true;
            transfer_.closeFile();
            logEvent("complete %s %ld bytes %ld blocks", transfer_.name.c_str(), transfer_.bytes, next);
        }
        answerBlock(next);
    }

    bool store(const std::uint8_t* data, ssize_t length)
    {
        while (length > 0) {
            ssize_t written = ::write(transfer_.file, data, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            length -= written;
            transfer_.bytes += written;
        }
        return true;
    }

    // Acknowledges a block, with whatever misbehaviour the options ask for at it.
    void answerBlock(long block)
    {
        // Silence applies to repeats as well as first answers.
        if (silentAt(block)) {
            logEvent("silent at block %ld", block);
            return;
        }
        // lost_ is never cleared, so a block loses its ACK only once for the whole run, not once
        // per transfer.
        if (options_.loseAck.count(block) && !lost_.count(block)) {
            lost_.insert(block);
            logEvent("lost ack %ld", block);
            return;
        }
        // The foreign ACKs go out before the real one, so the client sees them first.
        if (options_.strangerAt.count(block))
            sendAsStranger(block);
        if (options_.otherPortAt.count(block))
            sendFromOtherPort(block);
        if (options_.wrongAck.count(block)) {
            // The wrong ACK names the next block, e.g. --wrong-ack 7 sends ACK 8 and then ACK 7.
            replySocket().sendTo(ackPacket(block + 1), transfer_.client);
            logEvent("wrong ack %ld for block %ld", (block + 1) & 0xFFFF, block);
        }
        replySocket().sendTo(ackPacket(block), transfer_.client);
        logEvent("ack %ld", block);
        // Each copy is logged on its own line, so tests can count the acknowledgements sent.
        if (options_.duplicateAcks) {
            replySocket().sendTo(ackPacket(block), transfer_.client);
            logEvent("duplicate ack %ld", block);
        }
    }

    // A datagram that names the right block from the right port number, but from
    // another host: only the sender's address gives it away.
    void sendAsStranger(long block)
    {
        // Opened for this one ACK and closed by its destructor on return.
        UdpSocket stranger;
        auto address = *parseAddress(options_.strangerAddress);
        // The same port is tried first so that only the address differs; when that bind fails, any
        // free port on the stranger address is taken.
        if (!stranger.open(address, replySocket().localPort()) && !stranger.open(address, 0)) {
            logEvent("stranger cannot bind %s: %s", options_.strangerAddress.c_str(), std::strerror(errno));
            return;
        }
        stranger.sendTo(ackPacket(block), transfer_.client);
        logEvent("stranger ack %ld from %s:%u", block, options_.strangerAddress.c_str(), stranger.localPort());
    }

    // The right host and block, but not the port the transfer runs on.
    void sendFromOtherPort(long block)
    {
        UdpSocket other;
        // Port 0 lets the kernel choose, so the ACK leaves from a port other than the transfer's.
        if (!other.open(*parseAddress(options_.address), 0)) {
            logEvent("other port cannot bind: %s", std::strerror(errno));
            return;
        }
        other.sendTo(ackPacket(block), transfer_.client);
        logEvent("other port ack %ld from port %u", block, other.localPort());
    }

    void refuse(int code)
    {
        replySocket().sendTo(errorPacket(code), transfer_.client);
        // The block reported is the one the client was sending, or 0 when no transfer had been
        // accepted yet.
        logEvent("error %d at block %ld", code, transfer_.active ? transfer_.acked + 1 : 0);
        // The ERROR goes out before endTransfer closes the transfer socket it may leave from.
        endTransfer();
    }

    void endTransfer()
    {
        // Resets every field but client, which the next write request overwrites.
        transfer_.closeFile();
        transfer_.ownSocket.close();
        transfer_.active = false;
        transfer_.complete = false;
        transfer_.acked = 0;
        transfer_.bytes = 0;
        transfer_.name.clear();
    }

    Options options_;
    int folder_;
    UdpSocket listenSocket_;
    Transfer transfer_;
    // Kept for the whole run rather than per transfer.
    std::set<long> lost_;
    std::set<long> staled_;
};

}  // namespace

int main(int argc, char** argv)
{
    // Options are read before the signal handlers are set, so --help and bad command lines exit
    // directly.
    auto options = parseOptions(argc, argv);
    if (!options)
        return 64;
    // No SA_RESTART, so a signal interrupts poll with EINTR and the loop checks the flag at once.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    int folder = -1;
    // Status 66 when the folder cannot be opened, 77 when it is not the user's own or is writable
    // by all.
    switch (openStoreFolder(options->directory, folder)) {
    case FolderCheck::Missing: return 66;
    case FolderCheck::Unsafe: return 77;
    case FolderCheck::Usable: break;
    }
    // The folder descriptor goes to the agent and stays open until the process exits.
    Agent agent(std::move(*options), folder);
    // Exit 69 when the address cannot be bound, e.g. port 69 without root.
    if (!agent.listen())
        return 69;
    agent.run();
    return 0;
}
