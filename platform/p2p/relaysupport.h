#pragma once

// Helpers shared by the parts of the relay (internal to the P2P layer).

#include <chrono>
#include <string>

namespace cvbyte {

using Clock = std::chrono::steady_clock;

// A wait without a deadline.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The poll() time-out until the deadline, in whole milliseconds rounded up so that the wait does
// not end before it; -1 for no deadline.
int pollTimeout(Clock::time_point deadline);

void setDebugLines(bool on);
// A diagnostic line on standard error, unless they are switched off.
void debugLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string errnoText(int error);

bool isDigit(char c);
bool isHexDigit(char c);
bool isAlnum(char c);
bool isHostChar(char c);
std::string lower(std::string s);
// Without leading and trailing blanks and tabs.
std::string trimmed(const std::string &s);

} // namespace cvbyte
