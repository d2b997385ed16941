#pragma once
// Steering for the fake ICMP echo (fake_echo). Link it with fake_clock: every
// echo request moves the fake clock forward by the time it takes (the round
// trip when answered, the whole wait when the agent stays silent), so a silent
// agent costs no real time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/echo.h"

namespace fakes {

struct EchoRequest {
    std::uint32_t destination = 0;  // network order
    std::vector<std::uint8_t> payload;
    std::chrono::milliseconds timeout{0};
};

// Back to an agent that answers every request at once (round trip 1 ms, TTL 64,
// from the address pinged), with no history and every service closed.
void resetEcho();

// Every request is answered after `roundTrip`, from the address pinged.
void echoAlwaysAnswers(std::chrono::milliseconds roundTrip = std::chrono::milliseconds(1), std::uint8_t ttl = 64);
// No request is answered: each one takes its whole wait.
void echoNeverAnswers();
// The next `requests` requests go unanswered, later ones are answered as by echoAlwaysAnswers.
void echoSilentFor(int requests);
// Full control: the answer to each request, or nothing for silence. Replaces the rules above.
void echoScript(std::function<std::optional<platform::EchoReply>(const EchoRequest&)> script);
// Each request takes this much longer than it otherwise would (a slow or stalled stack).
void echoExtraDelay(std::chrono::milliseconds extra);
// openEchoService fails (true) or works (false).
void echoUnavailable(bool unavailable);
// openEchoService fails as for a user without the right to ping (true).
void echoNotPermitted(bool notPermitted);

const std::vector<EchoRequest>& echoRequests();
int echoServicesOpen();  // services alive now
int echoServicesOpened();  // services made since the reset

}  // namespace fakes
