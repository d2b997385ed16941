#pragma once
// What the simulated card says on the line. The card sends these texts and the
// tests that start it expect them, so both take them from here.
#include <array>

namespace card_texts {

// The menu, the last of the start-up texts: the program answers it with "1"
// and a carriage return once it has recognised a card.
inline constexpr const char* kMenu = "\r\n  1  Download a firmware image\r\n  2  Leave\r\nChoice: ";
// Sent one by one, each followed by a silence.
inline constexpr std::array<const char*, 3> kStartupTexts = {
    "\r\nPower card monitor 4.2\r\n",
    "Self test passed\r\nService upgrade mode\r\n",
    kMenu,
};
inline constexpr const char* kMenuAnswer = "1\r\nSend the image now\r\n";
// The final text after an intact image; it asks for a reboot.
inline constexpr const char* kImageStored = "\r\nImage stored in flash. Set the switches and reboot the card.\r\n";
inline constexpr const char* kImageRejected = "\r\nImage rejected: checksum error\r\n";

}  // namespace card_texts
