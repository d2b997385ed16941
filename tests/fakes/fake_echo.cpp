/*
 * Stands in for the platform's echo (ping) service, with every behaviour held in one static State
 * that every FakeEchoService and the fakes:: controls share. openEchoService fails as the
 * notPermitted and unavailable flags say; otherwise it counts the opening and returns a service.
 * Each sendEcho records its request, asks answerTo for a reply and moves the fake clock on by the
 * round trip or by the whole timeout. Tests call resetEcho and then choose a mode.
 */
#include "fake_echo.h"

#include "fakes.h"

namespace {

// open counts services alive now; opened counts every service ever handed out.
struct State {
    std::function<std::optional<platform::EchoReply>(const fakes::EchoRequest&)> script;
    std::chrono::milliseconds roundTrip{1};
    std::uint8_t ttl = 64;
    int silentRequests = 0;
    bool neverAnswers = false;
    std::chrono::milliseconds extraDelay{0};
    bool unavailable = false;
    bool notPermitted = false;
    std::vector<fakes::EchoRequest> requests;
    int open = 0;
    int opened = 0;
};

State& state()
{
    // Function-local, so it is built on first use, whatever order static objects are initialized
    // in.
    static State s;
    return s;
}

std::optional<platform::EchoReply> answerTo(const fakes::EchoRequest& request)
{
    auto& s = state();
    // A script wins over every other mode while it is set.
    if (s.script)
        return s.script(request);
    if (s.neverAnswers)
        return std::nullopt;
    // echoSilentFor(2): the first two requests get no reply, and the third is answered.
    if (s.silentRequests > 0) {
        --s.silentRequests;
        return std::nullopt;
    }
    // The reply names the destination, so it appears to come from the address that was pinged.
    return platform::EchoReply{request.destination, static_cast<std::uint32_t>(s.roundTrip.count()), s.ttl};
}

class FakeEchoService : public platform::EchoService {
public:
    FakeEchoService() { ++state().open; }
    ~FakeEchoService() override { --state().open; }

    int sendEcho(std::uint32_t destination, const void* payload, int size, std::chrono::milliseconds timeout,
                 platform::EchoReply& reply) override
    {
        const auto* bytes = static_cast<const std::uint8_t*>(payload);
        fakes::EchoRequest request{destination, std::vector<std::uint8_t>(bytes, bytes + size), timeout};
        state().requests.push_back(request);
        const auto answer = answerTo(request);
        // A reply slower than the timeout counts as lost: with a 300 ms round trip and a 200 ms
        // timeout, this returns 0 and the clock moves 200 ms plus extraDelay.
        const bool inTime = answer && std::chrono::milliseconds(answer->roundTripMs) <= timeout;
        fakes::advanceClock((inTime ? std::chrono::milliseconds(answer->roundTripMs) : timeout) + state().extraDelay);
        if (!inTime)
            return 0;
        reply = *answer;
        return 1;
    }
};

}  // namespace

namespace fakes {

void resetEcho()
{
    const int open = state().open;
    state() = State{};
    state().open = open;  // services still alive keep counting themselves down
}

void echoAlwaysAnswers(std::chrono::milliseconds roundTrip, std::uint8_t ttl)
{
    auto& s = state();
    // Clearing the script is needed here, since answerTo would otherwise keep using it.
    s.script = nullptr;
    s.neverAnswers = false;
    s.silentRequests = 0;
    s.roundTrip = roundTrip;
    s.ttl = ttl;
}

void echoNeverAnswers()
{
    state().script = nullptr;
    state().neverAnswers = true;
}

void echoSilentFor(int requests)
{
    state().script = nullptr;
    state().neverAnswers = false;
    state().silentRequests = requests;
}

void echoScript(std::function<std::optional<platform::EchoReply>(const EchoRequest&)> script)
{
    state().script = std::move(script);
}

void echoExtraDelay(std::chrono::milliseconds extra) { state().extraDelay = extra; }
void echoUnavailable(bool unavailable) { state().unavailable = unavailable; }
void echoNotPermitted(bool notPermitted) { state().notPermitted = notPermitted; }
const std::vector<EchoRequest>& echoRequests() { return state().requests; }
int echoServicesOpen() { return state().open; }
int echoServicesOpened() { return state().opened; }

}  // namespace fakes

namespace platform {

std::unique_ptr<EchoService> openEchoService(EchoOpenError& why)
{
    // notPermitted is tested first, so with both flags set the error is NotPermitted.
    why = state().notPermitted ? EchoOpenError::NotPermitted
          : state().unavailable ? EchoOpenError::Other
                                : EchoOpenError::None;
    if (why != EchoOpenError::None)
        return nullptr;
    ++state().opened;
    return std::make_unique<FakeEchoService>();
}

}  // namespace platform
