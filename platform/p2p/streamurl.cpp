/*
 * Parses the stream URL into scheme, host, port and an encoded target, resolves a redirect's
 * Location against a parsed URL, and builds the Host header. parse refuses user info, ports that
 * are not numeric or out of range, and hosts with characters other than letters, digits, '-', '.'
 * and '_'; a bracketed IPv6 literal must pass inet_pton. Targets pass through encodeTarget, so a
 * target from either a URL or a Location holds no spaces, control bytes or bytes above 0x7e.
 */
#include "streamurl.h"

#include "relaysupport.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace cvbyte {

namespace {

// Bytes that may not travel raw in a request line are percent-encoded; this also keeps CR and LF
// out of the request.
std::string encodeTarget(const std::string &raw)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        // Space, control bytes, DEL and all bytes above it become %XX with upper-case hex: a space
        // gives %20 and CR gives %0D. '%' passes raw, so escapes already present are kept.
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

StreamUrl::Problem StreamUrl::parse(const std::string &text, StreamUrl &url)
{
    if (text.empty())
        return Problem::Empty;
    // The scheme is whatever precedes the first "://", compared without regard to case.
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        return Problem::Malformed;
    const std::string scheme = lower(text.substr(0, schemeEnd));
    if (scheme == "http")
        url.tls = false;
    else if (scheme == "https")
        url.tls = true;
    else
        return Problem::Unsupported;

    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = text.size();
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return Problem::Malformed;

    std::string portText;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return Problem::Malformed;
        // The host is kept without brackets; hostHeader adds them back.
        url.host = authority.substr(1, close - 1);
        url.hostIsIpv6 = true;
        in6_addr probe;
        if (::inet_pton(AF_INET6, url.host.c_str(), &probe) != 1)
            return Problem::Malformed;
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return Problem::Malformed;
            portText = rest.substr(1);
        }
    } else {
        // Without brackets the first colon starts the port, so an unbracketed IPv6 address fails
        // the host check.
        const size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
        if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), isHostChar))
            return Problem::Malformed;
    }
    // The scheme's default port applies unless one is given; an empty port after a colon keeps the
    // default.
    url.port = url.tls ? 443 : 80;
    if (!portText.empty()) {
        // Five digits at most keep stoi within int before the range check: "65536" is read and
        // then refused.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit))
            return Problem::Malformed;
        url.port = std::stoi(portText);
        if (url.port < 1 || url.port > 65535)
            return Problem::Malformed;
    }

    std::string target = text.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target[0] == '?')
        target.insert(0, "/");
    url.target = encodeTarget(target);
    return Problem::None;
}

bool StreamUrl::resolveLocation(const std::string &location, StreamUrl &next) const
{
    // A Location with "://" anywhere is parsed as absolute; one beginning with "//" takes this
    // URL's scheme.
    if (location.find("://") != std::string::npos)
        return parse(location, next) == Problem::None;
    if (location.rfind("//", 0) == 0)
        return parse((tls ? "https:" : "http:") + location, next) == Problem::None;
    // For the remaining cases only the target changes; scheme, host and port stay.
    next = *this;
    if (!location.empty() && location[0] == '/') {
        next.target = encodeTarget(location);
    } else {
        // A relative location replaces the last segment of this path: from /live/a.m3u8?t=1, the
        // location b.ts gives /live/b.ts.
        const std::string path = target.substr(0, target.find('?'));
        next.target = path.substr(0, path.rfind('/') + 1) + encodeTarget(location);
    }
    // The fragment is cut after encoding; encodeTarget leaves '#' raw, so it is still found here.
    next.target = next.target.substr(0, next.target.find('#'));
    return !next.target.empty();
}

std::string StreamUrl::hostHeader() const
{
    std::string h = hostIsIpv6 ? "[" + host + "]" : host;
    // The port is added only when it differs from the scheme's default: https on 8443 gives
    // host:8443.
    if (port != (tls ? 443 : 80))
        h += ":" + std::to_string(port);
    return h;
}

} // namespace cvbyte
