// zv_crash_sender --url URL --folder FOLDER [--timeout-ms N]
//
// Delivers the crash reports waiting in FOLDER ("*.crash") to URL, one multipart/form-data POST
// each: "appname", "appversion" and every custom property as form fields, the report itself as the
// file part "crashreport". A report the server accepts (2xx) is deleted; any other outcome leaves
// it for the next sender. The folder keeps the ten newest reports. Only one sender works on a
// folder at a time; one started meanwhile leaves its work to the one running, which looks again
// for new reports before it exits.
//
// A report is a regular file of ours, opened without following links. Of a reply the sender
// keeps the status and at most MaxReplyBytes of the body; a longer reply is cut there.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int KeptReports = 10;
constexpr qint64 MaxReportBytes = 4 * 1024 * 1024;
constexpr qint64 MaxReplyBytes = 4096;
constexpr qint64 ReplyBufferBytes = 64 * 1024;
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

// One report's reply: the status decides; the body is kept up to MaxReplyBytes, and a longer one
// is cut there rather than read to its end.
class ReplyReader final : public QObject
{
    Q_OBJECT
public:
    explicit ReplyReader(QNetworkReply *reply)
        : m_reply(reply)
    {
        reply->setReadBufferSize(ReplyBufferBytes);
        connect(reply, SIGNAL(readyRead()), this, SLOT(read()));
    }

    bool cut() const { return m_cut; }
    QByteArray body() const { return m_body; }

private slots:
    void read()
    {
        if (m_cut)
            return;
        m_body += m_reply->read(MaxReplyBytes - m_body.size());
        if (m_reply->bytesAvailable() > 0) {
            m_cut = true;
            m_reply->abort(); // emits finished
        }
    }

private:
    QNetworkReply *m_reply;
    QByteArray m_body;
    bool m_cut = false;
};

// The start of a reply body's first line, in printable ASCII, for a log line.
QString replySummary(const QByteArray &body)
{
    const int end = body.indexOf('\n');
    QByteArray line = body.left(end < 0 ? body.size() : end).left(120);
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    }
    return QString::fromLatin1(line);
}

bool send(QNetworkAccessManager &manager, const QUrl &url, const QFileInfo &info, int timeoutMs)
{
    Report report;
    QString reason;
    if (!readReport(info.absoluteFilePath(), &report, &reason)) {
        say(QStringLiteral("%1 not sent: %2").arg(info.fileName(), reason));
        return false;
    }
    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto &field : report.fields) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QByteArray("form-data; name=\"" + field.first + "\""));
        part.setBody(field.second);
        multiPart->append(part);
    }
    QHttpPart file;
    file.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
    file.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QByteArray("form-data; name=\"crashreport\"; filename=\"" + info.fileName().toUtf8() + "\""));
    file.setBody(report.contents);
    multiPart->append(file);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("zv_crash_sender"));
    QNetworkReply *reply = manager.post(request, multiPart);
    multiPart->setParent(reply);
    ReplyReader reader(reply);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, SIGNAL(timeout()), reply, SLOT(abort()));
    QObject::connect(reply, SIGNAL(finished()), &loop, SLOT(quit()));
    timer.start(timeoutMs);
    if (!reply->isFinished())
        loop.exec();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool complete = reply->error() == QNetworkReply::NoError || reader.cut();
    const bool delivered = complete && status >= 200 && status < 300;
    if (!delivered) {
        QString outcome;
        if (!timer.isActive())
            outcome = QStringLiteral("no answer in time");
        else if (status != 0)
            outcome = QStringLiteral("HTTP %1 %2").arg(status).arg(replySummary(reader.body()));
        else
            outcome = reply->errorString();
        say(QStringLiteral("%1 not delivered (%2); it stays in %3")
                .arg(info.fileName(), outcome.trimmed(), info.absolutePath()));
    }
    delete reply;
    return delivered;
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

    QNetworkAccessManager manager;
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
            if (send(manager, url, info, timeoutMs))
                QFile::remove(info.absoluteFilePath());
        }
        if (!triedOne)
            break;
    }
    return 0;
}

#include "sender.moc"
