#include "deployini.h"
#include "ftptestserver.h"
#include "logcapture.h"
#include "logtext.h"
#include "serviceprocess.h"
#include "updateloguploader.h"
#include "zipreader.h"

#include <system.h>

#include <QTcpServer>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString User = QStringLiteral("uploader");
const QString Password = QStringLiteral("S3cretPassw0rd16");
const QDate PackingDay(2026, 9, 15);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

const QByteArray PrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");

// Hands the entry at path, not what a symlink points to, to the user "nobody".
bool giveToNobody(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

QString folderOf(const QDate &date)
{
    return QStringLiteral("PCClientUpdate/%1/%2").arg(date.year()).arg(date.month());
}

} // namespace

// The uploader against a real FTP server on 127.0.0.1:3747, in a working directory of its own.
class tst_UpdateLogUploader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void switchUploadsOneArchive();
    void switchOffPacksNothing_data();
    void switchOffPacksNothing();
    void missingLogLeavesOnlyItsMemberOut();
    void failedUploadRemovesArchive_data();
    void failedUploadRemovesArchive();
    void identicalPackingsUploadExistingFile();
    void unopenableArchiveSendsNothing();
    void monthFolderWithoutLeadingZero_data();
    void monthFolderWithoutLeadingZero();
    void overlappingUploadsEachRemoveTheirArchive();
    void largeLogsArriveIntact();
    void logsNotOursAreLeftOut_data();
    void logsNotOursAreLeftOut();
    void silentServerEndsAsFailure_data();
    void silentServerEndsAsFailure();
    void stopWakesSleepingWorker();
    void zeroSleeptimeStillPauses();
    void failedPackingSendsNothing();
    void usersFilesWithArchiveNamesStay_data();
    void usersFilesWithArchiveNamesStay();
    void serviceRemovesWhatKilledRunLeft_data();
    void serviceRemovesWhatKilledRunLeft();
    void serviceUploadsSwitchedLogs();
    void serviceStopsPromptlyWhileUploaderSleeps();
    void serviceLeavesPlantedLogsOutAndStops();
    void serviceStopsPromptlyWhilePacking();
    void serviceStopDuringTransferKeepsSwitch();

private:
    // The debug lines since this test function began, from whichever thread.
    QStringList lines() const { return m_log->qtMessages(QtDebugMsg); }
    UpdateLogUploader *makeUploader(const QString &filePath = QString());
    QMap<QString, QString> memberTable() const;
    QString logPath(const QString &name) const;
    QString logDir() const { return QDir::tempPath() + QStringLiteral("/ZolvaUpdateLog"); }
    void writeLogs();
    QString switchPath() const { return m_work->filePath(QStringLiteral("temp.ini")); }
    QStringList localArchives() const;
    // Every entry of folder with what it holds: a file's bytes, a link's target, "<folder>".
    static QMap<QString, QByteArray> entries(const QString &folder);
    void makeLogsHuge();
    // A server on the upload port that accepts the connection and never says a word.
    bool listenSilently(QTcpServer &silent);
    // The archives the server holds in folder (relative to its root).
    QStringList stored(const QString &folder) const;
    // The archive at path carries these members, in this order, and is named after its SHA-1.
    void verifyArchive(const QString &path, const QList<QPair<QString, QByteArray>> &expected);

    QScopedPointer<LogCapture> m_log;
    QTemporaryDir m_deployDir;
    QTemporaryDir m_ftpRoot;
    QScopedPointer<FtpTestServer> m_server;
    QScopedPointer<QTemporaryDir> m_work;
    QTemporaryDir m_home; // a private key that another user would like to receive
    QScopedPointer<UpdateLogUploader> m_uploader;
    QString m_startDir;
    QByteArray m_logs[3];
};

void tst_UpdateLogUploader::initTestCase()
{
    QVERIFY(m_deployDir.isValid() && m_ftpRoot.isValid());
    QVERIFY(useDeployIni(m_deployDir.path(),
                         "[Upload]\nhost=127.0.0.1\nuser=" + User.toUtf8() + "\npassword=" + Password.toUtf8() + "\n"));

    m_log.reset(new LogCapture);
    m_server.reset(new FtpTestServer(m_ftpRoot.path(), User, Password));
    m_startDir = QDir::currentPath();
}

void tst_UpdateLogUploader::cleanupTestCase()
{
    m_log.reset();
}

void tst_UpdateLogUploader::init()
{
    m_log->clear();
    if (!m_server->isRunning()) {
        m_server->setPassword(Password);
        QVERIFY(m_server->start());
    }

    // The server has the year and month folders the uploads need; it creates none itself.
    QDir root(m_ftpRoot.path());
    QVERIFY(QDir(root.filePath(QStringLiteral("PCClientUpdate"))).removeRecursively());
    const QDate today = QDate::currentDate();
    for (const QDate &date : {PackingDay, QDate(2026, 12, 1), QDate(2027, 1, 31), today, today.addDays(1)})
        QVERIFY(root.mkpath(folderOf(date)));

    m_work.reset(new QTemporaryDir);
    QVERIFY(m_work->isValid());
    QVERIFY(QDir::setCurrent(m_work->path()));

    QDir logDir(this->logDir());
    if (QFileInfo(logDir.path()).isSymLink())
        QVERIFY(QFile::remove(logDir.path()));
    QVERIFY(logDir.removeRecursively());
    QVERIFY(logDir.mkpath(QStringLiteral(".")));
    QCOMPARE(::chmod(QFile::encodeName(logDir.path()).constData(), 0700), 0); // whatever the umask
    const QByteArray line = QByteArray::number(QRandomGenerator::global()->generate64());
    m_logs[0] = "[error] download failed " + line + "\r\n";
    m_logs[1] = QByteArray("[info] checking for updates\r\n").repeated(50) + line;
    m_logs[2] = "[warning] disk almost full " + line + "\r\n";
}

void tst_UpdateLogUploader::cleanup()
{
    m_uploader.reset();
    QDir::setCurrent(m_startDir);
}

UpdateLogUploader *tst_UpdateLogUploader::makeUploader(const QString &filePath)
{
    m_uploader.reset(new UpdateLogUploader(filePath));
    m_uploader->setDateSource([] { return PackingDay; });
    m_uploader->setSecondLength(10);
    return m_uploader.data();
}

QMap<QString, QString> tst_UpdateLogUploader::memberTable() const
{
    return {{QStringLiteral("temp.ini"), switchPath()},
            {QStringLiteral("update_error.log"), logPath(QStringLiteral("update_error.log"))},
            {QStringLiteral("update_info.log"), logPath(QStringLiteral("update_info.log"))},
            {QStringLiteral("update_warning.log"), logPath(QStringLiteral("update_warning.log"))}};
}

QString tst_UpdateLogUploader::logPath(const QString &name) const
{
    return QDir::tempPath() + QStringLiteral("/ZolvaUpdateLog/") + name;
}

void tst_UpdateLogUploader::writeLogs()
{
    writeAll(logPath(QStringLiteral("update_error.log")), m_logs[0]);
    writeAll(logPath(QStringLiteral("update_info.log")), m_logs[1]);
    writeAll(logPath(QStringLiteral("update_warning.log")), m_logs[2]);
}

QStringList tst_UpdateLogUploader::localArchives() const
{
    return QDir(m_work->path()).entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name);
}

QMap<QString, QByteArray> tst_UpdateLogUploader::entries(const QString &folder)
{
    QMap<QString, QByteArray> result;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        result.insert(entry.fileName(), entry.isSymLink() ? "-> " + QFile::encodeName(entry.symLinkTarget())
                                        : entry.isDir()   ? QByteArray("<folder>")
                                                          : readAll(entry.filePath()));
    }
    return result;
}

void tst_UpdateLogUploader::makeLogsHuge()
{
    // Three logs of the largest size packed, sparse so they cost no disk: deflating them takes
    // many seconds.
    for (const QString &name : {QStringLiteral("update_error.log"), QStringLiteral("update_info.log"),
                                QStringLiteral("update_warning.log")}) {
        QFile log(logPath(name));
        QVERIFY(log.open(QIODevice::WriteOnly) && log.resize(UpdateLogUploader::MaxMemberBytes));
    }
}

bool tst_UpdateLogUploader::listenSilently(QTcpServer &silent)
{
    m_server->stop();
    if (silent.listen(QHostAddress::LocalHost, 3747))
        return true;
    qWarning("%s", qPrintable(silent.errorString()));
    return false;
}

QStringList tst_UpdateLogUploader::stored(const QString &folder) const
{
    return QDir(QDir(m_ftpRoot.path()).filePath(folder)).entryList(QDir::Files, QDir::Name);
}

void tst_UpdateLogUploader::verifyArchive(const QString &path, const QList<QPair<QString, QByteArray>> &expected)
{
    const QByteArray bytes = readAll(path);
    QCOMPARE(QFileInfo(path).fileName(),
             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex() + ".zip"));
    QList<ZipMember> members;
    QVERIFY(readZip(path, members));
    QCOMPARE(members.size(), expected.size());
    for (int i = 0; i < members.size(); ++i) {
        QCOMPARE(members.at(i).name, expected.at(i).first);
        QCOMPARE(members.at(i).bytes, expected.at(i).second);
        QCOMPARE(members.at(i).method, int(ZIP_CM_DEFLATE));
    }
}

void tst_UpdateLogUploader::switchUploadsOneArchive()
{
    const QByteArray ini("; written by the updater\r\n\r\n[UpdateLog]\r\n  OnOff = 1\r\nsleeptime=1\r\n[other]\r\nonoff=1\r\n");
    writeAll(switchPath(), ini);
    writeLogs();

    UpdateLogUploader *uploader = makeUploader();
    uploader->start();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);
    QTest::qWait(200); // many one-second passes of 10 ms

    const QStringList files = stored(folderOf(PackingDay));
    QCOMPARE(files.size(), 1);
    const QString hash = files.first().chopped(4);
    verifyArchive(QDir(m_ftpRoot.path()).filePath(folderOf(PackingDay) + QLatin1Char('/') + files.first()),
                  {{QStringLiteral("temp.ini"), ini},
                   {QStringLiteral("update_error.log"), m_logs[0]},
                   {QStringLiteral("update_info.log"), m_logs[1]},
                   {QStringLiteral("update_warning.log"), m_logs[2]}});

    // One packing, one upload, in this order of lines.
    const QStringList expectedLines = {
        QStringLiteral("size= 4"),
        QStringLiteral("filename =  \"temp.ini\""), QStringLiteral("ret 0"),
        QStringLiteral("filename =  \"update_error.log\""), QStringLiteral("ret 0"),
        QStringLiteral("filename =  \"update_info.log\""), QStringLiteral("ret 0"),
        QStringLiteral("filename =  \"update_warning.log\""), QStringLiteral("ret 0"),
        QStringLiteral("rename= true"),
        QStringLiteral("url= \"ftp://127.0.0.1/PCClientUpdate/2026/9/%1.zip\"").arg(hash),
        QStringLiteral("success"),
    };
    QCOMPARE(lines(), expectedLines);

    QCOMPARE(readAll(switchPath()), QByteArray(ini).replace("OnOff = 1", "OnOff = 0"));
    QCOMPARE(localArchives(), QStringList());

    m_uploader.reset();
    QCOMPARE(lines().last(), QStringLiteral("over ..."));
    for (const QString &line : lines())
        QVERIFY2(!line.contains(Password), qPrintable(line));
}

void tst_UpdateLogUploader::switchOffPacksNothing_data()
{
    QTest::addColumn<QByteArray>("ini"); // null: no file

    QTest::newRow("no temp.ini") << QByteArray();
    QTest::newRow("onoff 0") << QByteArray("[updateLog]\r\nonoff=0\r\nsleeptime=1\r\n");
    QTest::newRow("onoff missing") << QByteArray("[updateLog]\r\nsleeptime=1\r\n");
    QTest::newRow("onoff elsewhere") << QByteArray("[other]\r\nonoff=1\r\n[updateLog]\r\nsleeptime=1\r\n");
}

void tst_UpdateLogUploader::switchOffPacksNothing()
{
    QFETCH(QByteArray, ini);
    if (!ini.isNull())
        writeAll(switchPath(), ini);
    writeLogs();

    UpdateLogUploader *uploader = makeUploader();
    uploader->start();
    QTest::qWait(300);
    m_uploader.reset();

    QCOMPARE(lines(), QStringList{QStringLiteral("over ...")});
    QCOMPARE(QDir(m_work->path()).entryList(QDir::Files), ini.isNull() ? QStringList() : QStringList{"temp.ini"});
    QCOMPARE(readAll(switchPath()), ini.isNull() ? QByteArray() : ini);
    QCOMPARE(stored(folderOf(PackingDay)), QStringList());
}

void tst_UpdateLogUploader::missingLogLeavesOnlyItsMemberOut()
{
    const QByteArray ini("[updateLog]\nonoff=1\n");
    writeAll(switchPath(), ini);
    writeLogs();
    QVERIFY(QFile::remove(logPath(QStringLiteral("update_info.log"))));

    UpdateLogUploader *uploader = makeUploader();
    uploader->packLogs(memberTable(), m_work->path());
    emit uploader->beginUpload();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);

    const QStringList all = lines();
    const int info = all.indexOf(QStringLiteral("filename =  \"update_info.log\""));
    QVERIFY(info >= 0);
    QVERIFY(all.at(info + 1).startsWith(QStringLiteral("ret ")));
    QVERIFY(all.at(info + 1) != QStringLiteral("ret 0"));
    QCOMPARE(all.count(QStringLiteral("ret 0")), 3);

    const QStringList files = stored(folderOf(PackingDay));
    QCOMPARE(files.size(), 1);
    verifyArchive(QDir(m_ftpRoot.path()).filePath(folderOf(PackingDay) + QLatin1Char('/') + files.first()),
                  {{QStringLiteral("temp.ini"), ini},
                   {QStringLiteral("update_error.log"), m_logs[0]},
                   {QStringLiteral("update_warning.log"), m_logs[2]}});
}

void tst_UpdateLogUploader::failedUploadRemovesArchive_data()
{
    QTest::addColumn<bool>("serverUp");

    QTest::newRow("wrong password") << true;
    QTest::newRow("no server") << false;
}

void tst_UpdateLogUploader::failedUploadRemovesArchive()
{
    QFETCH(bool, serverUp);

    m_server->stop();
    if (serverUp) {
        m_server->setPassword(QStringLiteral("SomeOtherPassw0rd"));
        QVERIFY(m_server->start());
    }

    writeAll(switchPath(), "[updateLog]\nonoff=1\nsleeptime=1\n");
    writeLogs();
    UpdateLogUploader *uploader = makeUploader();
    uploader->start();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("fail")), 10000);
    QTRY_COMPARE(zvsys::getPrivateProfileInt("updateLog", "onoff", 9, switchPath()), 0);
    QCOMPARE(localArchives(), QStringList());
    QCOMPARE(stored(folderOf(PackingDay)), QStringList());

    // The next setting of the switch uploads normally.
    m_server->setPassword(Password);
    QVERIFY(m_server->start());
    writeAll(switchPath(), "[updateLog]\nonoff=2\nsleeptime=1\n");
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);
    const QStringList files = stored(folderOf(PackingDay));
    QCOMPARE(files.size(), 1);
    verifyArchive(QDir(m_ftpRoot.path()).filePath(folderOf(PackingDay) + QLatin1Char('/') + files.first()),
                  {{QStringLiteral("temp.ini"), "[updateLog]\nonoff=2\nsleeptime=1\n"},
                   {QStringLiteral("update_error.log"), m_logs[0]},
                   {QStringLiteral("update_info.log"), m_logs[1]},
                   {QStringLiteral("update_warning.log"), m_logs[2]}});
    QCOMPARE(localArchives(), QStringList());
    for (const QString &line : lines())
        QVERIFY2(!line.contains(Password), qPrintable(line));
}

void tst_UpdateLogUploader::identicalPackingsUploadExistingFile()
{
    writeAll(switchPath(), "[updateLog]\nonoff=1\n");
    writeLogs();

    UpdateLogUploader *uploader = makeUploader();
    uploader->packLogs(memberTable(), m_work->path());
    const QStringList first = localArchives();
    QCOMPARE(first.size(), 1);
    uploader->packLogs(memberTable(), m_work->path());
    QCOMPARE(lines().filter(QStringLiteral("rename=")),
             (QStringList{QStringLiteral("rename= true"), QStringLiteral("rename= false")}));
    QCOMPARE(localArchives(), (QStringList{first.first(), QStringLiteral("temp.zip")}));
    const QByteArray bytes = readAll(m_work->filePath(first.first()));

    emit uploader->beginUpload();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);
    QCOMPARE(stored(folderOf(PackingDay)), first);
    QCOMPARE(readAll(QDir(m_ftpRoot.path()).filePath(folderOf(PackingDay) + QLatin1Char('/') + first.first())), bytes);
    QCOMPARE(localArchives(), QStringList{QStringLiteral("temp.zip")});
    QCOMPARE(readAll(m_work->filePath(QStringLiteral("temp.zip"))), bytes);

    // The service's own, so the next start removes it.
    writeAll(switchPath(), "[updateLog]\nonoff=0\n");
    makeUploader()->start();
    m_uploader.reset();
    QCOMPARE(localArchives(), QStringList());
}

void tst_UpdateLogUploader::unopenableArchiveSendsNothing()
{
    writeAll(switchPath(), "[updateLog]\nonoff=1\n");
    writeLogs();

    UpdateLogUploader *uploader = makeUploader(QStringLiteral(""));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^update logs not packed, nothing uploaded: .*/no/such/folder/temp\\.zip cannot be created: No such file or directory$")));
    QVERIFY(!uploader->packLogs(memberTable(), m_work->filePath(QStringLiteral("no/such/folder"))));
    QTest::ignoreMessage(QtWarningMsg, "QFSFileEngine::open: No file name specified");
    emit uploader->beginUpload();
    QVERIFY(m_log->qtMessages(QtWarningMsg).first().startsWith(QStringLiteral("update logs not packed")));

    QVERIFY(lines().contains(QStringLiteral("Cannot open  \"\"")));
    QCOMPARE(lines().count(QStringLiteral("ret 0")), 0);
    QCOMPARE(lines().filter(QStringLiteral("ret ")).size(), 4);
    QCOMPARE(lines().filter(QStringLiteral("url=")), QStringList());
    QTest::qWait(200);
    QCOMPARE(lines().filter(QRegularExpression(QStringLiteral("^(success|fail)$"))), QStringList());
    QCOMPARE(stored(folderOf(PackingDay)), QStringList());
}

void tst_UpdateLogUploader::monthFolderWithoutLeadingZero_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("folder");

    QTest::newRow("September") << QDate(2026, 9, 30) << "PCClientUpdate/2026/9";
    QTest::newRow("December") << QDate(2026, 12, 1) << "PCClientUpdate/2026/12";
    QTest::newRow("January") << QDate(2027, 1, 31) << "PCClientUpdate/2027/1";
}

void tst_UpdateLogUploader::monthFolderWithoutLeadingZero()
{
    QFETCH(QDate, day);
    QFETCH(QString, folder);

    writeAll(switchPath(), "[updateLog]\nonoff=1\n");
    writeLogs();
    UpdateLogUploader *uploader = makeUploader();
    uploader->setDateSource([day] { return day; });
    uploader->packLogs(memberTable(), m_work->path());
    emit uploader->beginUpload();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);

    const QStringList files = stored(folder);
    QCOMPARE(files.size(), 1);
    QCOMPARE(lines().filter(QStringLiteral("url=")),
             QStringList{QStringLiteral("url= \"ftp://127.0.0.1/%1/%2\"").arg(folder, files.first())});
}

void tst_UpdateLogUploader::overlappingUploadsEachRemoveTheirArchive()
{
    writeAll(switchPath(), "[updateLog]\nonoff=1\n");
    writeLogs();
    UpdateLogUploader *uploader = makeUploader();
    uploader->packLogs(memberTable(), m_work->path());
    emit uploader->beginUpload();

    // A second packing while the first upload is still under way.
    writeAll(logPath(QStringLiteral("update_error.log")), "[error] another one\r\n");
    uploader->packLogs(memberTable(), m_work->path());
    emit uploader->beginUpload();

    QTRY_COMPARE_WITH_TIMEOUT(lines().count(QStringLiteral("success")), 2, 10000);
    QCOMPARE(stored(folderOf(PackingDay)).size(), 2);
    QCOMPARE(localArchives(), QStringList());
}

void tst_UpdateLogUploader::largeLogsArriveIntact()
{
    // Logs far beyond what would sensibly be held in memory, in an archive larger than any
    // buffer of the upload.
    const QByteArray ini("[updateLog]\nonoff=1\n");
    writeAll(switchPath(), ini);
    m_logs[0] = generatedLog(24 * 1024 * 1024, 1);
    m_logs[1] = generatedLog(40 * 1024 * 1024, 2);
    writeLogs();

    UpdateLogUploader *uploader = makeUploader();
    uploader->packLogs(memberTable(), m_work->path());
    emit uploader->beginUpload();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 60000);

    const QStringList files = stored(folderOf(PackingDay));
    QCOMPARE(files.size(), 1);
    verifyArchive(QDir(m_ftpRoot.path()).filePath(folderOf(PackingDay) + QLatin1Char('/') + files.first()),
                  {{QStringLiteral("temp.ini"), ini},
                   {QStringLiteral("update_error.log"), m_logs[0]},
                   {QStringLiteral("update_info.log"), m_logs[1]},
                   {QStringLiteral("update_warning.log"), m_logs[2]}});
    QCOMPARE(localArchives(), QStringList());
}

void tst_UpdateLogUploader::logsNotOursAreLeftOut_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("othersPacked"); // the error and warning logs
    QTest::addColumn<QStringList>("refusals"); // one warning each, what follows the log folder's path

    QTest::newRow("another user's folder")
        << "foreign folder" << false << QStringList{" belongs to the user nobody (uid "};
    QTest::newRow("folder open to all") << "open folder" << false << QStringList{" is writable by other users"};
    QTest::newRow("symlinked folder") << "symlinked folder" << false << QStringList{" is a symbolic link, not a folder"};
    QTest::newRow("links, a FIFO and another user's file")
        << "planted files" << false
        << QStringList{"/update_error.log is a symbolic link, not a regular file; it belongs to the user nobody",
                       "/update_info.log is a FIFO, not a regular file",
                       "/update_warning.log belongs to the user nobody"};
    QTest::newRow("a log over the limit")
        << "huge log" << true
        << QStringList{QStringLiteral("/update_info.log holds %1 bytes, more than the %2 an archive member may have")
                           .arg(UpdateLogUploader::MaxMemberBytes + 1)
                           .arg(UpdateLogUploader::MaxMemberBytes)};
}

void tst_UpdateLogUploader::logsNotOursAreLeftOut()
{
    QFETCH(QString, plant);
    QFETCH(bool, othersPacked);
    QFETCH(QStringList, refusals);
    if (::geteuid() != 0 && (plant == QLatin1String("foreign folder") || plant == QLatin1String("planted files")))
        QSKIP("handing files to another user needs root");

    const QByteArray ini("[updateLog]\nonoff=1\n");
    writeAll(switchPath(), ini);
    writeLogs();
    const QString key = m_home.filePath(QStringLiteral("id_rsa"));
    writeAll(key, PrivateKey);
    if (plant == QLatin1String("foreign folder")) {
        QVERIFY(giveToNobody(logDir()));
    } else if (plant == QLatin1String("open folder")) {
        QCOMPARE(::chmod(QFile::encodeName(logDir()).constData(), 0777), 0);
    } else if (plant == QLatin1String("symlinked folder")) {
        QVERIFY(QDir().rename(logDir(), m_home.filePath(QStringLiteral("logs"))));
        QVERIFY(QFile::link(m_home.filePath(QStringLiteral("logs")), logDir()));
    } else if (plant == QLatin1String("planted files")) {
        for (const QString &name : {QStringLiteral("update_error.log"), QStringLiteral("update_info.log")})
            QVERIFY(QFile::remove(logPath(name)));
        QVERIFY(QFile::link(key, logPath(QStringLiteral("update_error.log"))));
        QCOMPARE(::mkfifo(QFile::encodeName(logPath(QStringLiteral("update_info.log"))).constData(), 0600), 0);
        for (const QString &name : {QStringLiteral("update_error.log"), QStringLiteral("update_warning.log")})
            QVERIFY(giveToNobody(logPath(name)));
    } else {
        QFile huge(logPath(QStringLiteral("update_info.log")));
        QVERIFY(huge.resize(UpdateLogUploader::MaxMemberBytes + 1)); // sparse: costs no disk
    }

    for (const QString &refusal : refusals)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
            QLatin1Char('^') + QRegularExpression::escape("left out of the archive: " + logDir() + refusal)));
    makeUploader()->packLogs(memberTable(), m_work->path());

    const QStringList archives = localArchives();
    QCOMPARE(archives.size(), 1);
    QList<QPair<QString, QByteArray>> expected{{QStringLiteral("temp.ini"), ini}};
    if (othersPacked)
        expected << qMakePair(QStringLiteral("update_error.log"), m_logs[0])
                 << qMakePair(QStringLiteral("update_warning.log"), m_logs[2]);
    verifyArchive(m_work->filePath(archives.first()), expected);

    QCOMPARE(m_log->qtMessages(QtWarningMsg).size(), refusals.size());
    QCOMPARE(lines().filter(QRegularExpression(QStringLiteral("^ret "))).size(), 4);
}

void tst_UpdateLogUploader::silentServerEndsAsFailure_data()
{
    QTest::addColumn<bool>("stop");

    QTest::newRow("deadline") << false;
    QTest::newRow("stop") << true;
}

void tst_UpdateLogUploader::silentServerEndsAsFailure()
{
    QFETCH(bool, stop);

    // Accepts the upload's connection and never says a word.
    QTcpServer silent;
    QVERIFY(listenSilently(silent));

    writeAll(switchPath(), "[updateLog]\nonoff=1\n");
    writeLogs();
    UpdateLogUploader *uploader = makeUploader();
    if (!stop) {
        uploader->setUploadTimeout(300);
        // Named without the account.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "^web request to ftp://127\\.0\\.0\\.1:3747/PCClientUpdate/\\d+/\\d+/[0-9a-f]{40}\\.zip aborted: deadline of 300 ms passed$")));
    }
    uploader->packLogs(memberTable(), m_work->path());
    emit uploader->beginUpload();
    QTRY_VERIFY(silent.hasPendingConnections());
    QCOMPARE(localArchives().size(), 1);

    if (stop)
        m_uploader.reset();
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("fail")), 10000);
    QCOMPARE(localArchives(), QStringList());
    QVERIFY(!lines().contains(QStringLiteral("success")));
}

void tst_UpdateLogUploader::stopWakesSleepingWorker()
{
    writeAll(switchPath(), "[updateLog]\nonoff=0\nsleeptime=3600\n");
    UpdateLogUploader *uploader = makeUploader();
    uploader->setSecondLength(1000);
    uploader->start();
    QTest::qWait(100);
    QVERIFY(uploader->isRunning());

    QVERIFY(QMetaObject::invokeMethod(uploader, "stopImmediately", Qt::DirectConnection));
    QVERIFY(uploader->wait(5000));
    QCOMPARE(lines(), QStringList{QStringLiteral("over ...")});
}

void tst_UpdateLogUploader::zeroSleeptimeStillPauses()
{
    writeAll(switchPath(), "[updateLog]\nonoff=0\nsleeptime=0\n");
    writeLogs();
    UpdateLogUploader *uploader = makeUploader();
    uploader->setSecondLength(1000);
    uploader->start();
    QTest::qWait(100);
    // A worker that reads the file without a break packs at once; one that pauses, a second later.
    writeAll(switchPath(), "[updateLog]\nonoff=1\nsleeptime=0\n");
    QTest::qWait(400);
    QVERIFY2(!lines().contains(QStringLiteral("size= 4")), qPrintable(lines().join('|')));
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);
}

void tst_UpdateLogUploader::failedPackingSendsNothing()
{
    // The first archive's upload hangs on a server that never answers, so that archive is still on
    // disk when the next packing fails.
    QTcpServer silent;
    QVERIFY(listenSilently(silent));
    writeAll(switchPath(), "[updateLog]\nonoff=1\nsleeptime=1\n");
    writeLogs();
    UpdateLogUploader *uploader = makeUploader();
    uploader->start();
    QTRY_VERIFY(silent.hasPendingConnections());
    QTRY_COMPARE(zvsys::getPrivateProfileInt("updateLog", "onoff", 9, switchPath()), 0);

    // A folder where the archive is built: it cannot be created, not even by root.
    QVERIFY(QDir(m_work->path()).mkdir(QStringLiteral("temp.zip")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^update logs not packed, nothing uploaded: .*/temp\\.zip is there already and is not the service's own: left as it is$")));
    writeAll(switchPath(), "[updateLog]\nonoff=1\nsleeptime=1\n");
    QTRY_COMPARE(zvsys::getPrivateProfileInt("updateLog", "onoff", 9, switchPath()), 0);
    QTest::qWait(200); // time for a second upload to go out, if one were asked for

    QCOMPARE(lines().count(QStringLiteral("size= 4")), 2);
    QCOMPARE(lines().filter(QStringLiteral("url=")).size(), 1);
    QCOMPARE(m_log->qtMessages(QtWarningMsg).size(), 1);
}

void tst_UpdateLogUploader::usersFilesWithArchiveNamesStay_data()
{
    QTest::addColumn<QByteArray>("ini"); // null: no temp.ini
    QTest::addColumn<bool>("userTempZip");
    QTest::addColumn<bool>("recordedBefore"); // a temp.zip of the service's was removed by the user
    QTest::addColumn<bool>("uploaded");

    QTest::newRow("no upload asked") << QByteArray() << true << false << false;
    QTest::newRow("where the service's archive was") << QByteArray() << true << true << false;
    QTest::newRow("an upload in between") << QByteArray("[updateLog]\nonoff=1\nsleeptime=1\n") << false << false << true;
    QTest::newRow("temp.zip in the way") << QByteArray("[updateLog]\nonoff=1\nsleeptime=1\n") << true << false << false;
}

void tst_UpdateLogUploader::usersFilesWithArchiveNamesStay()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, userTempZip);
    QFETCH(bool, recordedBefore);
    QFETCH(bool, uploaded);

    writeLogs();
    if (recordedBefore) {
        makeUploader()->zipLogs(memberTable(), m_work->path());
        QVERIFY(QFile::remove(m_work->filePath(QStringLiteral("temp.zip"))));
        m_log->clear();
    }
    if (!ini.isNull())
        writeAll(switchPath(), ini);

    // The user's own files that carry the names of the service's archives, a copy of an archive
    // named after its SHA-1 among them; links and a folder of such names.
    const QByteArray copy = "PK\x05\x06" + QByteArray(18, '\0');
    const QStringList names = {QStringLiteral("temp.zip.part"), QStringLiteral("temp.zip.bak"),
                               QStringLiteral("temp.zip.abc123"),
                               QStringLiteral("0123456789abcdef0123456789abcdef01234567.zip"),
                               QString::fromLatin1(QCryptographicHash::hash(copy, QCryptographicHash::Sha1).toHex() + ".zip")};
    for (const QString &name : names)
        writeAll(m_work->filePath(name), name == names.last() ? copy : "the user's " + name.toUtf8());
    if (userTempZip)
        writeAll(m_work->filePath(QStringLiteral("temp.zip")), "the user's temp.zip");
    const QString key = m_home.filePath(QStringLiteral("id_rsa"));
    writeAll(key, PrivateKey);
    QVERIFY(QFile::link(key, m_work->filePath(QStringLiteral("temp.zip.XYZ123"))));
    QVERIFY(QFile::link(key, m_work->filePath(QStringLiteral("fedcba9876543210fedcba9876543210fedcba98.zip"))));
    QVERIFY(QDir(m_work->path()).mkdir(QStringLiteral("temp.zip.d")));
    QMap<QString, QByteArray> before = entries(m_work->path());
    before.remove(QStringLiteral("temp.ini"));

    if (userTempZip && !ini.isNull())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral(
            "update logs not packed, nothing uploaded: %1 is there already and is not the service's own: left as it is")
            .arg(m_work->filePath(QStringLiteral("temp.zip")))));
    makeUploader()->start();
    if (uploaded)
        QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("success")), 10000);
    else if (!ini.isNull())
        QTRY_VERIFY(!m_log->qtMessages(QtWarningMsg).isEmpty());
    QTest::qWait(100); // many passes of 10 ms
    m_uploader.reset();
    makeUploader()->start(); // and the next start
    m_uploader.reset();

    QMap<QString, QByteArray> after = entries(m_work->path());
    after.remove(QStringLiteral("temp.ini"));
    QCOMPARE(after, before);
    QCOMPARE(readAll(key), PrivateKey);
    QCOMPARE(m_log->qtMessages(QtInfoMsg), QStringList());
    QCOMPARE(stored(folderOf(PackingDay)).size(), uploaded ? 1 : 0);
    if (!ini.isNull())
        QCOMPARE(zvsys::getPrivateProfileInt("updateLog", "onoff", 9, switchPath()), 0);
}

void tst_UpdateLogUploader::serviceRemovesWhatKilledRunLeft_data()
{
    QTest::addColumn<bool>("whilePacking"); // else while the archive is being sent

    QTest::newRow("killed while packing") << true;
    QTest::newRow("killed while uploading") << false;
}

void tst_UpdateLogUploader::serviceRemovesWhatKilledRunLeft()
{
    QFETCH(bool, whilePacking);

    QTcpServer silent;
    if (whilePacking) {
        makeLogsHuge();
    } else {
        QVERIFY(listenSilently(silent));
        writeLogs();
    }
    ServiceProcess killed;
    killed.setDeployIni("[Upload]\nhost=127.0.0.1\nuser=" + User + "\npassword=" + Password + "\n");
    const QDir work(killed.workingDirectory());
    writeAll(work.filePath(QStringLiteral("temp.ini")), "[updateLog]\nonoff=1\n");
    const QStringList usersNames = {QStringLiteral("temp.zip.part"), QStringLiteral("temp.zip.bak"),
                                    QStringLiteral("0123456789abcdef0123456789abcdef01234567.zip")};
    for (const QString &name : usersNames)
        writeAll(work.filePath(name), "the user's " + name.toUtf8());
    QVERIFY(killed.start());
    QVERIFY2(killed.waitUntilRunning(), killed.output().constData());
    if (whilePacking)
        QTRY_COMPARE_WITH_TIMEOUT(killed.output().count("\nret 0"), 4, 10000);
    else
        QTRY_VERIFY(silent.hasPendingConnections());
    killed.kill();

    QStringList leftovers = work.entryList({QStringLiteral("*.zip")}, QDir::Files);
    for (const QString &name : usersNames)
        leftovers.removeOne(name);
    QCOMPARE(leftovers.size(), 1);
    if (whilePacking)
        QCOMPARE(leftovers.first(), QStringLiteral("temp.zip"));

    // The next start, asked for no upload.
    writeAll(work.filePath(QStringLiteral("temp.ini")), "[updateLog]\nonoff=0\n");
    QMap<QString, QByteArray> users = entries(work.path());
    users.remove(leftovers.first());
    ServiceProcess next;
    next.setWorkingDirectory(work.path());
    QVERIFY(next.start());
    QVERIFY2(next.waitUntilRunning(), next.output().constData());
    const QByteArray removed = "removed what an earlier run left behind: " + QFile::encodeName(work.filePath(leftovers.first()));
    QTRY_VERIFY2(next.output().contains(removed), next.output().constData());
    QVERIFY(next.stop());
    QCOMPARE(entries(work.path()), users);
}

void tst_UpdateLogUploader::serviceUploadsSwitchedLogs()
{
    ServiceProcess service;
    service.setDeployIni("[Upload]\nhost=127.0.0.1\nuser=" + User + "\npassword=" + Password + "\n");
    const QString switchFile = QDir(service.workingDirectory()).filePath(QStringLiteral("temp.ini"));
    const QByteArray ini("[updateLog]\r\nonoff=1\r\nsleeptime=60\r\n");
    writeAll(switchFile, ini);
    writeLogs();

    const QDate today = QDate::currentDate();
    QVERIFY(service.start());
    QVERIFY2(service.waitUntilRunning(), service.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(!stored(folderOf(today)).isEmpty() || !stored(folderOf(today.addDays(1))).isEmpty(), 15000);
    QTRY_VERIFY(QDir(service.workingDirectory()).entryList({QStringLiteral("*.zip")}, QDir::Files).isEmpty());

    QString folder = folderOf(today);
    if (stored(folder).isEmpty())
        folder = folderOf(today.addDays(1));
    const QStringList files = stored(folder);
    QCOMPARE(files.size(), 1);
    verifyArchive(QDir(m_ftpRoot.path()).filePath(folder + QLatin1Char('/') + files.first()),
                  {{QStringLiteral("temp.ini"), ini},
                   {QStringLiteral("update_error.log"), m_logs[0]},
                   {QStringLiteral("update_info.log"), m_logs[1]},
                   {QStringLiteral("update_warning.log"), m_logs[2]}});
    QCOMPARE(readAll(switchFile), QByteArray("[updateLog]\r\nonoff=0\r\nsleeptime=60\r\n"));

    QVERIFY(service.stop());
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
    const QByteArray output = service.output();
    QVERIFY2(output.contains("success"), output.constData());
    QVERIFY(!output.contains(Password.toUtf8()));
}

void tst_UpdateLogUploader::serviceStopsPromptlyWhileUploaderSleeps()
{
    ServiceProcess service;
    writeAll(QDir(service.workingDirectory()).filePath(QStringLiteral("temp.ini")), "[updateLog]\nsleeptime=3600\n");
    QVERIFY(service.start());
    QVERIFY(service.waitUntilRunning());
    QTest::qWait(200);

    QVERIFY(service.stop(5000)); // an hour's pause is cut short
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
    QVERIFY(service.output().contains("over ..."));
}

void tst_UpdateLogUploader::serviceLeavesPlantedLogsOutAndStops()
{
    if (::geteuid() != 0)
        QSKIP("handing files to another user needs root");

    // Another user got to the shared folder first: links to a private key and to an endless
    // device, and a FIFO that nobody writes to.
    const QString key = m_home.filePath(QStringLiteral("id_rsa"));
    writeAll(key, PrivateKey);
    QVERIFY(QDir(logDir()).removeRecursively());
    QVERIFY(QDir().mkdir(logDir()));
    QVERIFY(QFile::link(key, logPath(QStringLiteral("update_error.log"))));
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), logPath(QStringLiteral("update_info.log"))));
    QCOMPARE(::mkfifo(QFile::encodeName(logPath(QStringLiteral("update_warning.log"))).constData(), 0666), 0);
    for (const QString &name : {QStringLiteral("update_error.log"), QStringLiteral("update_info.log"),
                                QStringLiteral("update_warning.log")})
        QVERIFY(giveToNobody(logPath(name)));
    QVERIFY(giveToNobody(logDir()));

    ServiceProcess service;
    service.setDeployIni("[Upload]\nhost=127.0.0.1\nuser=" + User + "\npassword=" + Password + "\n");
    const QByteArray ini("[updateLog]\nonoff=1\nsleeptime=60\n");
    writeAll(QDir(service.workingDirectory()).filePath(QStringLiteral("temp.ini")), ini);
    const QDate today = QDate::currentDate();
    QVERIFY(service.start());
    QVERIFY2(service.waitUntilRunning(), service.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(service.output().contains("success"), 15000);

    QString folder = folderOf(today);
    if (stored(folder).isEmpty())
        folder = folderOf(today.addDays(1));
    const QStringList files = stored(folder);
    QCOMPARE(files.size(), 1);
    verifyArchive(QDir(m_ftpRoot.path()).filePath(folder + QLatin1Char('/') + files.first()),
                  {{QStringLiteral("temp.ini"), ini}});
    QVERIFY2(service.output().contains("ZolvaUpdateLog belongs to the user nobody"), service.output().constData());

    QVERIFY(service.stop(1000));
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
    QCOMPARE(QDir(service.workingDirectory()).entryList({QStringLiteral("*.zip")}, QDir::Files), QStringList());
}

void tst_UpdateLogUploader::serviceStopsPromptlyWhilePacking()
{
    makeLogsHuge();
    ServiceProcess service;
    service.setDeployIni("[Upload]\nhost=127.0.0.1\nuser=" + User + "\npassword=" + Password + "\n");
    const QString switchFile = QDir(service.workingDirectory()).filePath(QStringLiteral("temp.ini"));
    writeAll(switchFile, "[updateLog]\nonoff=1\n");
    QVERIFY(service.start());
    QVERIFY2(service.waitUntilRunning(), service.output().constData());
    // All four members added: the archive is being written.
    QTRY_COMPARE_WITH_TIMEOUT(service.output().count("\nret 0"), 4, 10000);

    QVERIFY2(service.stop(5000), service.output().constData());
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(QDir(service.workingDirectory()).entryList({QStringLiteral("*.zip*")}, QDir::AllEntries | QDir::System),
             QStringList());
    // The next start packs the logs.
    QCOMPARE(readAll(switchFile), QByteArray("[updateLog]\nonoff=1\n"));
}

void tst_UpdateLogUploader::serviceStopDuringTransferKeepsSwitch()
{
    QTcpServer silent;
    QVERIFY(listenSilently(silent));
    writeLogs();
    ServiceProcess service;
    service.setDeployIni("[Upload]\nhost=127.0.0.1\nuser=" + User + "\npassword=" + Password + "\n");
    const QDir work(service.workingDirectory());
    const QString switchFile = work.filePath(QStringLiteral("temp.ini"));
    writeAll(switchFile, "; the updater's\r\n[updateLog]\r\nonoff=1\r\nsleeptime=60\r\n");
    QVERIFY(service.start());
    QVERIFY2(service.waitUntilRunning(), service.output().constData());
    QTRY_VERIFY(silent.hasPendingConnections());
    QTRY_COMPARE(zvsys::getPrivateProfileInt("updateLog", "onoff", 9, switchFile), 0);

    QVERIFY2(service.stop(5000), service.output().constData());
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QVERIFY(service.output().contains("\nfail"));
    QCOMPARE(work.entryList({QStringLiteral("*.zip*")}, QDir::AllEntries | QDir::System), QStringList());
    QCOMPARE(readAll(switchFile), QByteArray("; the updater's\r\n[updateLog]\r\nonoff=1\r\nsleeptime=60\r\n"));

    // The next start uploads.
    silent.close();
    QVERIFY(m_server->start());
    ServiceProcess next;
    next.setWorkingDirectory(work.path());
    next.setDeployIni("[Upload]\nhost=127.0.0.1\nuser=" + User + "\npassword=" + Password + "\n");
    QVERIFY(next.start());
    QVERIFY2(next.waitUntilRunning(), next.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(next.output().contains("\nsuccess"), 15000);
    QVERIFY(next.stop());
    QCOMPARE(zvsys::getPrivateProfileInt("updateLog", "onoff", 9, switchFile), 0);
}

QTEST_GUILESS_MAIN(tst_UpdateLogUploader)
#include "tst_updateloguploader.moc"
