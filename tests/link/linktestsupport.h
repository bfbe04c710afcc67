#pragma once

#include "httptestserver.h"

#include <QString>

// Waits for the service: generous, since the link tests share the machine.
constexpr int kTimeout = 20000;

// A stream origin that reads the request and never answers, so a playback stays pending until it
// is stopped.
inline bool startHangingOrigin(HttpTestServer &origin)
{
    origin.setDeferResponses(true);
    return origin.start();
}

inline QString streamUrl(const HttpTestServer &origin)
{
    return origin.url(QStringLiteral("/live/stream.flv")).toString();
}
