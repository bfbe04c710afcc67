#pragma once

// Decodes a chunked HTTP body as it arrives, cut anywhere (internal to the P2P layer). It copies
// no body bytes: it points at them in the input.

#include <cstddef>
#include <string>

namespace cvbyte {

class ChunkDecoder final
{
public:
    enum class State { Running, Done, Broken };

    // Reads data[0..size) up to the end of the next run of body bytes and returns how many bytes
    // it used; the run is body[0..bodySize), bodySize 0 when the input held none. The caller
    // passes the rest again while the state is Running. Bytes after the end of the body are
    // left unused.
    size_t decode(const char *data, size_t size, const char *&body, size_t &bodySize);
    State state() const { return m_state; }

private:
    enum class Step { Size, Data, DataEnd, Trailer };
    void endLine();

    Step m_step = Step::Size;
    State m_state = State::Running;
    std::string m_line;
    unsigned long long m_left = 0; // of the current chunk's data
};

} // namespace cvbyte
