/*
 * Tests ZvServerChannel over a real QLocalServer connection. Frames from buildFrame are checked
 * byte for byte and sent to a client, and byte streams a client writes in pieces are checked
 * against ReaderModel, a plain length-prefixed reader. Link ties the two sides together: deliver()
 * writes a piece and feeds the same bytes to the model, and delivered() reports when the service
 * side has caught up with it. RecordingChannel records each payload it is given, so tests compare
 * both the raw bytes and the decoded fields. The fuzz test sends random and mutated streams down
 * the same path, with a seed that can be fixed from the environment.
 */
#include "linktestsupport.h"
#include "logcapture.h"
#include "zvserverchannel.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

namespace {

// One dispatched message: the type read first, the string fields decoded for the types the switch
// knows, and the whole payload as it arrived.
struct Received
{
    quint32 type = 0;
    QStringList fields;
    QByteArray payload;

    // Joins the type and the fields with '|'. Type 102 with field "r1" gives "102|r1", and a type
    // with no fields gives just its number, such as "104".
    QString text() const { return (QStringList{QString::number(type)} + fields).join(QLatin1Char('|')); }
};

// Decodes the client's messages the way the service's proxy does, so that short and garbled
// payloads are read past their end.
class RecordingChannel final : public ZvServerChannel
{
public:
    RecordingChannel(QVector<Received> *out, QObject *parent)
        : ZvServerChannel(parent)
        , m_out(out)
    {
    }

protected:
    // A QDataStream that reads past the end yields empty values instead of failing, so a short
    // frame gives empty fields. The "short 103" row expects "103|r3||".
    void onMessageReceived(QDataStream &stream) override
    {
        Received r;
        // Peeked before any read, so the payload is recorded whole whatever the reads below
        // consume.
        r.payload = stream.device()->peek(stream.device()->bytesAvailable());
        stream >> r.type;
        const auto readStrings = [&](int count) {
            for (int i = 0; i < count; ++i) {
                QString s;
                stream >> s;
                r.fields << s;
            }
        };
        // Types not listed record only their number. Bytes left after the expected fields are not
        // read, which the "trailing field" row relies on.
        switch (r.type) {
        case MsgOpenP2pStream:
            readStrings(2);
            break;
        case MsgCloseP2pStream:
        case MsgUpdateUserToken:
            readStrings(1);
            break;
        case MsgClientStatus:
            readStrings(3);
            break;
        case MsgBroadcastAttention: {
            bool on = false;
            // A bool is one byte and any nonzero value reads as true, so the 01 byte of the
            // hand-written 107 frame gives "107|true".
            stream >> on;
            r.fields << QString::fromLatin1(on ? "true" : "false");
            break;
        }
        default:
            break;
        }
        m_out->append(r);
    }

private:
    // Points into the Link's received list and is not owned by the channel.
    QVector<Received> *m_out;
};

// What the reader has to make of a byte stream: the payloads it dispatches, the bytes of an
// incomplete frame it holds, and whether it drops the connection.
struct ReaderModel
{
    // Bytes received that are not yet part of a dispatched payload, including a length prefix with
    // fewer than four bytes so far.
    QByteArray buffer;
    // Length of the frame being collected; 0 means the next four bytes are a length.
    quint32 blockSize = 0;
    // Set once a length above MaxFrameLength is seen. The model then ignores everything after it,
    // because the connection is expected to be dropped.
    bool closed = false;
    QVector<QByteArray> payloads;

    // Takes as many whole frames as the buffer holds. For f102 cut into 2 bytes, 3 bytes and the
    // rest: the first call returns for lack of four bytes, the second reads the length and waits
    // for the payload, and the third completes the payload and dispatches it.
    void feed(const QByteArray &bytes)
    {
        if (closed)
            return;
        buffer += bytes;
        for (;;) {
            if (blockSize == 0) {
                if (buffer.size() < 4)
                    return;
                blockSize = qFromBigEndian<quint32>(buffer.constData());
                buffer.remove(0, 4);
                // A zero length is an empty frame: it is skipped with no payload, as the "length 0
                // then 102" row checks.
                if (blockSize == 0)
                    continue;
                // A length of exactly MaxFrameLength is still accepted; one more closes the
                // connection. The buffered bytes are dropped because nothing after this point is
                // read.
                if (blockSize > ZvServerChannel::MaxFrameLength) {
                    closed = true;
                    buffer.clear();
                    return;
                }
            }
            // Compared as unsigned so that large lengths are not turned negative.
            if (quint32(buffer.size()) < blockSize)
                return;
            payloads << buffer.left(int(blockSize));
            buffer.remove(0, int(blockSize));
            blockSize = 0;
        }
    }
};

// A real client connection with a recording channel on the service side.
struct Link
{
    QLocalSocket client;
    // Guarded pointers turn null when the service side deletes the socket or the channel, and that
    // is how the tests see a connection end.
    QPointer<QLocalSocket> serverSocket;
    QPointer<ZvServerChannel> channel;
    QVector<Received> received;
    ReaderModel model;

    // The channel is parented to the server, not to the Link, so destroying the Link does not
    // delete it; tests watch `channel` turn null instead. Only one client may be connecting at a
    // time, so that nextPendingConnection() returns this client's socket.
    bool open(QLocalServer &server)
    {
        client.connectToServer(server.fullServerName());
        if (!client.waitForConnected(10000) || !server.waitForNewConnection(10000))
            return false;
        serverSocket = server.nextPendingConnection();
        auto *recording = new RecordingChannel(&received, &server);
        recording->setSocket(serverSocket);
        channel = recording;
        return true;
    }

    // Writes one piece; the test then waits until delivered().
    void deliver(const QByteArray &piece)
    {
        client.write(piece);
        client.flush();
        // The model gets exactly the bytes written, in the same order, so its payloads are what
        // the service must dispatch.
        model.feed(piece);
    }

    // Whether the service side has done with what was written what the model says.
    bool delivered() const
    {
        // While the service has dispatched fewer payloads than the model, it is still working.
        if (received.size() != model.payloads.size())
            return false;
        // After an oversized length, being done means the channel has been destroyed.
        if (model.closed)
            return channel.isNull();
        // The start of a frame still incomplete is taken off the socket too: the reader keeps it,
        // so that the socket's bounded buffer never fills with it.
        return serverSocket && serverSocket->bytesAvailable() == 0;
    }

    QStringList texts() const
    {
        QStringList list;
        for (const Received &r : received)
            list << r.text();
        return list;
    }
};

QByteArray hex(const char *text)
{
    // The spaces only make the hex readable and are removed before decoding, so "0000000C
    // 0000006A" gives eight bytes.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray rawLength(quint32 length)
{
    // A four-byte big-endian length like the reader's prefix. It lets tests write lengths that
    // buildFrame never produces, such as 0 or oversized ones.
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes;
}

QString randomText(QRandomGenerator &rng)
{
    QString s;
    // Between 0 and 11 characters. About half are printable ASCII; the rest are any 16-bit unit,
    // including surrogate halves.
    const int n = rng.bounded(12);
    for (int i = 0; i < n; ++i)
        s += QChar(ushort(rng.bounded(2) ? rng.bounded(0x20, 0x7f) : rng.bounded(0x10000)));
    return s;
}

QByteArray randomFrames(QRandomGenerator &rng)
{
    // 999 is a type the channel does not decode.
    static const quint32 types[] = {100, 101, 102, 103, 104, 105, 106, 107, 999};
    QByteArray bytes;
    // Builds 1 to 8 frames. About one type in ten is a random 32-bit value; the rest come from the
    // list. The field shapes range from none to three strings, or a bool and an int, so types
    // often carry fields they do not expect.
    const int frames = rng.bounded(1, 9);
    for (int f = 0; f < frames; ++f) {
        const auto type = LinkMessageType(rng.bounded(10) == 0 ? rng.generate() : types[rng.bounded(9)]);
        switch (rng.bounded(5)) {
        case 0:
            bytes += ZvServerChannel::buildFrame(type);
            break;
        case 1:
            bytes += ZvServerChannel::buildFrame(type, randomText(rng));
            break;
        case 2:
            bytes += ZvServerChannel::buildFrame(type, randomText(rng), randomText(rng));
            break;
        case 3:
            bytes += ZvServerChannel::buildFrame(type, randomText(rng), randomText(rng), randomText(rng));
            break;
        default:
            bytes += ZvServerChannel::buildFrame(type, bool(rng.bounded(2)), qint32(rng.generate()));
            break;
        }
    }
    return bytes;
}

QByteArray mutate(QByteArray bytes, QRandomGenerator &rng)
{
    // Lengths at and around zero, the reader's limit and the 32-bit range, written over existing
    // bytes by the last kind of edit.
    static const quint32 lengths[] = {0, 1, 2, 3, 4, 5, 0xFFFFFFFF, 0x7FFFFFFF, 0x10000,
                                      ZvServerChannel::MaxFrameLength, ZvServerChannel::MaxFrameLength + 1};
    const int mutations = rng.bounded(1, 5);
    // Applies 1 to 4 edits and stops early if a deletion or truncation has emptied the array.
    for (int m = 0; m < mutations && !bytes.isEmpty(); ++m) {
        const int pos = rng.bounded(bytes.size());
        // Clamped so that a span never runs past the end; a pos two bytes before the end gives a
        // span of at most 2.
        const int span = qMin(rng.bounded(1, 9), bytes.size() - pos);
        switch (rng.bounded(7)) {
        case 0:
            bytes[pos] = char(bytes.at(pos) ^ (1 << rng.bounded(8)));
            break;
        case 1:
            bytes[pos] = char(rng.bounded(256));
            break;
        case 2: {
            QByteArray extra(rng.bounded(1, 9), '\0');
            for (char &c : extra)
                c = char(rng.bounded(256));
            bytes.insert(pos, extra);
            break;
        }
        case 3:
            bytes.remove(pos, span);
            break;
        case 4:
            bytes.insert(pos, bytes.mid(pos, span));
            break;
        case 5:
            bytes.truncate(pos);
            break;
        default:
            // Done only where four bytes fit, so this edit never changes the array's size.
            if (bytes.size() - pos >= 4)
                bytes.replace(pos, 4, rawLength(lengths[rng.bounded(int(std::size(lengths)))]));
            break;
        }
    }
    return bytes;
}

} // namespace

// Each test opens its own Links on the one shared server, and LogCapture collects the log lines
// that frameLengthLimit checks.
class tst_ZvServerChannel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void writesFrames_data();
    void writesFrames();
    void readsFrames_data();
    void readsFrames();
    void frameLengthLimit_data();
    void frameLengthLimit();
    void framesSentBeforeLeavingAreHandled();
    void disconnectDestroysChannel();
    void randomStreams();

private:
    // Listens for the whole run; every Link connects here, and the channels made by Link::open are
    // its children.
    QLocalServer m_server;
    QScopedPointer<LogCapture> m_log;
};

void tst_ZvServerChannel::initTestCase()
{
    m_log.reset(new LogCapture);
    QVERIFY2(m_server.listen(QStringLiteral("tst_zvserverchannel")), qPrintable(m_server.errorString()));
}

void tst_ZvServerChannel::writesFrames_data()
{
    // The length prefix counts the bytes after it. For the first row that is the type (4) + the
    // string's byte count (4) + two UTF-16 units (4) = 12. QDataStream writes a null QString with
    // byte count 0xFFFFFFFF and an empty one with 0, as the other rows show.
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("106 room 12") << ZvServerChannel::buildFrame(MsgOpenClientRoom, QStringLiteral("12"))
                                 << hex("0000000C 0000006A 00000004 00310032");
    QTest::newRow("101 -100 room 12 empty stream")
        << ZvServerChannel::buildFrame(MsgP2pStreamResult, qint32(-100), QStringLiteral("12"), QStringLiteral(""))
        << hex("00000014 00000065 FFFFFF9C 00000004 00310032 00000000");
    QTest::newRow("104 three strings")
        << ZvServerChannel::buildFrame(MsgOnlineTipsInfo, QStringLiteral("7"), QString(), QStringLiteral("\u5f20"))
        << hex("00000014 00000068 00000002 0037 FFFFFFFF 00000002 5F20");
}

void tst_ZvServerChannel::writesFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);

    // Hex text is compared so that a mismatch reads clearly in the failure output.
    QCOMPARE(frame.toHex(' '), expected.toHex(' '));

    Link link;
    QVERIFY(link.open(m_server));
    // The same bytes must then arrive unchanged at the client through send().
    link.channel->send(frame);
    QTRY_VERIFY_WITH_TIMEOUT(link.client.bytesAvailable() >= expected.size(), kTimeout);
    QCOMPARE(link.client.readAll().toHex(' '), expected.toHex(' '));
}

void tst_ZvServerChannel::readsFrames_data()
{
    // Each row lists pieces written one at a time, and the texts expected in order of dispatch.
    QTest::addColumn<QVector<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("expected");

    const QByteArray f100 = ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("room"), QStringLiteral("url"));
    const QByteArray f102 = ZvServerChannel::buildFrame(MsgCloseP2pStream, QStringLiteral("r1"));
    const QByteArray f107 = ZvServerChannel::buildFrame(MsgBroadcastAttention, false);

    // Written by hand, so the reader is checked against bytes that buildFrame did not produce.
    QTest::newRow("worked example 107") << QVector<QByteArray>{hex("00000005 0000006B 01")}
                                        << QStringList{"107|true"};
    QTest::newRow("length bytes split") << QVector<QByteArray>{f102.left(2), f102.mid(2, 3), f102.mid(5)}
                                        << QStringList{"102|r1"};
    QTest::newRow("byte by byte") << [&] {
        QVector<QByteArray> bytes;
        for (char c : f100)
            bytes << QByteArray(1, c);
        return bytes;
    }() << QStringList{"100|room|url"};
    QTest::newRow("three frames in one delivery") << QVector<QByteArray>{f100 + f102 + f107}
                                                  << QStringList{"100|room|url", "102|r1", "107|false"};
    QTest::newRow("frame completed with the next one") << QVector<QByteArray>{f100.left(7), f100.mid(7) + f102}
                                                       << QStringList{"100|room|url", "102|r1"};
    QTest::newRow("104 and 999 passed over")
        << QVector<QByteArray>{ZvServerChannel::buildFrame(MsgOnlineTipsInfo, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))
                               + ZvServerChannel::buildFrame(LinkMessageType(999), QStringLiteral("x"), qint32(5)) + f102}
        << QStringList{"104", "999", "102|r1"};
    QTest::newRow("trailing field")
        << QVector<QByteArray>{ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("room"), QStringLiteral("url"),
                                                           QStringLiteral("extra"), qint32(7)) + f102}
        << QStringList{"100|room|url", "102|r1"};
    QTest::newRow("length 0 then 102") << QVector<QByteArray>{rawLength(0) + f102} << QStringList{"102|r1"};
    QTest::newRow("short 103") << QVector<QByteArray>{ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("r3")) + f102}
                               << QStringList{"103|r3||", "102|r1"};
    // A null string's 0xFFFFFFFF byte count reads as an empty field. The next frame is still
    // found, because frame edges come only from the length prefix.
    QTest::newRow("null string") << QVector<QByteArray>{hex("00000008 00000066 FFFFFFFF") + f107}
                                 << QStringList{"102|", "107|false"};
    // A frame holding only its type: reading its string runs past the end and gives an empty
    // field.
    QTest::newRow("type only") << QVector<QByteArray>{hex("00000004 00000069"), f107} << QStringList{"105|", "107|false"};

    // More frames than one turn handles, and more bytes than the socket buffers ahead of the reader,
    // with frame edges that do not meet the buffer's: all are read, in order.
    QByteArray many[2];
    QStringList manyTexts[2];
    // 3 * MaxFramesPerTurn + 5 frames split alternately into two halves, so the rows below can
    // place other bytes between the halves. The texts are split the same way.
    for (int i = 0; i < 3 * ZvServerChannel::MaxFramesPerTurn + 5; ++i) {
        many[i % 2] += ZvServerChannel::buildFrame(MsgCloseP2pStream, QString::number(i));
        manyTexts[i % 2] << QStringLiteral("102|%1").arg(i);
    }
    QTest::newRow("frames past one turn") << QVector<QByteArray>{many[0] + many[1]} << manyTexts[0] + manyTexts[1];
    // The length MaxFrameLength - 3 covers the 4-byte type 999 and MaxFrameLength - 7 filler
    // bytes. The whole frame is 4 + 4 + MaxFrameLength - 7 = MaxFrameLength + 1 bytes, a valid
    // frame that dispatches as "999".
    const QByteArray big = rawLength(ZvServerChannel::MaxFrameLength - 3) + rawLength(999)
                           + QByteArray(int(ZvServerChannel::MaxFrameLength) - 7, 'x');
    QTest::newRow("bytes past the read-ahead")
        << QVector<QByteArray>{big + many[0] + big + many[1] + big + f102}
        << QStringList{"999"} + manyTexts[0] + QStringList{"999"} + manyTexts[1] + QStringList{"999", "102|r1"};
}

void tst_ZvServerChannel::readsFrames()
{
    QFETCH(QVector<QByteArray>, pieces);
    QFETCH(QStringList, expected);

    Link link;
    QVERIFY(link.open(m_server));
    // The test waits after each piece, so frame edges fall exactly where the row puts them.
    for (const QByteArray &piece : pieces) {
        link.deliver(piece);
        QTRY_VERIFY_WITH_TIMEOUT(link.delivered(), kTimeout);
    }
    QCOMPARE(link.texts(), expected);
    // Beyond the texts, each payload must equal the model's byte for byte.
    for (int i = 0; i < link.received.size(); ++i)
        QCOMPARE(link.received.at(i).payload, link.model.payloads.at(i));
}

void tst_ZvServerChannel::frameLengthLimit_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("closes");

    QTest::newRow("1 MiB") << ZvServerChannel::MaxFrameLength << false;
    QTest::newRow("1 MiB + 1") << ZvServerChannel::MaxFrameLength + 1 << true;
    QTest::newRow("4 GiB") << quint32(0xFFFFFFFF) << true;
}

// A second connection stays open alongside, to show that an oversized length drops only its own
// connection.
void tst_ZvServerChannel::frameLengthLimit()
{
    QFETCH(quint32, length);
    QFETCH(bool, closes);

    Link big;
    Link other;
    QVERIFY(big.open(m_server));
    QVERIFY(other.open(m_server));
    // Cleared so that messages from earlier rows cannot satisfy the checks below.
    m_log->clear();

    // In the accepted case the type already gives 4 payload bytes, so length - 4 filler bytes make
    // the payload exactly `length`. The rejected cases send no payload, because the reader must
    // close on the length alone.
    QByteArray frame = rawLength(length) + rawLength(999);
    if (!closes)
        frame += QByteArray(int(length) - 4, 'x');
    big.deliver(frame);
    QTRY_VERIFY_WITH_TIMEOUT(big.delivered(), kTimeout);

    if (closes) {
        QVERIFY(big.channel.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(big.client.state() == QLocalSocket::UnconnectedState, kTimeout);
        QVERIFY(m_log->contains(QStringLiteral("closing the connection")));
        QVERIFY(big.received.isEmpty());
    } else {
        QCOMPARE(big.received.size(), 1);
        QCOMPARE(big.received.first().payload.size(), int(length));
        QVERIFY(!m_log->contains(QStringLiteral("closing the connection")));
    }

    other.deliver(ZvServerChannel::buildFrame(MsgCloseP2pStream, QStringLiteral("r")));
    QTRY_VERIFY_WITH_TIMEOUT(other.delivered(), kTimeout);
    QCOMPARE(other.texts(), QStringList{"102|r"});
}

// A client that writes more than one turn's frames and leaves at once: every frame is still
// handled before the channel goes (a token update at the end must not be lost).
void tst_ZvServerChannel::framesSentBeforeLeavingAreHandled()
{
    Link link;
    QVERIFY(link.open(m_server));
    QByteArray burst;
    QStringList expected;
    // 3 * MaxFramesPerTurn frames with alternating bools come first, so the token frame lies
    // several turns behind them.
    for (int i = 0; i < 3 * ZvServerChannel::MaxFramesPerTurn; ++i) {
        burst += ZvServerChannel::buildFrame(MsgBroadcastAttention, bool(i % 2));
        expected << QStringLiteral("107|%1").arg(i % 2 ? "true" : "false");
    }
    burst += ZvServerChannel::buildFrame(MsgUpdateUserToken, QStringLiteral("t"));
    expected << QStringLiteral("105|t");
    link.client.write(burst);
    link.client.flush();
    // Leaving right after the flush closes the socket while frames are still waiting on the
    // service side.
    link.client.disconnectFromServer();
    // The texts are compared only once the channel is gone: every frame must have been dispatched
    // before it went.
    QTRY_VERIFY_WITH_TIMEOUT(link.channel.isNull(), kTimeout);
    QCOMPARE(link.texts(), expected);
}

void tst_ZvServerChannel::disconnectDestroysChannel()
{
    Link link;
    QVERIFY(link.open(m_server));
    // Nine bytes are the length, the type and one byte of the string's byte count. The reader
    // therefore holds an incomplete frame when the client leaves, and nothing may be dispatched
    // from it.
    link.deliver(ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("r")).left(9));
    QTRY_VERIFY_WITH_TIMEOUT(link.delivered(), kTimeout);
    link.client.disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(link.channel.isNull() && link.serverSocket.isNull(), kTimeout);
    QVERIFY(link.received.isEmpty());
}

// Random and mutated byte streams, cut at random points: every stream is read exactly as the
// model says, nothing buffers beyond it, an oversized length drops only that connection.
void tst_ZvServerChannel::randomStreams()
{
    // Setting ZV_FUZZ_SEED replays a run; the seed in use is printed first.
    const quint32 seed = qEnvironmentVariableIsSet("ZV_FUZZ_SEED") ? quint32(qEnvironmentVariableIntValue("ZV_FUZZ_SEED"))
                                                                     : QRandomGenerator::global()->generate();
    const int streams = qEnvironmentVariableIsSet("ZV_FUZZ_STREAMS") ? qEnvironmentVariableIntValue("ZV_FUZZ_STREAMS") : 2000;
    qInfo("seed %u (ZV_FUZZ_SEED), %d streams (ZV_FUZZ_STREAMS)", seed, streams);
    QRandomGenerator rng(seed);

    int dispatched = 0;
    int closed = 0;
    int deliveries = 0;
    for (int s = 0; s < streams; ++s) {
        QByteArray bytes;
        // Every fourth stream is 0 to 63 random bytes; the others are built frames put through
        // mutate().
        if (s % 4 == 0) {
            bytes.resize(rng.bounded(64));
            for (char &c : bytes)
                c = char(rng.bounded(256));
        } else {
            bytes = mutate(randomFrames(rng), rng);
        }
        // The whole stream in hex goes into every failure message.
        const QByteArray context = "stream " + QByteArray::number(s) + ": " + bytes.toHex();

        Link link;
        QVERIFY(link.open(m_server));
        // A third of the pieces are 1 or 2 bytes long and the rest 1 to 47, so edges often land
        // inside length prefixes. Writing stops once the model has closed, because the connection
        // is gone.
        for (int pos = 0; pos < bytes.size() && !link.model.closed;) {
            const int n = rng.bounded(1, rng.bounded(3) == 0 ? 3 : 48);
            link.deliver(bytes.mid(pos, n));
            QTRY_VERIFY2_WITH_TIMEOUT(link.delivered(), context.constData(), kTimeout);
            pos += n;
            ++deliveries;
        }
        dispatched += link.received.size();
        closed += link.model.closed ? 1 : 0;
        QCOMPARE(link.received.size(), link.model.payloads.size());
        for (int i = 0; i < link.received.size(); ++i)
            QVERIFY2(link.received.at(i).payload == link.model.payloads.at(i), context.constData());

        // A dropped connection needs no disconnect. Either way the channel must be gone before the
        // next stream starts.
        if (!link.model.closed)
            link.client.disconnectFromServer();
        QTRY_VERIFY2_WITH_TIMEOUT(link.channel.isNull(), context.constData(), kTimeout);
    }
    qInfo("%d pieces delivered, %d frames dispatched, %d connections dropped", deliveries, dispatched, closed);
}

QTEST_GUILESS_MAIN(tst_ZvServerChannel)
#include "tst_zvserverchannel.moc"
