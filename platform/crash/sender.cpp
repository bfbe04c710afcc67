// zv_crash_sender --url URL --folder FOLDER [--timeout-ms N]
//
// Delivers the crash reports waiting in FOLDER ("*.crash") to URL, one multipart/form-data POST
// each: "appname", "appversion" and every custom property as form fields, the report itself as the
// file part "crashreport". A report the server accepts (2xx) is deleted; any other outcome leaves
// it for the next sender. The folder keeps the ten newest reports. Only one sender works on a
// folder at a time; one started meanwhile leaves its work to the one running, which looks again
// for new reports before it exits.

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
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int KeptReports = 10;
constexpr qint64 MaxReportBytes = 4 * 1024 * 1024;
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

bool readReport(const QString &path, Report *report)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxReportBytes)
        return false;
    report->contents = file.readAll();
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

// Newest first by modification time, then by name.
QFileInfoList waitingReports(const QDir &folder)
{
    QFileInfoList reports = folder.entryInfoList({QStringLiteral("*.crash")}, QDir::Files, QDir::Name);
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
    for (const QFileInfo &partial : folder.entryInfoList({QStringLiteral("*.tmp")}, QDir::Files)) {
        if (partial.lastModified() < stale)
            QFile::remove(partial.absoluteFilePath());
    }
}

bool send(QNetworkAccessManager &manager, const QUrl &url, const QFileInfo &info, int timeoutMs)
{
    Report report;
    if (!readReport(info.absoluteFilePath(), &report)) {
        say(QStringLiteral("cannot read %1").arg(info.fileName()));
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

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, SIGNAL(timeout()), reply, SLOT(abort()));
    QObject::connect(reply, SIGNAL(finished()), &loop, SLOT(quit()));
    timer.start(timeoutMs);
    loop.exec();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool delivered = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    if (!delivered) {
        say(QStringLiteral("%1 not delivered (%2); it stays in %3")
                .arg(info.fileName(),
                     timer.isActive() ? reply->errorString() : QStringLiteral("no answer in time"),
                     info.absolutePath()));
    }
    reply->deleteLater();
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
