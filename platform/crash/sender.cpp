// zv_crash_sender --url URL --folder FOLDER [--timeout-ms N]
//
// Delivers the crash reports waiting in FOLDER ("*.crash") to URL, one multipart/form-data POST
// each: "appname", "appversion" and every custom property as form fields, the report itself as the
// file part "crashreport". A report the server accepts (2xx) is deleted; any other outcome leaves
// it for the next sender. The folder keeps the ten newest reports. Only one sender works on a
// folder at a time; one started meanwhile leaves its work to the one running, which looks again
// for new reports before it exits.
//
// A report is a regular file of ours, opened without following links. Of a reply the sender reads
// no more than MaxReplyBytes, enough for the status line that decides, and then closes the
// connection: it never holds more than one report and a few kilobytes, whatever the server sends.

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int KeptReports = 10;
constexpr qint64 MaxReportBytes = 4 * 1024 * 1024;
constexpr int MaxReplyBytes = 4096;
constexpr int DefaultTimeoutMs = 30000;

void say(const QString &text)
{
    std::fprintf(stderr, "zv_crash_sender: %s\n", qPrintable(text));
}

QByteArray unescaped(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        if (c == '\\' && i + 1 < value.size()) {
            const char next = value.at(++i);
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += c;
        }
    }
    return out;
}

struct Report
{
    QByteArray contents;
    QList<QPair<QByteArray, QByteArray>> fields;
};

// Reads a report; false, with the reason, for anything but a regular file of ours that fits.
bool readReport(const QString &path, Report *report, QString *reason)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ELOOP ? QStringLiteral("a link") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        *reason = QStringLiteral("not a regular file of ours");
        return false;
    }
    if (info.st_size > MaxReportBytes) {
        *reason = QStringLiteral("larger than %1 bytes").arg(MaxReportBytes);
        return false;
    }
    report->contents = file.read(MaxReportBytes);
    QByteArray application;
    QByteArray version;
    enum { Header, Properties, Rest } section = Header;
    for (const QByteArray &line : report->contents.split('\n')) {
        if (line == "[properties]") {
            section = Properties;
            continue;
        }
        if (line == "[backtrace]")
            break;
        const int eq = line.indexOf('=');
        if (eq <= 0 || section == Rest)
            continue;
        const QByteArray name = line.left(eq);
        const QByteArray value = unescaped(line.mid(eq + 1));
        if (section == Header) {
            if (name == "application")
                application = value;
            else if (name == "version")
                version = value;
        } else if (!name.contains('"') && !name.contains('\r')) {
            report->fields.append({name, value});
        }
    }
    report->fields.prepend({"appversion", version});
    report->fields.prepend({"appname", application});
    return true;
}

// Newest first by modification time, then by name; links are no reports.
QFileInfoList waitingReports(const QDir &folder)
{
    QFileInfoList reports = folder.entryInfoList({QStringLiteral("*.crash")}, QDir::Files | QDir::NoSymLinks,
                                                 QDir::Name);
    std::stable_sort(reports.begin(), reports.end(), [](const QFileInfo &a, const QFileInfo &b) {
        if (a.lastModified() != b.lastModified())
            return a.lastModified() > b.lastModified();
        return a.fileName() > b.fileName();
    });
    return reports;
}

void prune(const QDir &folder)
{
    const QFileInfoList reports = waitingReports(folder);
    for (int i = KeptReports; i < reports.size(); ++i)
        QFile::remove(reports.at(i).absoluteFilePath());
    // A report whose writer died half-way.
    const QDateTime stale = QDateTime::currentDateTime().addSecs(-60);
    for (const QFileInfo &partial : folder.entryInfoList({QStringLiteral("*.tmp")}, QDir::Files | QDir::NoSymLinks)) {
        if (partial.lastModified() < stale)
            QFile::remove(partial.absoluteFilePath());
    }
}

// The form as a multipart/form-data body: one part per field, then the report as a file.
QByteArray formBody(const Report &report, const QByteArray &fileName, const QByteArray &boundary)
{
    QByteArray body;
    for (const auto &field : report.fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field.first + "\"\r\n\r\n"
                + field.second + "\r\n";
    }
    body += "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; name=\"crashreport\"; "
            "filename=\"" + fileName + "\"\r\n\r\n" + report.contents + "\r\n--" + boundary + "--\r\n";
    return body;
}

// The status of an HTTP reply head, or 0 while its status line is not complete; -1 when it is no
// HTTP status line. Interim (1xx) replies are dropped from head.
int replyStatus(QByteArray &head, QByteArray *reason)
{
    for (;;) {
        const int lineEnd = head.indexOf("\r\n");
        if (lineEnd < 0)
            return 0;
        const QByteArrayList words = head.left(lineEnd).split(' ');
        bool ok = false;
        const int status = words.size() >= 2 && words.first().startsWith("HTTP/") ? words.at(1).toInt(&ok) : 0;
        if (!ok || status < 100 || status > 999)
            return -1;
        if (status >= 200) {
            *reason = QByteArrayList(words.mid(2)).join(' ');
            return status;
        }
        const int headEnd = head.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return 0;
        head.remove(0, headEnd + 4);
    }
}

// A log line's text from the server: printable ASCII only.
QString printable(QByteArray text)
{
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    }
    return QString::fromLatin1(text.left(120));
}

// One POST on a connection of its own, within the deadline: true when the reply's status is 2xx;
// otherwise *outcome says what happened.
bool post(const QUrl &url, const QByteArray &boundary, const QByteArray &body, QDeadlineTimer deadline,
          QString *outcome)
{
    const bool tls = url.scheme() == QLatin1String("https");
    std::unique_ptr<QTcpSocket> socket(tls ? new QSslSocket : new QTcpSocket);
    // What the server sends beyond this waits in the kernel until the connection is closed.
    socket->setReadBufferSize(MaxReplyBytes);
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls)
        static_cast<QSslSocket *>(socket.get())->connectToHostEncrypted(url.host(), port);
    else
        socket->connectToHost(url.host(), port);
    auto failed = [&] {
        *outcome = deadline.hasExpired() ? QStringLiteral("no answer in time") : socket->errorString();
        return false;
    };
    const bool connected = tls ? static_cast<QSslSocket *>(socket.get())->waitForEncrypted(int(deadline.remainingTime()))
                               : socket->waitForConnected(int(deadline.remainingTime()));
    if (!connected)
        return failed();

    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    socket->write("POST " + target + " HTTP/1.1\r\nHost: "
                  + url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1()
                  + "\r\nUser-Agent: zv_crash_sender\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/form-data; boundary=\"" + boundary + "\"\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n");
    socket->write(body);
    while (socket->bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket->waitForBytesWritten(int(deadline.remainingTime())))
            return failed();
    }

    QByteArray head;
    QByteArray reason;
    int status = 0;
    while ((status = replyStatus(head, &reason)) == 0) {
        if (head.size() >= MaxReplyBytes) {
            status = -1;
            break;
        }
        if (socket->bytesAvailable() == 0
            && (deadline.hasExpired() || !socket->waitForReadyRead(int(deadline.remainingTime()))))
            return failed();
        head += socket->read(MaxReplyBytes - head.size());
    }
    if (status < 0) {
        *outcome = QStringLiteral("not an HTTP reply");
        return false;
    }
    *outcome = QStringLiteral("HTTP %1 %2").arg(status).arg(printable(reason)).trimmed();
    return status >= 200 && status < 300;
}

bool send(const QUrl &url, const QFileInfo &info, int timeoutMs)
{
    Report report;
    QString reason;
    if (!readReport(info.absoluteFilePath(), &report, &reason)) {
        say(QStringLiteral("%1 not sent: %2").arg(info.fileName(), reason));
        return false;
    }
    const QByteArray boundary = "boundary_.oOo._"
                                + QByteArray::number(QRandomGenerator::system()->generate64(), 36)
                                + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    const QByteArray body = formBody(report, info.fileName().toUtf8(), boundary);
    QString outcome;
    if (post(url, boundary, body, QDeadlineTimer(timeoutMs), &outcome))
        return true;
    say(QStringLiteral("%1 not delivered (%2); it stays in %3").arg(info.fileName(), outcome, info.absolutePath()));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString urlText;
    QString folderPath;
    int timeoutMs = DefaultTimeoutMs;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--url"))
            urlText = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--folder"))
            folderPath = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--timeout-ms"))
            timeoutMs = qMax(1, args.at(i + 1).toInt());
    }
    const QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || folderPath.isEmpty()) {
        say(QStringLiteral("usage: zv_crash_sender --url URL --folder FOLDER [--timeout-ms N]"));
        return 2;
    }
    const QDir folder(folderPath);

    const QByteArray lockPath = QFile::encodeName(folder.filePath(QStringLiteral(".sender.lock")));
    const int lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return 0;

    for (const QFileInfo &other : folder.entryInfoList({QStringLiteral("*.crash")},
                                                       QDir::AllEntries | QDir::System | QDir::Hidden)) {
        if (other.isSymLink() || !other.isFile())
            say(QStringLiteral("%1 is not a regular file; it is not sent").arg(other.fileName()));
    }

    QSet<QString> tried;
    for (;;) {
        prune(folder);
        QFileInfoList reports = waitingReports(folder);
        std::reverse(reports.begin(), reports.end()); // oldest first
        bool triedOne = false;
        for (const QFileInfo &info : reports) {
            if (tried.contains(info.fileName()))
                continue;
            tried.insert(info.fileName());
            triedOne = true;
            if (send(url, info, timeoutMs))
                QFile::remove(info.absoluteFilePath());
        }
        if (!triedOne)
            break;
    }
    return 0;
}
