#include "updateloguploader.h"

#include "leftoverrecord.h"
#include "replyguard.h"

#include <deploysettings.h>
#include <system.h>
#include <threadstack.h>
#include <zipwriter.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const ArchivePathProperty = "archivePath";

void leaveOut(const QString &reason)
{
    qWarning().noquote() << "left out of the archive:" << reason;
}

// Opens the source of one member, or gives fd -1 when it is missing or refused (refusals are
// logged, a folder's once). The working directory, where the archive is made, is the service's
// own; any other folder (the temp dir) may be shared with other users and is read only when it is
// ours alone, and only our own regular files in it.
zvsys::OwnFile openMember(const QString &path, const QString &dir, QMap<QString, zvsys::OwnFile> &folders)
{
    const QString folderPath = QFileInfo(path).path();
    int folder = -1;
    if (QDir::cleanPath(folderPath) != QDir::cleanPath(dir)) {
        auto it = folders.find(folderPath);
        if (it == folders.end()) {
            it = folders.insert(folderPath, zvsys::openOwnFolder(QFile::encodeName(folderPath).toStdString()));
            if (!it->error.empty())
                leaveOut(QString::fromStdString(it->error));
        }
        if (it->fd < 0)
            return {};
        folder = it->fd;
    }

    zvsys::OwnFile file = zvsys::openOwnFile(QFile::encodeName(path).toStdString(), folder);
    if (!file.error.empty()) {
        leaveOut(QString::fromStdString(file.error));
    } else if (file.fd >= 0 && file.size > quint64(UpdateLogUploader::MaxMemberBytes)) {
        leaveOut(QStringLiteral("%1 holds %2 bytes, more than the %3 an archive member may have")
                     .arg(path)
                     .arg(file.size)
                     .arg(UpdateLogUploader::MaxMemberBytes));
        zvsys::closeHandle(file);
    }
    return file;
}

// Removes an archive of the uploader's; any other file of that name stays.
void removeArchive(const QString &path)
{
    const QFileInfo archive(path);
    LeftoverRecord(archive.path()).remove(archive.fileName());
}

// Renames without replacing what is at to; the file keeps its inode, which the record names.
bool renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without RENAME_NOREPLACE: a link fails as well when the target exists.
    return errno == EINVAL && ::link(source.constData(), target.constData()) == 0 && ::unlink(source.constData()) == 0;
}

} // namespace

UpdateLogUploader::UpdateLogUploader(const QString &filePath, QObject *parent)
    : QThread(parent)
    , m_filePath(filePath)
    , m_ftpBaseUrl(QStringLiteral("ftp://") + zvdeploy::value(QStringLiteral("Upload"), QStringLiteral("host"))
                   + QStringLiteral("/PCClientUpdate"))
    , m_userName(zvdeploy::value(QStringLiteral("Upload"), QStringLiteral("user"), QStringLiteral("network_test")))
    , m_password(zvdeploy::value(QStringLiteral("Upload"), QStringLiteral("password")))
    , m_port(3747)
    , m_running(true)
    , m_manager(new QNetworkAccessManager(this))
{
    connect(this, SIGNAL(beginUpload()), this, SLOT(uploadImpl()));
    connect(m_manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(replyFinished(QNetworkReply *)));
}

UpdateLogUploader::~UpdateLogUploader()
{
    stopImmediately();
    wait();

    // A stop waits for no upload: one under way ends as failed now, which removes its archive, and
    // an archive that no upload took yet is removed too. The upload the switch asked for did not
    // happen, so the switch is set again and the next start packs the logs anew.
    bool cutShort = m_archiveWaiting;
    for (QNetworkReply *reply : m_manager->findChildren<QNetworkReply *>()) {
        if (reply->isRunning()) {
            cutShort = true;
            reply->abort();
        }
    }
    if (m_archiveWaiting)
        removeArchive(m_filePath);
    if (cutShort && !m_switchPath.isEmpty())
        zvsys::writePrivateProfileString(QStringLiteral("updateLog"), QStringLiteral("onoff"), QStringLiteral("1"),
                                         m_switchPath);
}

void UpdateLogUploader::setDateSource(std::function<QDate()> dateSource)
{
    m_dateSource = std::move(dateSource);
}

void UpdateLogUploader::setSecondLength(int secondMs)
{
    m_secondMs = secondMs;
}

void UpdateLogUploader::setUploadTimeout(int timeoutMs)
{
    m_uploadTimeoutMs = timeoutMs;
}

void UpdateLogUploader::run()
{
    const zvcrash::ThreadSignalStack signalStack;
    const QString workingDir = QDir::currentPath();
    const QString logDir = QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                           + QStringLiteral("/ZolvaUpdateLog/");
    const QString switchPath = workingDir + QStringLiteral("/temp.ini");
    const QString section = QStringLiteral("updateLog");

    QMap<QString, QString> files;
    files.insert(QStringLiteral("temp.ini"), switchPath);
    for (const QString &log : {QStringLiteral("update_error.log"), QStringLiteral("update_info.log"),
                               QStringLiteral("update_warning.log")})
        files.insert(log, logDir + log);

    for (const QString &path : LeftoverRecord(workingDir).removeAll())
        qInfo().noquote() << "removed what an earlier run left behind:" << path;
    m_switchPath = switchPath;

    int sleepTime = 60;
    for (;;) {
        const int onoff = zvsys::getPrivateProfileInt(section, QStringLiteral("onoff"), 0, switchPath);
        sleepTime = zvsys::getPrivateProfileInt(section, QStringLiteral("sleeptime"), 60, switchPath);
        if (onoff != 0) {
            if (packLogs(files, workingDir))
                emit beginUpload();
            else if (stopped())
                break; // the switch stays set, so the next start packs the logs
            // One setting of the switch asks for one upload, whatever became of the packing.
            zvsys::writePrivateProfileString(section, QStringLiteral("onoff"), QStringLiteral("0"), switchPath);
        }
        if (!pause(sleepTime))
            break;
    }
    qDebug() << "over ...";
}

bool UpdateLogUploader::pause(int seconds)
{
    // A "sleeptime" of 0 would have the worker read the switch file without a break.
    seconds = qMax(seconds, 1);
    QMutexLocker lock(&m_mutex);
    // The wait releases the mutex; a stop wakes it at once.
    QDeadlineTimer deadline(qint64(seconds) * m_secondMs);
    while (m_running && !deadline.hasExpired())
        m_wake.wait(&m_mutex, deadline);
    return m_running;
}

bool UpdateLogUploader::stopped()
{
    QMutexLocker lock(&m_mutex);
    return !m_running;
}

void UpdateLogUploader::zipLogs(const QMap<QString, QString> &files, const QString &dir)
{
    int fd = -1;
    writeArchive(files, dir, fd);
    if (fd >= 0)
        ::close(fd);
}

QString UpdateLogUploader::writeArchive(const QMap<QString, QString> &files, const QString &dir, int &fd)
{
    const QString name = QStringLiteral("temp.zip");
    const QString path = dir + QLatin1Char('/') + name;
    LeftoverRecord record(dir);
    // What an earlier packing left (its bytes were uploaded under the name they had already) makes
    // way; a temp.zip of anyone else's stays as it is.
    record.remove(name);
    QString failure;
    fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        failure = error == EEXIST
                      ? QStringLiteral("%1 is there already and is not the service's own: left as it is").arg(path)
                      : QStringLiteral("%1 cannot be created: %2").arg(path, qt_error_string(error));
    } else if (!record.add(name, fd, &failure)) {
        // Made a moment ago, but a killed run could not show it to be the service's.
        ::unlink(QFile::encodeName(path).constData());
        ::close(fd);
        fd = -1;
    }

    zvzip::Archive *archive = zvzip::createZip(fd);
    qDebug() << "size=" << files.size();
    QMap<QString, zvsys::OwnFile> folders;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        qDebug() << "filename = " << it.key();
        zvsys::OwnFile source = openMember(it.value(), dir, folders);
        const int ret = zvzip::zipAddFile(archive, it.key(), source.fd, MaxMemberBytes);
        zvsys::closeHandle(source);
        qDebug() << "ret" << ret;
    }
    for (zvsys::OwnFile &folder : folders)
        zvsys::closeHandle(folder);
    // A stop cuts the writing short, so that it never waits for gigabytes of logs.
    QString error;
    const int closed = zvzip::closeZip(archive, [this] { return stopped(); }, &error);
    if (failure.isEmpty() && closed != 0)
        failure = QStringLiteral("%1 could not be written: %2").arg(path, error);
    if (!failure.isEmpty() && fd >= 0) {
        record.remove(name);
        ::close(fd);
        fd = -1;
    }
    return failure;
}

bool UpdateLogUploader::packLogs(const QMap<QString, QString> &files, const QString &dir)
{
    int fd = -1;
    QString failure = writeArchive(files, dir, fd);
    const QString builtPath = dir + QStringLiteral("/temp.zip");
    LeftoverRecord record(dir);

    QCryptographicHash sha1(QCryptographicHash::Sha1);
    if (failure.isEmpty()) {
        char block[64 * 1024];
        qint64 offset = 0;
        ssize_t n = 0;
        while (!stopped() && ((n = ::pread(fd, block, sizeof block, offset)) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) {
                sha1.addData(block, int(n));
                offset += n;
            }
        }
        if (n < 0)
            failure = QStringLiteral("%1 cannot be read: %2").arg(builtPath, qt_error_string(errno));
    }
    if (fd >= 0 && (stopped() || !failure.isEmpty())) {
        // Nothing will send it.
        record.remove(QStringLiteral("temp.zip"));
        ::close(fd);
        fd = -1;
    }
    if (stopped())
        return false;
    if (!failure.isEmpty()) {
        // Without a new archive there is nothing to send; the one named before belongs to its own
        // upload.
        qWarning().noquote() << "update logs not packed, nothing uploaded:" << failure;
        return false;
    }
    const QString hash = QString::fromLatin1(sha1.result().toHex());

    // Fails when an archive of the same bytes is still there; that one is uploaded instead. The
    // record holds the archive under both names while it is moved.
    const QString fileName = hash + QStringLiteral(".zip");
    const QString filePath = dir + QLatin1Char('/') + fileName;
    const bool renamed = record.add(fileName, fd) && renameNoReplace(builtPath, filePath);
    record.forget(renamed ? QStringLiteral("temp.zip") : fileName, fd);
    ::close(fd);
    qDebug() << "rename=" << renamed;

    const QDate today = m_dateSource ? m_dateSource() : QDate::currentDate();
    const QString remote = m_ftpBaseUrl + QLatin1Char('/') + QString::number(today.year()) + QLatin1Char('/')
                           + QString::number(today.month()) + QLatin1Char('/') + hash + QStringLiteral(".zip");

    QMutexLocker lock(&m_mutex);
    m_filePath = filePath;
    m_remoteUrl = remote;
    m_archiveWaiting = true;
    return true;
}

void UpdateLogUploader::uploadImpl()
{
    QString filePath;
    QString remote;
    {
        QMutexLocker lock(&m_mutex);
        filePath = m_filePath;
        remote = m_remoteUrl;
        m_archiveWaiting = false;
    }

    // Each upload reads its own archive from disk as it sends; the file goes with its reply.
    auto *archive = new QFile(filePath);
    if (!archive->open(QIODevice::ReadOnly)) {
        delete archive;
        qDebug() << "Cannot open " << filePath;
        return;
    }

    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    m_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QT_WARNING_POP

    QUrl url(remote, QUrl::TolerantMode);
    // Logged before the account goes in, so the password never reaches the log.
    qDebug() << "url=" << remote;
    url.setPort(m_port);
    url.setUserName(m_userName, QUrl::DecodedMode);
    url.setPassword(m_password, QUrl::DecodedMode);

    QNetworkReply *reply = m_manager->put(QNetworkRequest(url), archive);
    archive->setParent(reply);
    // The archive this reply carries, which is the one to remove when it ends, even if another
    // packing has named a newer archive meanwhile.
    reply->setProperty(ArchivePathProperty, filePath);

    // A server that accepts and never answers would otherwise hold the upload and its archive
    // without end.
    ReplyLimits limits;
    limits.deadlineMs = m_uploadTimeoutMs;
    ReplyGuard::watch(reply, limits);
}

void UpdateLogUploader::replyFinished(QNetworkReply *reply)
{
    // Only the outcome is logged: the reply's error text holds the URL with the account in it.
    if (reply->error() == QNetworkReply::NoError)
        qDebug() << "success";
    else
        qDebug() << "fail";

    const QString uploaded = reply->property(ArchivePathProperty).toString();
    reply->deleteLater();
    removeArchive(uploaded);
}

void UpdateLogUploader::stopImmediately()
{
    QMutexLocker lock(&m_mutex);
    m_running = false;
    m_wake.wakeAll();
}
