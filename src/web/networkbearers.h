#pragma once

// Qt's network access managers follow the machine's network interfaces through bearer engines,
// loaded once per process when the first manager is made. The generic engine only polls: it wakes
// a thread of its own and the main thread every 10 s for as long as any manager lives, which here
// is the whole session. loadNetworkBearersWithoutPolling loads the engines without it; call it on
// the main thread before any manager exists. Requests still go out as before; only the
// NetworkManager and connman engines, where those daemons run, may report the machine offline.
// QT_EXCLUDE_GENERIC_BEARER, which Qt reads for this, is set only while the engines load, so the
// programs the service starts get the environment it was started with; a value of the user's own
// is left as it is and decides.
void loadNetworkBearersWithoutPolling();
