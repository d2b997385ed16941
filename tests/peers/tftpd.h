#pragma once
// TFTP peers for tests: Debian's in.tftpd, or the scripted agent, listening on
// a loopback address at port 69 and storing files in a temporary folder. Each
// peer is a process the fixture started itself; it ends, with every process it
// forked, by PID and SIGKILL (tftpd's transfer children ignore SIGTERM).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

namespace peers {

// Empty when this process may start a server on port 69 (root), else why not:
// the text a test gives to QSKIP.
std::string whyNoPort69();

// A process started for one test, stopped with everything it forked.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    // Starts argv[0] (a path) with its arguments; stdout and stderr go to outputFile.
    bool start(const std::vector<std::string>& argv, const std::string& outputFile);
    // Stops the process and its descendants with SIGKILL; returns the PIDs it ended.
    std::vector<pid_t> stop();
    pid_t pid() const { return pid_; }
    // Still running (not exited). Fills exitStatus when it has ended by itself.
    bool running(int* exitStatus = nullptr);
    // The PIDs of every process this one forked, directly or not.
    std::vector<pid_t> descendants() const;

private:
    pid_t pid_ = -1;
};

// True when no process with this PID is alive any more (gone, or only a zombie).
bool processGone(pid_t pid);

// Every live process that pid forked, directly or not.
std::vector<pid_t> descendantsOf(pid_t pid);

// A TFTP server at <address>:69 that stores files in its own temporary folder.
class TftpPeer {
public:
    TftpPeer();
    virtual ~TftpPeer() = default;

    const std::string& address() const { return address_; }
    std::string directory() const;
    std::string pathOf(const std::string& name) const;
    // The bytes of a stored file, or nothing when it is not there.
    std::optional<std::string> stored(const std::string& name) const;
    // Why the last start failed.
    const std::string& error() const { return error_; }
    // What the process wrote to stdout and stderr.
    std::string output() const;
    std::vector<pid_t> stop() { return process_.stop(); }
    PeerProcess& process() { return process_; }

protected:
    // The command line that makes the server listen at address:69.
    virtual std::vector<std::string> commandFor(const std::string& address) const = 0;
    // Starts the server at address, or when it is empty at the first free address
    // of 127.0.<net>.x, and waits until it listens.
    bool startPeer(const std::string& address, int net);

    QTemporaryDir dir_;     // what the server stores
    QTemporaryDir logDir_;  // what the process writes to stdout and stderr
    PeerProcess process_;
    std::string address_;
    std::string error_;
};

// Debian's tftpd-hpa: in.tftpd -L -c -s -u root -a <address>:69 <dir>.
class Tftpd : public TftpPeer {
public:
    // address: a loopback address, or empty to take the first free one of 127.0.<net>.x.
    bool start(const std::string& address = {}, int net = 61);

protected:
    std::vector<std::string> commandFor(const std::string& address) const override;
};

// tools/tftp-agent, built beside the tests, with the given misbehaviour options.
class ScriptedAgent : public TftpPeer {
public:
    bool start(const std::vector<std::string>& options, const std::string& address = {}, int net = 62);
    // What the agent has logged so far, one event per line.
    std::vector<std::string> events() const;
    // How many logged events begin with the given text.
    int countEvents(const std::string& prefix) const;
    // Where the agent program is: beside the tests in the build folder.
    static std::string program();

protected:
    std::vector<std::string> commandFor(const std::string& address) const override;

private:
    std::vector<std::string> options_;
};

// A loopback address of 127.0.<net>.x on which nobody listens at UDP port 69, from x = first on.
std::string freeLoopbackAddress(int net, int first = 10);

}  // namespace peers
