/*
 * Checks ChunkDecoder on a table of HTTP chunked bodies. Each input is fed whole, one byte at a
 * time, and split in two at every position. Every way of feeding must give the same decoded body,
 * the same final state and the same number of bytes consumed. decode() resumes the decoder in a
 * loop, the way the relay does, and totals what it reports.
 */
#include <chunkdecoder.h>

#include <QtTest>

using cvbyte::ChunkDecoder;

// Lets State serve as a QTest data column and a QFETCH target.
Q_DECLARE_METATYPE(ChunkDecoder::State)

namespace {

struct Outcome
{
    QByteArray body;
    ChunkDecoder::State state = ChunkDecoder::State::Running;
    // Sum of the counts decode() returned; bytes past the point where the state left Running are
    // never offered, so they stay out of it.
    int used = 0;
};

// Feeds the pieces as the relay does: each piece again from where the decoder stopped, until it
// is used up or the body has ended.
Outcome decode(const QList<QByteArray> &pieces)
{
    ChunkDecoder decoder;
    Outcome outcome;
    for (const QByteArray &piece : pieces) {
        const char *data = piece.constData();
        size_t size = size_t(piece.size());
        // Once the state is Done or Broken, the rest of this piece and all later pieces are
        // skipped.
        while (size > 0 && decoder.state() == ChunkDecoder::State::Running) {
            const char *body = nullptr;
            size_t bodySize = 0;
            // Returns how many input bytes it consumed and sets body and bodySize to the data
            // decoded by this call, which may be none.
            const size_t used = decoder.decode(data, size, body, bodySize);
            if (used == 0 || used > size)
                return outcome; // no progress: caught by the comparisons
            outcome.body.append(body, int(bodySize));
            data += used;
            size -= used;
            outcome.used += int(used);
        }
    }
    outcome.state = decoder.state();
    return outcome;
}

} // namespace

class tst_ChunkDecoder : public QObject
{
    Q_OBJECT
private slots:
    void decodesHoweverTheInputIsCut_data();
    void decodesHoweverTheInputIsCut();
};

void tst_ChunkDecoder::decodesHoweverTheInputIsCut_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<ChunkDecoder::State>("state");
    QTest::addColumn<int>("used"); // -1: all of the input

    const auto done = ChunkDecoder::State::Done;
    const auto running = ChunkDecoder::State::Running;
    const auto broken = ChunkDecoder::State::Broken;

    QTest::newRow("one chunk") << QByteArray("5\r\nhello\r\n0\r\n\r\n") << QByteArray("hello") << done << -1;
    QTest::newRow("several chunks")
        << QByteArray("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") << QByteArray("hello world") << done << -1;
    QTest::newRow("hex sizes in either case")
        << QByteArray("A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n")
        << QByteArray("0123456789abcdefghijk") << done << -1;
    // The size 4 makes both CRLFs body bytes rather than line ends.
    QTest::newRow("line ends inside the data")
        << QByteArray("4\r\n\r\n\r\n\r\n0\r\n\r\n") << QByteArray("\r\n\r\n") << done << -1;
    QTest::newRow("extensions and blanks")
        << QByteArray("5 ;name=value\r\nhello\r\n0;last=\"1\"\r\n\r\n") << QByteArray("hello") << done << -1;
    QTest::newRow("long extension")
        << QByteArray("5;" + QByteArray(1000, 'x') + "\r\nhello\r\n0\r\n\r\n") << QByteArray("hello") << done << -1;
    QTest::newRow("trailers")
        << QByteArray("5\r\nhello\r\n0\r\nX-Checksum: abc\r\nX-More: 1\r\n\r\n") << QByteArray("hello") << done << -1;
    QTest::newRow("bare line feeds") << QByteArray("5\nhello\n0\n\n") << QByteArray("hello") << done << -1;
    // Fifteen hex digits are still accepted, unlike the sixteen of a row further down.
    QTest::newRow("15 hex digits")
        << QByteArray("000000000000005\r\nhello\r\n0\r\n\r\n") << QByteArray("hello") << done << -1;
    // "2\r\n" is 3 bytes, "hi\r\n" 4, "0\r\n" 3 and the closing "\r\n" 2: 12, leaving "GET /"
    // unconsumed.
    QTest::newRow("bytes after the end stay unused")
        << QByteArray("2\r\nhi\r\n0\r\n\r\nGET /") << QByteArray("hi") << done << 12;

    QTest::newRow("cut in the data") << QByteArray("5\r\nhel") << QByteArray("hel") << running << -1;
    QTest::newRow("no final chunk") << QByteArray("5\r\nhello\r\n") << QByteArray("hello") << running << -1;
    QTest::newRow("trailer not ended") << QByteArray("0\r\nX: 1\r\n") << QByteArray() << running << -1;

    // A bad size line is consumed through its line feed: "5g\r\n" gives 4, "-5\r\n" 4, sixteen
    // digits plus CRLF 18.
    QTest::newRow("bad hex") << QByteArray("5g\r\nhello\r\n0\r\n\r\n") << QByteArray() << broken << 4;
    QTest::newRow("empty size") << QByteArray("\r\nhello") << QByteArray() << broken << 2;
    QTest::newRow("negative size") << QByteArray("-5\r\nhello") << QByteArray() << broken << 4;
    QTest::newRow("16 hex digits") << QByteArray("1000000000000000\r\n") << QByteArray() << broken << 18;
    // Seventeen digits: a value of 2^64, beyond 64 bits.
    QTest::newRow("size that overflows")
        << QByteArray("10000000000000000\r\nhello") << QByteArray() << broken << 19;
    // 3 size bytes and 5 data bytes, then "X\r\n" where only a line end may follow: 11 consumed,
    // while the 5 bytes already handed out stay in the body.
    QTest::newRow("data longer than its size")
        << QByteArray("5\r\nhelloX\r\n0\r\n\r\n") << QByteArray("hello") << broken << 11;
    // The decoder stops after 1026 bytes of a line with no end, here a size line; the 1004-byte
    // line of the "long extension" row is still accepted.
    QTest::newRow("size line too long")
        << QByteArray("5;" + QByteArray(2000, 'x') + "\r\nhello") << QByteArray() << broken << 1026;
    // The same limit holds for a trailer line: the 3 bytes of "0\r\n" plus 1026.
    QTest::newRow("trailer too long")
        << QByteArray("0\r\nX: " + QByteArray(2000, 'x')) << QByteArray() << broken << 1029;
}

void tst_ChunkDecoder::decodesHoweverTheInputIsCut()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, body);
    QFETCH(ChunkDecoder::State, state);
    QFETCH(int, used);
    if (used < 0)
        used = input.size();

    // An input of n bytes is tried in n + 1 ways: whole, one byte per piece, and cut once at each
    // of the n - 1 inner positions.
    QList<QList<QByteArray>> cuts;
    cuts.append({input});
    QList<QByteArray> bytes;
    for (char c : input)
        bytes.append(QByteArray(1, c));
    cuts.append(bytes);
    for (int at = 1; at < input.size(); ++at)
        cuts.append({input.left(at), input.mid(at)});

    for (const QList<QByteArray> &pieces : cuts) {
        const Outcome outcome = decode(pieces);
        // Names the cut in any failure message: the first piece's size and how many pieces follow
        // it.
        const QByteArray where = "pieces of " + QByteArray::number(pieces.first().size()) + " and "
            + QByteArray::number(pieces.size() - 1) + " more";
        QVERIFY2(outcome.body == body, where.constData());
        QVERIFY2(outcome.state == state, where.constData());
        QVERIFY2(outcome.used == used, where.constData());
    }
}

QTEST_GUILESS_MAIN(tst_ChunkDecoder)
#include "tst_chunkdecoder.moc"
