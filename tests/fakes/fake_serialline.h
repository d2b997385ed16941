#pragma once
// A scripted serial line: the test plays the card. It queues what the card
// says, one burst at a time, and reacts to what the program writes. A read
// that finds the line quiet moves the fake clock on by the read's time-out
// (count + 100 ms), as a silent line would, so waits of minutes take
// microseconds. Link together with fake_clock.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/serialline.h"

namespace fakes {

void resetLine();

// The next opens fail as for an absent device, or the settings are refused.
void lineRefusesOpen(bool refuse);
void lineRefusesSettings(bool refuse);
// The next opens fail with this error.
void lineRefusesOpenWith(const platform::LineError& error);
// The card goes away once it has heard `bytes` more bytes: the write that
// crosses the mark is cut short there, later writes fail, reads find the line hung up.
void cardVanishesAfter(size_t bytes);

// The card says `bytes`, then falls quiet for one read.
void cardSays(const std::string& bytes);
// The card chatters without end: once the queue is empty, every read gets this
// byte, and the fake clock moves on by the bytes' time on the line at 38400 baud.
void cardChattersForever(char byte);
// Runs at every write, with the bytes written.
void onCardHears(std::function<void(const std::string&)> hook);

std::string heardByCard();       // everything written since resetLine
std::string lastOpenedDevice();  // the path of the last open, whether it worked or not
bool lineIsOpen();
unsigned lineBaud();             // the rate of the last configure

}  // namespace fakes
