#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

#include <functional>

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpTestRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray requestLine;
    HttpHeaderList headers; // in the order they were sent
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // first match, name compared without case

    // The request line and headers, up to the blank line that ends them; the body is left empty.
    static HttpTestRequest fromHead(const QByteArray &head);
};

struct HttpTestResponse
{
    int status = 200;
    QByteArray body;
    HttpHeaderList headers; // Content-Length and Connection are added
    bool declareLength = true; // false: no Content-Length, the body ends when the server closes
};

// A small HTTP/1.1 server on 127.0.0.1 and a port the system picks. It records every request and
// answers with what the test chose: one fixed response, or a responder function. With a TLS
// configuration set before start() it speaks HTTPS.
class HttpTestServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit HttpTestServer(QObject *parent = nullptr);

    bool start();
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;
    QString baseUrl() const; // "http://127.0.0.1:PORT" (https when TLS is on)

    void setResponse(int status, const QByteArray &body,
                     const QByteArray &contentType = QByteArrayLiteral("application/json"));
    void setResponder(std::function<HttpTestResponse(const HttpTestRequest &)> responder);
    void setTlsConfiguration(const QSslConfiguration &configuration);

    // While on, every connection is closed as soon as it is accepted, before a request: a host that
    // is down.
    void setDropConnections(bool drop) { m_dropConnections = drop; }
    int droppedCount() const { return m_dropped; }

    // While on, answers wait until releaseDeferred() sends them, in the order they were asked for.
    void setDeferResponses(bool defer) { m_deferResponses = defer; }
    int deferredCount() const { return m_deferred.size(); }
    void releaseDeferred();

    // While above 0, an answer's body goes out one byte every that many ms, after its head at once:
    // a server that keeps a reply alive.
    void setDribbleInterval(int ms) { m_dribbleMs = ms; }

    // Connections accepted so far, and those still open (dropped ones are not counted).
    int acceptedCount() const { return m_accepted; }
    int openCount() const { return m_open; }

    QList<HttpTestRequest> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const HttpTestRequest &request);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void readFrom(QTcpSocket *socket);
    void send(QTcpSocket *socket, const QByteArray &head, const QByteArray &body, bool closeAfter);

    std::function<HttpTestResponse(const HttpTestRequest &)> m_responder;
    QSslConfiguration m_tls;
    bool m_useTls = false;
    bool m_deferResponses = false;
    bool m_dropConnections = false;
    int m_dribbleMs = 0;
    int m_dropped = 0;
    int m_accepted = 0;
    int m_open = 0;
    struct Deferred
    {
        QPointer<QTcpSocket> socket;
        QByteArray head;
        QByteArray body;
        bool closeAfter;
    };
    QList<Deferred> m_deferred;
    QList<HttpTestRequest> m_requests;
};

// A certificate authority and a server certificate for 127.0.0.1 signed by it, made with the
// openssl command in dir (a QTemporaryDir of the test). The PEM files stay there for servers and
// clients outside Qt (StreamOrigin, OpenSSL's SSL_CERT_FILE).
struct HttpTestTls
{
    QSslCertificate caCertificate;
    QSslConfiguration serverConfiguration; // for HttpTestServer::setTlsConfiguration
    QString caCertificateFile;
    QString serverCertificateFile;
    QString serverKeyFile;
};

bool createHttpTestTls(const QString &dir, HttpTestTls *tls, QString *error);

// data in the gzip format, as a server sends a body with "Content-Encoding: gzip".
QByteArray gzipCompressed(const QByteArray &data);

Q_DECLARE_METATYPE(HttpTestRequest)
