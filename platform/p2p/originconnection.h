#pragma once

// The connection to a stream's origin (internal to the P2P layer): name lookup, connect, TLS with
// the certificate checked, the request and the answer's header, redirects followed.

#include "instanceio.h"
#include "streamurl.h"

#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace cvbyte {

struct OriginAnswer final
{
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names, first occurrence
    std::string bodyStart;                      // body bytes read together with the header
};

class OriginConnection final
{
public:
    explicit OriginConnection(InstanceIo &io);

    // Opens the URL until a 2xx answer. False when the origin cannot serve it, with failure()
    // saying why, or when the instance was stopped, with failure() empty.
    bool open(StreamUrl url);
    const std::string &failure() const { return m_failure; }
    Connection &connection() { return m_connection; }
    const OriginAnswer &answer() const { return m_answer; }

private:
    bool failed(std::string text);
    bool resolve(const StreamUrl &url, std::vector<sockaddr_storage> &addresses);
    bool connectTo(const StreamUrl &url);
    bool startTls(const StreamUrl &url);
    bool request(const StreamUrl &url);
    bool readAnswer();

    InstanceIo &m_io;
    Connection m_connection;
    OriginAnswer m_answer;
    std::string m_failure;
};

} // namespace cvbyte
