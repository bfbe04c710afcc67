#pragma once

// One instance's playback (internal to the P2P layer): opens the origin, offers a local URL, takes
// the first player that asks for it and moves the body from the origin to that player.

#include "chunkdecoder.h"
#include "cvbytep2p.h"
#include "instanceio.h"

#include <memory>
#include <string>

namespace cvbyte {

struct OriginAnswer;
struct RelayInstance;

class Relay final
{
public:
    explicit Relay(RelayInstance &instance);

    // Runs the whole playback; every outcome reaches the instance's callbacks, an end without a
    // failure as EventRelayEnded.
    void run();

private:
    enum class Framing { Chunked, Length, Close };
    enum class Spliced { Done, Ended, Unavailable };

    void play();
    void event(int code, const std::string &text);
    void error(int code, const std::string &text);
    void report(CVbyteP2P::Callback callback, int code, const std::string &text);
    // Reports a stream that broke off after the local URL was given, with the text its code has.
    void streamBroke(int code, const Connection &origin);

    bool listenLocal(Connection &listener, int &port);
    bool acceptPlayer(Connection &listener, const std::string &path, Connection &player);
    void pump(Connection &origin, const OriginAnswer &answer, Connection &player);
    bool forward(Connection &origin, Connection &player, const char *data, size_t size, bool &done);
    Spliced splice(Connection &origin, Connection &player);
    void closePlayer(Connection &player);

    RelayInstance &m_instance;
    InstanceIo m_io;
    Framing m_framing = Framing::Close;
    unsigned long long m_remaining = 0; // of an announced length
    ChunkDecoder m_chunks;
    std::unique_ptr<char[]> m_block; // only when the body passes through user memory
    bool m_failed = false;           // a failure has been reported
};

} // namespace cvbyte
