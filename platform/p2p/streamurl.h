#pragma once

// Stream and redirect URLs as the relay reads them (internal to the P2P layer).

#include <string>

namespace cvbyte {

struct StreamUrl final
{
    enum class Problem { None, Empty, Unsupported, Malformed };

    bool tls = false;
    std::string host; // without brackets
    bool hostIsIpv6 = false;
    int port = 0;
    std::string target; // path and query, encoded

    // Reads an http or https URL; the result is only usable with Problem::None.
    static Problem parse(const std::string &text, StreamUrl &url);
    // A redirect's Location, absolute or relative to this URL.
    bool resolveLocation(const std::string &location, StreamUrl &next) const;
    // The Host header: the port only when it is not the scheme's own.
    std::string hostHeader() const;
};

} // namespace cvbyte
