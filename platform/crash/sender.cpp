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
// no more than MaxReplyBytes of whole head lines, interim (1xx) ones included, up to the final
// status line that decides, and then closes the connection; a line that does not end is read up
// to libcurl's cap on a header line (100 KiB). It never holds more than one report and that much,
// whatever the server sends. Each report's try, name resolution included, ends by the
// timeout.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSet>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

// A log line's text from the server: printable ASCII only.
QString printable(QByteArray text)
{
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    }
    return QString::fromLatin1(text.left(120));
}

// What the reply's heads said, as the header callback saw them.
struct ReplyHead
{
    qint64 bytes = 0;         // every head counts, interim (1xx) ones too
    bool atStatusLine = true; // the next line starts a head
    int status = 0;           // the final status, once its line has come
    QByteArray reason;
    bool notHttp = false;     // a status line that is none, or MaxReplyBytes without a final one
};

// Stops the transfer at the final status line: that line alone decides.
size_t onHeaderLine(char *data, size_t size, size_t count, void *userData)
{
    auto *head = static_cast<ReplyHead *>(userData);
    const size_t length = size * count;
    head->bytes += qint64(length);
    if (head->bytes > MaxReplyBytes) {
        head->notHttp = true;
        return 0;
    }
    const QByteArray line = QByteArray(data, int(length)).chopped(length > 0 && data[length - 1] == '\n' ? 1 : 0);
    if (!head->atStatusLine) {
        head->atStatusLine = line.isEmpty() || line == "\r";
        return length;
    }
    const QByteArrayList words = (line.endsWith('\r') ? line.chopped(1) : line).split(' ');
    bool ok = false;
    const int status = words.size() >= 2 && words.first().startsWith("HTTP/") ? words.at(1).toInt(&ok) : 0;
    if (!ok || status < 100 || status > 999) {
        head->notHttp = true;
        return 0;
    }
    if (status < 200) {
        head->atStatusLine = false;
        return length;
    }
    head->status = status;
    head->reason = QByteArrayList(words.mid(2)).join(' ');
    return 0;
}

// No body is read: the transfer ends at the final status line.
size_t onBody(char *, size_t, size_t, void *)
{
    return 0;
}

// The proxy Qt's sockets would take for a TCP connection to the report host (the system
// configuration: all_proxy, http_proxy, no_proxy), in libcurl's terms; empty for none.
QByteArray proxyFor(const QString &host, quint16 port, QNetworkProxy *proxy)
{
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(host, port, QString(), QNetworkProxyQuery::TcpSocket));
    for (const QNetworkProxy &candidate : proxies) {
        if (candidate.type() != QNetworkProxy::NoProxy && candidate.type() != QNetworkProxy::HttpProxy
            && candidate.type() != QNetworkProxy::Socks5Proxy)
            continue;
        if (!(candidate.capabilities() & QNetworkProxy::TunnelingCapability))
            continue;
        if (candidate.type() == QNetworkProxy::NoProxy)
            return QByteArray();
        *proxy = candidate;
        QUrl url;
        if (candidate.type() == QNetworkProxy::HttpProxy)
            url.setScheme(QStringLiteral("http"));
        else if (candidate.capabilities() & QNetworkProxy::HostNameLookupCapability)
            url.setScheme(QStringLiteral("socks5h"));
        else
            url.setScheme(QStringLiteral("socks5"));
        url.setHost(candidate.hostName());
        url.setPort(candidate.port());
        return url.toEncoded();
    }
    return QByteArray();
}

struct CurlFree
{
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_mime *mime) const { curl_mime_free(mime); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// What a POST hands to libcurl, kept until the transfer ends.
struct Request
{
    QByteArray target;
    std::unique_ptr<curl_mime, CurlFree> form;
    std::unique_ptr<curl_slist, CurlFree> headers;
    QByteArray proxy; // empty: none
    QByteArray proxyUser;
    QByteArray proxyPassword;
};

// The report URL as sent: anything but https is plain HTTP; user info stays home.
QUrl targetOf(const QUrl &url)
{
    const bool tls = url.scheme() == QLatin1String("https");
    QUrl target = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    target.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    if (target.path().isEmpty())
        target.setPath(QStringLiteral("/"));
    return target;
}

// The fields, then the report itself as the file part.
std::unique_ptr<curl_mime, CurlFree> formOf(CURL *handle, const Report &report, const QByteArray &fileName)
{
    std::unique_ptr<curl_mime, CurlFree> form(curl_mime_init(handle));
    for (const auto &field : report.fields) {
        curl_mimepart *part = curl_mime_addpart(form.get());
        curl_mime_name(part, field.first.constData());
        curl_mime_data(part, field.second.constData(), size_t(field.second.size()));
    }
    curl_mimepart *file = curl_mime_addpart(form.get());
    curl_mime_name(file, "crashreport");
    curl_mime_data(file, report.contents.constData(), size_t(report.contents.size()));
    curl_mime_filename(file, fileName.constData());
    curl_mime_type(file, "text/plain");
    return form;
}

// False when the transfer cannot be kept to http and https.
bool setOptions(CURL *handle, const Request &request, ReplyHead *head, char *error, int timeoutMs)
{
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_URL, request.target.constData());
    if (curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
        return false;
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty proxy also keeps libcurl from reading the environment by rules of its own.
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.constData());
    if (!request.proxy.isEmpty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
        // The proxy's answer to CONNECT is not the server's reply.
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!request.proxyUser.isEmpty()) {
            // Credentials only when the proxy asks for them, and in its strongest scheme.
            curl_easy_setopt(handle, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, request.proxyUser.constData());
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, request.proxyPassword.constData());
        }
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "zv_crash_sender");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers.get());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, request.form.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, head);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, long(MaxReplyBytes));
    // The deadline covers name resolution too (threaded resolver); a resolver thread still
    // waiting then is left behind rather than waited for.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return true;
}

// True when the reply's status is 2xx; otherwise *outcome says what happened.
bool outcomeOf(CURLcode result, const ReplyHead &head, const char *error, QString *outcome)
{
    if (head.status >= 200) {
        *outcome = QStringLiteral("HTTP %1 %2").arg(head.status).arg(printable(head.reason)).trimmed();
        return head.status < 300;
    }
    // libcurl refuses a header line that does not end within its own cap as out of memory.
    if (head.notHttp || result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_WEIRD_SERVER_REPLY
        || result == CURLE_OUT_OF_MEMORY)
        *outcome = QStringLiteral("not an HTTP reply");
    else if (result == CURLE_OPERATION_TIMEDOUT)
        *outcome = QStringLiteral("no answer in time");
    else
        *outcome = QString::fromLatin1(error[0] ? error : curl_easy_strerror(result));
    return false;
}

// One POST on a connection of its own, within timeoutMs from name resolution on: true when the
// reply's status is 2xx; otherwise *outcome says what happened.
bool post(const QUrl &url, const Report &report, const QByteArray &fileName, int timeoutMs, QString *outcome)
{
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        *outcome = QStringLiteral("no HTTP client");
        return false;
    }
    CURL *handle = curl.get();
    const QUrl target = targetOf(url);
    Request request;
    request.target = target.toEncoded();
    request.form = formOf(handle, report, fileName);
    curl_slist *headers = nullptr;
    for (const char *header : {"MIME-Version: 1.0", "Connection: close", "Expect:", "Accept:"})
        headers = curl_slist_append(headers, header);
    request.headers.reset(headers);
    QNetworkProxy proxy;
    const bool tls = target.scheme() == QLatin1String("https");
    request.proxy = proxyFor(target.host(), quint16(target.port(tls ? 443 : 80)), &proxy);
    request.proxyUser = proxy.user().toUtf8();
    request.proxyPassword = proxy.password().toUtf8();

    ReplyHead head;
    char error[CURL_ERROR_SIZE] = {};
    if (!setOptions(handle, request, &head, error, timeoutMs)) {
        *outcome = QStringLiteral("the HTTP client cannot be kept to http and https");
        return false;
    }
    return outcomeOf(curl_easy_perform(handle), head, error, outcome);
}

bool send(const QUrl &url, const QFileInfo &info, int timeoutMs)
{
    Report report;
    QString reason;
    if (!readReport(info.absoluteFilePath(), &report, &reason)) {
        say(QStringLiteral("%1 not sent: %2").arg(info.fileName(), reason));
        return false;
    }
    QString outcome;
    if (post(url, report, info.fileName().toUtf8(), timeoutMs, &outcome))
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
    // libcurl is told not to touch signals; a peer that closes early must not end the sender.
    std::signal(SIGPIPE, SIG_IGN);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        say(QStringLiteral("no HTTP client; the reports stay in %1").arg(folder.absolutePath()));
        return 1;
    }
    // Without a resolver thread a name that never resolves would hold a report past its timeout.
    if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS))
        say(QStringLiteral("this libcurl resolves names without a timeout"));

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
    curl_global_cleanup();
    return 0;
}
