/*
 * Small helpers for the relay: poll time-outs from deadlines, diagnostic lines on standard error
 * that can be switched off, errno text, and byte classes that test plain ASCII ranges regardless
 * of locale.
 */
#include "relaysupport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cvbyte {

namespace {
// On until setDebugLines turns it off; atomic, so any thread may switch it.
std::atomic<bool> s_debug{true};
}

int pollTimeout(Clock::time_point deadline)
{
    if (deadline == kNoDeadline)
        return -1;
    // Rounded up: 1.2 ms left gives 2, so poll never wakes early. A passed deadline gives 0, a
    // poll that returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

void setDebugLines(bool on)
{
    s_debug = on;
}

void debugLine(const char *format, ...)
{
    if (!s_debug.load())
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    // Lines longer than 511 characters are cut off by vsnprintf.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "CVbyteP2P: %s\n", line);
}

std::string errnoText(int error)
{
    char buf[256];
    // The GNU strerror_r returns the text's pointer, which need not be buf.
    return std::string(strerror_r(error, buf, sizeof buf));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHostChar(char c)
{
    return isAlnum(c) || c == '-' || c == '.' || c == '_';
}

std::string lower(std::string s)
{
    // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t");
    // A string of blanks and tabs only gives an empty string.
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace cvbyte
