/*
 * Decodes the chunked transfer coding as input arrives: decode gathers size, data-end and trailer
 * lines byte by byte into m_line and hands each finished line to endLine, which moves m_step on.
 * In the data step it returns a pointer into the caller's input instead of copying. A malformed or
 * overlong line leaves the state Broken for good. The first empty trailer line makes the state
 * Done, and decode then stops consuming.
 */
#include "chunkdecoder.h"

#include "relaysupport.h"

#include <algorithm>

namespace cvbyte {

namespace {
// A size line, extension included, or a trailer line.
constexpr size_t kMaxLine = 1024;
// 15 hex digits stay far below the largest length we can count.
constexpr size_t kMaxSizeDigits = 15;
} // namespace

size_t ChunkDecoder::decode(const char *data, size_t size, const char *&body, size_t &bodySize)
{
    bodySize = 0;
    size_t i = 0;
    while (i < size && m_state == State::Running) {
        if (m_step == Step::Data) {
            // Takes no more than the chunk still owes. For example, with 10 input bytes left and 4
            // owed, n is 4 and the next call resumes at the chunk's closing CRLF.
            const size_t n = static_cast<size_t>(std::min<unsigned long long>(size - i, m_left));
            body = data + i;
            bodySize = n;
            m_left -= n;
            if (m_left == 0)
                m_step = Step::DataEnd;
            // Returns at once, so each call yields at most one run of body bytes.
            return i + n;
        }
        const char c = data[i++];
        if (c == '\n') {
            endLine();
        } else if (m_line.size() > kMaxLine) {
            m_state = State::Broken;
        } else {
            m_line += c;
        }
    }
    return i;
}

void ChunkDecoder::endLine()
{
    if (!m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    switch (m_step) {
    case Step::Size: {
        // A chunk extension after ';' is dropped before the hex check, so "1a;x=y" gives 26.
        const std::string sizeText = trimmed(m_line.substr(0, m_line.find(';')));
        if (sizeText.empty() || sizeText.size() > kMaxSizeDigits
            || !std::all_of(sizeText.begin(), sizeText.end(), isHexDigit)) {
            m_state = State::Broken;
            return;
        }
        m_left = std::stoull(sizeText, nullptr, 16);
        // A zero size is the last chunk; only trailer lines follow it.
        m_step = m_left == 0 ? Step::Trailer : Step::Data;
        break;
    }
    case Step::DataEnd:
        if (!m_line.empty()) {
            m_state = State::Broken;
            return;
        }
        m_step = Step::Size;
        break;
    case Step::Trailer:
        // Trailer fields are read and ignored until the empty line that ends the body.
        if (m_line.empty())
            m_state = State::Done;
        break;
    case Step::Data:
        break;
    }
    m_line.clear();
}

} // namespace cvbyte
