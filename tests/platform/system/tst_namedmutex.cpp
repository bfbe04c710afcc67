/*
 * Tests zvsys::createNamedMutex with XDG_RUNTIME_DIR unset, so the lock goes into a per-uid folder
 * under the temp dir, given by fallbackDir(). init saves and clears the variable. cleanup restores
 * it and deletes whatever was left at the fallback name, whether a file, a link or a folder, along
 * with the "elsewhere" folder. oneHolderAtATime checks the lock path, that the folder is made with
 * mode 0700 and the caller as owner, and that a second create reports AlreadyExists until the
 * first handle is closed. othersFilesAreNotTrusted plants foreign, linked or open entries first
 * and checks the result.
 */
#include <system.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char MutexName[] = "ZolvaServiceMutex";

// lchown changes the entry itself, not a symlink's target; it needs root, and the function returns
// false if there is no "nobody" account or the change fails.
bool giveToNobody(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

QString fallbackDir()
{
    // For uid 1000 this is "<temp>/zv-runtime-1000".
    return QDir::tempPath() + QStringLiteral("/zv-runtime-%1").arg(::getuid());
}

} // namespace

// The single-instance lock without $XDG_RUNTIME_DIR, in a temp dir that other users share.
class tst_NamedMutex : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void oneHolderAtATime();
    void othersFilesAreNotTrusted_data();
    void othersFilesAreNotTrusted();

private:
    QByteArray m_runtimeDir;
};

void tst_NamedMutex::init()
{
    m_runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
}

void tst_NamedMutex::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_runtimeDir);
    // QFile::remove deals with a symlink or file left at the name, and removeRecursively deals
    // with a real folder.
    QFile::remove(fallbackDir());
    QDir(fallbackDir()).removeRecursively();
    QDir(QDir::tempPath() + QStringLiteral("/elsewhere")).removeRecursively();
}

void tst_NamedMutex::oneHolderAtATime()
{
    zvsys::NamedMutex first = zvsys::createNamedMutex(MutexName);
    QCOMPARE(first.result, zvsys::MutexResult::Created);
    const QString path = QString::fromStdString(zvsys::namedMutexPath(MutexName));
    QCOMPARE(path, fallbackDir() + QStringLiteral("/ZolvaServiceMutex.lock"));
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(fallbackDir()).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    // Only the permission bits are compared, so the file-type bits in st_mode do not count.
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QCOMPARE(st.st_uid, ::getuid());

    zvsys::NamedMutex second = zvsys::createNamedMutex(MutexName);
    // The first handle still holds the lock, so even a second create in the same process sees it
    // as taken.
    QCOMPARE(second.result, zvsys::MutexResult::AlreadyExists);
    zvsys::closeHandle(first);
    zvsys::NamedMutex third = zvsys::createNamedMutex(MutexName);
    QCOMPARE(third.result, zvsys::MutexResult::Created);
    zvsys::closeHandle(third);
}

void tst_NamedMutex::othersFilesAreNotTrusted_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("needsRoot");
    QTest::addColumn<int>("result");

    // The expected result is stored as int because it travels in a QTest data column.
    const int failed = int(zvsys::MutexResult::Failed);
    QTest::newRow("folder of another user") << "foreign folder" << true << failed;
    QTest::newRow("folder is a symlink") << "symlinked folder" << false << failed;
    QTest::newRow("folder open to others") << "open folder" << false << failed;
    QTest::newRow("lock file of another user") << "foreign lock" << true << failed;
    QTest::newRow("lock file is a symlink") << "symlinked lock" << false << failed;
    // Where the lock used to live, straight in the temp dir, any user could create and hold it.
    QTest::newRow("held file at the old place") << "old place" << false << int(zvsys::MutexResult::Created);
}

void tst_NamedMutex::othersFilesAreNotTrusted()
{
    QFETCH(QString, plant);
    QFETCH(bool, needsRoot);
    QFETCH(int, result);
    // Rows that hand entries to "nobody" can run only as root.
    if (needsRoot && ::geteuid() != 0)
        QSKIP("needs root to hand files to another user");

    const QString dir = fallbackDir();
    const QString elsewhere = QDir::tempPath() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    // The planted symlinks point at or through elsewhere, so a lock created by following them
    // would appear at victim.
    const QString victim = elsewhere + QStringLiteral("/ZolvaServiceMutex.lock");
    int held = -1;
    if (plant == QLatin1String("foreign folder")) {
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(giveToNobody(dir));
    } else if (plant == QLatin1String("symlinked folder")) {
        QVERIFY(QFile::link(elsewhere, dir));
    } else if (plant == QLatin1String("open folder")) {
        QVERIFY(QDir().mkdir(dir));
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    } else if (plant == QLatin1String("foreign lock")) {
        QVERIFY(::mkdir(QFile::encodeName(dir).constData(), 0700) == 0);
        QFile lock(dir + QStringLiteral("/ZolvaServiceMutex.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        QVERIFY(giveToNobody(lock.fileName()));
    } else if (plant == QLatin1String("symlinked lock")) {
        QVERIFY(::mkdir(QFile::encodeName(dir).constData(), 0700) == 0);
        QVERIFY(QFile::link(victim, dir + QStringLiteral("/ZolvaServiceMutex.lock")));
    } else {
        // This is the lock's former path, for example "<temp>/<MutexName>-1000.lock" for uid 1000.
        const QString old = QDir::tempPath() + QStringLiteral("/ZolvaServiceMutex-%1.lock").arg(::getuid());
        held = ::open(QFile::encodeName(old).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(held >= 0);
        // LOCK_NB makes the test fail rather than wait if the file is already locked. The new
        // mutex must still be Created, which shows it does not use this file.
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        // When running as root, the old file is also handed to "nobody".
        if (::geteuid() == 0)
            QVERIFY(giveToNobody(old));
    }

    zvsys::NamedMutex mutex = zvsys::createNamedMutex(MutexName);
    // The descriptor is closed only after createNamedMutex, so the old file stayed locked
    // throughout the call.
    if (held >= 0)
        ::close(held);
    QCOMPARE(int(mutex.result), result);
    if (mutex.result == zvsys::MutexResult::Failed) {
        QVERIFY(!mutex.error.empty());
        // When the planted entry belongs to another user, the error names that user.
        if (needsRoot)
            QVERIFY2(mutex.error.find("nobody") != std::string::npos, mutex.error.c_str());
    }
    zvsys::closeHandle(mutex);
    // Nothing was created where a planted link pointed.
    QVERIFY(!QFileInfo::exists(victim));
}

QTEST_GUILESS_MAIN(tst_NamedMutex)
#include "tst_namedmutex.moc"
