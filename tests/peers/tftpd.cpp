/*
 * Runs TFTP servers as child processes for tests and tears them down with everything they forked.
 * A start spawns the command with stdout and stderr appended to a log file, then polls until the
 * loopback address's port 69 can no longer be bound. A stop freezes the server, kills each live
 * descendant found through /proc parent links, then kills and reaps the server, and waits for the
 * rest to vanish. TftpPeer::startPeer drives this with the command line each subclass gives
 * through commandFor. ScriptedAgent stores its options before startPeer asks for that command, and
 * reads its events back from the same log.
 */
#include "tests/peers/tftpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Passed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace peers {
namespace {

constexpr std::uint16_t kTftpPort = 69;
// Bounds both the wait for a server to listen and the wait in stop for ended processes to
// disappear.
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(10);
const char* const kTftpd = "/usr/sbin/in.tftpd";

// Someone listens at address:69 when that port cannot be bound there. Probing by
// bind sends nothing, so a server's children and logs see no traffic of ours.
bool listensAt(const std::string& address)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kTftpPort);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    // Only EADDRINUSE counts as taken; any other failure, such as EACCES, reports the address
    // free.
    bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return inUse;
}

// pid -> parent pid of every process in /proc.
std::map<pid_t, pid_t> parentsOfAll()
{
    std::map<pid_t, pid_t> parents;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name may hold blanks and brackets: the fields follow its last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        // The state comes first, then the parent: "42 (a) b) S 1 ..." gives state 'S' and parent
        // 1.
        fields >> state >> parent;
        parents[static_cast<pid_t>(std::stol(name))] = parent;
    }
    return parents;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string whyNoPort69()
{
    if (::geteuid() != 0)
        return "needs root: a TFTP server at port 69 (and in.tftpd's chroot) cannot be started without it";
    return {};
}

bool processGone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    // The state letter sits two characters after the last ')', past the blank; for "42 (tftpd) Z
    // 1" it is 'Z', so the process counts as gone.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& outputFile)
{
    // A running previous process is ended first, so pid_ is never overwritten while a child still
    // lives.
    stop();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND keeps the output of every start attempt in one file, which the failure message
    // quotes.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // Runs after the open, so stderr shares the log descriptor.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path.
    int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    // pid_ changes only on success; on failure it stays -1 from the stop above.
    pid_ = child;
    return true;
}

bool PeerProcess::running(int* exitStatus)
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (rc == 0)
        return true;
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child is reaped here, so a later stop does nothing.
    pid_ = -1;
    return false;
}

std::vector<pid_t> PeerProcess::descendants() const
{
    return pid_ > 0 ? descendantsOf(pid_) : std::vector<pid_t>{};
}

std::vector<pid_t> descendantsOf(pid_t root)
{
    std::vector<pid_t> found;
    auto parents = parentsOfAll();
    // Depth-first walk over one /proc snapshot; a zombie is neither listed nor searched for
    // children.
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, ppid] : parents) {
            if (ppid == parent && !processGone(pid)) {
                found.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return found;
}

std::vector<pid_t> PeerProcess::stop()
{
    if (pid_ <= 0)
        return {};
    // Stopped first, so it can fork no new transfer child while its children are collected.
    ::kill(pid_, SIGSTOP);
    std::vector<pid_t> ended = descendants();
    for (pid_t child : ended)
        ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    // The server is this process's child, so it is reaped here rather than by init; retried when a
    // signal interrupts the wait.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ended.push_back(pid_);
    pid_ = -1;
    // The orphans are reaped by init; wait until they are, so a test ends with none left.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (pid_t pid : ended) {
        // Ends per PID once it is absent or a zombie, or when the deadline passes.
        while (!processGone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPoll);
    }
    return ended;
}

std::string freeLoopbackAddress(int net, int first)
{
    for (int host = first; host < 255; ++host) {
        std::string address = "127.0." + std::to_string(net) + "." + std::to_string(host);
        if (!listensAt(address))
            return address;
    }
    // Empty when every host in the range is taken.
    return {};
}

TftpPeer::TftpPeer() = default;

std::string TftpPeer::directory() const { return dir_.path().toStdString(); }

std::string TftpPeer::pathOf(const std::string& name) const { return directory() + "/" + name; }

std::optional<std::string> TftpPeer::stored(const std::string& name) const
{
    // False for a missing name and for a directory, so both give nothing.
    if (!std::filesystem::is_regular_file(pathOf(name)))
        return std::nullopt;
    return readAll(pathOf(name));
}

std::string TftpPeer::output() const { return readAll(logDir_.filePath("output.log").toStdString()); }

bool TftpPeer::startPeer(const std::string& address, int net)
{
    error_.clear();
    if (!dir_.isValid() || !logDir_.isValid()) {
        error_ = "no temporary folder";
        return false;
    }
    // Another test may take a free address between the probe and the start: then
    // the server cannot bind, ends at once, and the next address is tried.
    int firstHost = 10;
    // With an empty address, up to 20 addresses are tried before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string candidate = address.empty() ? freeLoopbackAddress(net, firstHost) : address;
        if (candidate.empty()) {
            error_ = "no free loopback address in 127.0." + std::to_string(net) + ".x";
            return false;
        }
        if (!process_.start(commandFor(candidate), logDir_.filePath("output.log").toStdString())) {
            error_ = "cannot start " + commandFor(candidate).front();
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        int exitStatus = 0;
        // Stops at the first of: the process exits, the port is taken, or kStartTimeout passes.
        while (process_.running(&exitStatus) && !listensAt(candidate) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPoll);
        // A server that lost the race for the address ends at once; give it the moment it needs.
        std::this_thread::sleep_for(5 * kPoll);
        // Both must hold: a taken port alone may belong to another server while ours has ended.
        if (process_.running(&exitStatus) && listensAt(candidate)) {
            address_ = candidate;
            return true;
        }
        process_.stop();
        error_ = "server at " + candidate + ":69 did not start (exit status " + std::to_string(exitStatus) +
                 "): " + output();
        // A fixed address gets only one attempt.
        if (!address.empty())
            return false;
        firstHost = std::stoi(candidate.substr(candidate.rfind('.') + 1)) + 1;
    }
    return false;
}

bool Tftpd::start(const std::string& address, int net)
{
    // Checked first, so a missing server gives a readable error rather than a spawn failure.
    if (::access(kTftpd, X_OK) != 0) {
        error_ = std::string(kTftpd) + " is missing: install the Debian package tftpd-hpa";
        return false;
    }
    return startPeer(address, net);
}

std::vector<std::string> Tftpd::commandFor(const std::string& address) const
{
    // -L foreground, -c lets a write request create the file, -s chroots into the folder.
    return {kTftpd, "-L", "-c", "-s", "-u", "root", "-a", address + ":69", directory()};
}

std::string ScriptedAgent::program()
{
    // An unset variable yields an empty string, so the path becomes "/tftp-agent".
    return qEnvironmentVariable("CORVANE_BUILD_DIR").toStdString() + "/tftp-agent";
}

bool ScriptedAgent::start(const std::vector<std::string>& options, const std::string& address, int net)
{
    options_ = options;
    if (::access(program().c_str(), X_OK) != 0) {
        error_ = program() + " is missing: build the target tftp-agent";
        return false;
    }
    return startPeer(address, net);
}

std::vector<std::string> ScriptedAgent::commandFor(const std::string& address) const
{
    // The fixed arguments come first; the misbehaviour options follow them.
    std::vector<std::string> argv{program(), "--address", address, "--dir", directory(), "--max-seconds", "120"};
    argv.insert(argv.end(), options_.begin(), options_.end());
    return argv;
}

std::vector<std::string> ScriptedAgent::events() const
{
    std::vector<std::string> lines;
    std::istringstream in(output());
    // Every line of the log counts, stderr text included.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int ScriptedAgent::countEvents(const std::string& prefix) const
{
    int count = 0;
    for (const auto& line : events())
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

}  // namespace peers
