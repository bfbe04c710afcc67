/*
 * A loopback HTTP/1.1 test server built on QTcpServer, plus helpers that make TLS material with
 * the openssl command and gzip bodies with zlib. Each accepted socket, wrapped in TLS when a
 * configuration was set, keeps its unread bytes in a dynamic property. readFrom cuts whole
 * requests out of them by the blank line and Content-Length, records each one, emits
 * requestReceived and asks m_responder for the answer. The serialized answer goes to send at once,
 * or is queued until releaseDeferred. send writes head and body together, or the head and then the
 * body one byte per timer tick.
 */
#include "httptestserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <zlib.h>

QByteArray HttpTestRequest::header(const QByteArray &name) const
{
    // Linear scan, so the first header of that name wins; an empty array when absent, which
    // readFrom turns into a length of 0 through toInt.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

HttpTestRequest HttpTestRequest::fromHead(const QByteArray &head)
{
    // Splitting on '\n' and then trimming also drops the '\r' of CRLF lines. For example, "GET
    // /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1".
    const QList<QByteArray> lines = head.split('\n');
    HttpTestRequest request;
    request.requestLine = lines.value(0).trimmed();
    const QList<QByteArray> parts = request.requestLine.split(' ');
    request.method = parts.value(0);
    request.target = parts.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return request;
}

HttpTestServer::HttpTestServer(QObject *parent)
    : QTcpServer(parent)
{
    // Registration lets requestReceived carry the struct through queued connections and signal
    // spies.
    qRegisterMetaType<HttpTestRequest>();
    // The answer until a test chooses another: 200 with "{}" and the header's default content
    // type.
    setResponse(200, QByteArrayLiteral("{}"));
}

bool HttpTestServer::start()
{
    // Port 0 lets the system pick, so serverPort(), and with it baseUrl() and url(), mean
    // something only after start() succeeds.
    return listen(QHostAddress::LocalHost, 0);
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_useTls ? "https" : "http").arg(serverPort());
}

QUrl HttpTestServer::url(const QString &pathAndQuery) const
{
    return QUrl(baseUrl() + pathAndQuery);
}

void HttpTestServer::setResponse(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpTestResponse response;
    response.status = status;
    response.body = body;
    response.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    // The response is captured by value, so every request gets the same copy, whatever the caller
    // later does with its arguments.
    m_responder = [response](const HttpTestRequest &) { return response; };
}

void HttpTestServer::setResponder(std::function<HttpTestResponse(const HttpTestRequest &)> responder)
{
    m_responder = std::move(responder);
}

void HttpTestServer::setTlsConfiguration(const QSslConfiguration &configuration)
{
    m_tls = configuration;
    // Read only in incomingConnection, so it applies to connections accepted after this call.
    m_useTls = true;
}

void HttpTestServer::incomingConnection(qintptr socketDescriptor)
{
    // The socket is adopted only to abort it: the client sees the connection closed before any
    // request. It counts in m_dropped, never in m_accepted or m_open.
    if (m_dropConnections) {
        QTcpSocket dropped;
        if (dropped.setSocketDescriptor(socketDescriptor)) {
            ++m_dropped;
            dropped.abort();
        }
        return;
    }
    QTcpSocket *socket = nullptr;
    if (m_useTls) {
        auto *tlsSocket = new QSslSocket(this);
        tlsSocket->setSslConfiguration(m_tls);
        // When the descriptor can't be adopted, the socket is deleted and nothing is counted.
        if (!tlsSocket->setSocketDescriptor(socketDescriptor)) {
            delete tlsSocket;
            return;
        }
        // The handshake runs asynchronously; readyRead then reports only decrypted request bytes.
        tlsSocket->startServerEncryption();
        socket = tlsSocket;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            delete socket;
            return;
        }
    }
    ++m_accepted;
    ++m_open;
    // Sockets are children of the server, so any still open go with it; on disconnect m_open drops
    // and the socket is deleted later.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this] { --m_open; });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void HttpTestServer::readFrom(QTcpSocket *socket)
{
    // Requests are small: keep everything in a property until a whole request is there.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // Loops so that several requests arriving in one read are each answered in order, for example
    // two bodiless GETs in one packet.
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            break;
        HttpTestRequest request = HttpTestRequest::fromHead(buffer.left(headerEnd));
        // A missing or non-numeric Content-Length counts as 0, so such a body is not read as part
        // of the request.
        const int length = request.header("Content-Length").toInt();
        // Waits for the whole body: with headerEnd 40 and length 10, at least 54 bytes must be
        // buffered.
        if (buffer.size() < headerEnd + 4 + length)
            break;
        request.body = buffer.mid(headerEnd + 4, length);
        // Consumed bytes are removed, so the next pass starts at the following request.
        buffer.remove(0, headerEnd + 4 + length);

        m_requests.append(request);
        emit requestReceived(request);

        const HttpTestResponse response = m_responder(request);
        // The reason phrase is "Status" for every code.
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
        for (const auto &h : response.headers)
            out += h.first + ": " + h.second + "\r\n";
        // Without a declared length, the body ends only when the connection closes, so send is
        // told to close after it.
        if (response.declareLength) {
            out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            out += "Connection: keep-alive\r\n\r\n";
        } else {
            out += "Connection: close\r\n\r\n";
        }
        // The QPointer lets releaseDeferred skip a client that disconnected, and was deleted,
        // while its answer waited.
        if (m_deferResponses)
            m_deferred.append({QPointer<QTcpSocket>(socket), out, response.body, !response.declareLength});
        else
            send(socket, out, response.body, !response.declareLength);
    }
    // A partial request left over stays on the socket for its next readyRead.
    socket->setProperty("buffer", buffer);
}

void HttpTestServer::releaseDeferred()
{
    // The queue is emptied before sending, so after the call deferredCount() is 0.
    const auto deferred = m_deferred;
    m_deferred.clear();
    for (const Deferred &entry : deferred) {
        if (entry.socket)
            send(entry.socket, entry.head, entry.body, entry.closeAfter);
    }
}

void HttpTestServer::send(QTcpSocket *socket, const QByteArray &head, const QByteArray &body, bool closeAfter)
{
    // A zero or negative interval sends head and body in one write.
    if (m_dribbleMs <= 0) {
        socket->write(head + body);
        if (closeAfter)
            socket->disconnectFromHost();
        return;
    }
    socket->write(head);
    // Parented to the socket, so the timer is destroyed with it if the client goes first.
    auto *timer = new QTimer(socket);
    int sent = 0;
    // The socket is the context, so the lambda stops once the socket is gone. sent is the lambda's
    // own mutable copy and advances one byte per tick: a 5-byte body at 100 ms takes about 500 ms
    // after the head.
    connect(timer, &QTimer::timeout, socket, [socket, timer, body, sent, closeAfter]() mutable {
        if (sent < body.size())
            socket->write(body.mid(sent++, 1));
        // An empty body finishes on the first tick.
        if (sent < body.size())
            return;
        timer->deleteLater();
        if (closeAfter)
            socket->disconnectFromHost();
    });
    timer->start(m_dribbleMs);
}

namespace {

bool runOpenssl(const QString &dir, const QStringList &arguments, QString *error)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A timeout of 60 s, a crash or a nonzero exit all fail, with the merged output in the
    // message.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool createHttpTestTls(const QString &dir, HttpTestTls *tls, QString *error)
{
    // The "ec:" form makes "req -newkey" take the curve from the parameter file of the first step;
    // the path is absolute.
    const QString ecKey = QStringLiteral("ec:") + QDir(dir).filePath(QStringLiteral("ecparam.pem"));
    // Order matters, because each step reads files made by the earlier ones: curve parameters, a
    // self-signed CA valid two days, the server key and request, and then the request signed by
    // the CA with server.ext.
    const QList<QStringList> steps = {
        {"ecparam", "-name", "prime256v1", "-out", "ecparam.pem"},
        {"req", "-x509", "-newkey", ecKey, "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
         "-subj", "/CN=Loopback Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", ecKey, "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.crt", "-days", "2", "-extfile", "server.ext"},
    };
    QFile ext(QDir(dir).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write server.ext");
        return false;
    }
    // The IP subjectAltName lets clients match the certificate against 127.0.0.1.
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyAgreement\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1\n");
    ext.close();
    for (const QStringList &step : steps) {
        if (!runOpenssl(dir, step, error))
            return false;
    }

    const QList<QSslCertificate> ca = QSslCertificate::fromData(readFile(QDir(dir).filePath("ca.crt")));
    const QList<QSslCertificate> server = QSslCertificate::fromData(readFile(QDir(dir).filePath("server.crt")));
    const QSslKey key(readFile(QDir(dir).filePath("server.key")), QSsl::Ec);
    // openssl exiting with 0 is not taken as proof: the files must also load in Qt.
    if (ca.isEmpty() || server.isEmpty() || key.isNull()) {
        *error = QStringLiteral("cannot load the generated certificates or key");
        return false;
    }
    tls->caCertificate = ca.first();
    tls->caCertificateFile = QDir(dir).filePath(QStringLiteral("ca.crt"));
    tls->serverCertificateFile = QDir(dir).filePath(QStringLiteral("server.crt"));
    tls->serverKeyFile = QDir(dir).filePath(QStringLiteral("server.key"));
    tls->serverConfiguration = QSslConfiguration::defaultConfiguration();
    tls->serverConfiguration.setLocalCertificate(server.first());
    tls->serverConfiguration.setPrivateKey(key);
    // The server asks clients for no certificate.
    tls->serverConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return true;
}

QByteArray gzipCompressed(const QByteArray &data)
{
    z_stream stream = {};
    // 16 + 15: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound sizes the buffer for the worst case, so one deflate call with Z_FINISH can end
    // the stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    // Any result other than Z_STREAM_END gives an empty array, as a failed init does.
    return result == Z_STREAM_END ? out : QByteArray();
}
