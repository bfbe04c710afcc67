/*
 * Tests zvsys::openOwnFolder and zvsys::openOwnFile, which return an OwnFile holding a descriptor,
 * a missing flag, an error text and, for files, a size. refusesWhatIsNotOurs builds one entry
 * named x in a fresh temp dir as its row's plant says: a folder, a file, a link, a FIFO, a folder
 * open to others, or an entry handed to "nobody". It opens the row's path and expects one of three
 * outcomes: a usable descriptor, missing with no error, or an error that starts with the full path
 * followed by the row's refusal text. fileOpensInTheFolderOpenedFirst checks that a file opened
 * against a folder descriptor comes from that folder.
 */
#include <system.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hands the entry at path, not what a symlink points to, to the user "nobody".
bool giveToNobody(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

// Converts a path to the local file-name encoding, as a std::string for the zvsys calls.
std::string native(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

// Folders and files in a shared place, used only when they are really ours.
class tst_OwnFiles : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void refusesWhatIsNotOurs_data();
    void refusesWhatIsNotOurs();
    void fileOpensInTheFolderOpenedFirst();

private:
    // init replaces this before every test function and data row, so no row sees entries left by
    // another.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_OwnFiles::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void tst_OwnFiles::refusesWhatIsNotOurs_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("asFolder");
    QTest::addColumn<QString>("opened"); // the path handed over
    QTest::addColumn<QString>("refusal"); // empty: opened; "missing": nothing there
    QTest::addColumn<bool>("needsRoot");

    const passwd *nobodyEntry = ::getpwnam("nobody");
    // The uid falls back to 0 when there is no "nobody" account; the rows that use this text need
    // root and chown to that account anyway.
    const QString nobody = QStringLiteral("it belongs to the user nobody (uid %1)").arg(nobodyEntry ? nobodyEntry->pw_uid : 0);
    QTest::newRow("own folder") << "folder" << true << "x" << "" << false;
    // With a trailing slash the entry is still judged as x, and errors still begin with "<dir>/x",
    // even for "x//".
    QTest::newRow("own folder, closing slash") << "folder" << true << "x/" << "" << false;
    QTest::newRow("symlinked folder") << "folder link" << true << "x" << "/x is a symbolic link, not a folder" << false;
    QTest::newRow("symlinked folder, closing slash") << "folder link" << true << "x//" << "/x is a symbolic link, not a folder" << false;
    // Mode 0770 lets the group write and 0777 lets everyone write, while plain folders get 0755
    // and pass.
    QTest::newRow("folder open to the group") << "group folder" << true << "x" << "/x is writable by other users" << false;
    QTest::newRow("folder open to all") << "open folder" << true << "x" << "/x is writable by other users" << false;
    QTest::newRow("another user's folder") << "foreign folder" << true << "x" << "/x belongs to the user nobody" << true;
    QTest::newRow("file as folder") << "file" << true << "x" << "/x is a regular file, not a folder" << false;
    QTest::newRow("missing folder") << "" << true << "x" << "missing" << false;

    QTest::newRow("own file") << "file" << false << "x" << "" << false;
    QTest::newRow("symlinked file") << "file link" << false << "x" << "/x is a symbolic link, not a regular file" << false;
    QTest::newRow("link to another user's file")
        << "foreign file link" << false << "x" << "/x is a symbolic link, not a regular file; " + nobody << true;
    QTest::newRow("FIFO") << "fifo" << false << "x" << "/x is a FIFO, not a regular file" << false;
    QTest::newRow("another user's file") << "foreign file" << false << "x" << "/x belongs to the user nobody" << true;
    QTest::newRow("folder as file") << "folder" << false << "x" << "/x is a folder, not a regular file" << false;
    QTest::newRow("missing file") << "" << false << "x" << "missing" << false;
}

void tst_OwnFiles::refusesWhatIsNotOurs()
{
    QFETCH(QString, plant);
    QFETCH(bool, asFolder);
    QFETCH(QString, opened);
    QFETCH(QString, refusal);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("handing a file to another user needs root");

    const QString path = m_dir->filePath(QStringLiteral("x"));
    const QString target = m_dir->filePath(QStringLiteral("target"));
    const QByteArray contents("private key");
    // For plants containing "link", the real entry is made at target and x becomes the link;
    // otherwise the entry is made at x.
    QFile file(plant.contains(QLatin1String("link")) ? target : path);
    // "foreign file link" and "file" contain "file", "folder link" and "open folder" contain
    // "folder", "fifo" matches neither, and an empty plant creates nothing, which gives the
    // missing rows.
    if (plant.contains(QLatin1String("file"))) {
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
    } else if (plant.contains(QLatin1String("folder"))) {
        QVERIFY(QDir().mkdir(file.fileName()));
        // chmod sets the exact mode so that the umask cannot change which folders are writable by
        // others.
        QCOMPARE(::chmod(QFile::encodeName(file.fileName()).constData(),
                         plant.startsWith(QLatin1String("group")) ? 0770
                         : plant.startsWith(QLatin1String("open")) ? 0777 : 0755), 0);
    } else if (plant == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    if (plant.contains(QLatin1String("link")))
        QVERIFY(QFile::link(target, path));
    if (plant.startsWith(QLatin1String("foreign")))
        QVERIFY(giveToNobody(path));

    const std::string name = native(m_dir->filePath(opened));
    zvsys::OwnFile own = asFolder ? zvsys::openOwnFolder(name) : zvsys::openOwnFile(name);
    if (refusal.isEmpty()) {
        QVERIFY2(own.fd >= 0, own.error.c_str());
        QVERIFY(own.error.empty());
        if (!asFolder) {
            // The size equals the 11 bytes of "private key", and asking for 64 bytes returns
            // exactly those 11, showing the descriptor reads that file from its start.
            QCOMPARE(own.size, quint64(contents.size()));
            QByteArray read(64, '\0');
            QCOMPARE(::read(own.fd, read.data(), size_t(read.size())), ssize_t(contents.size()));
        }
    } else if (refusal == QLatin1String("missing")) {
        QCOMPARE(own.fd, -1);
        QVERIFY(own.missing);
        QVERIFY(own.error.empty());
    } else {
        QCOMPARE(own.fd, -1);
        QVERIFY(!own.missing);
        // Only the prefix made of the temp dir path and the refusal text is compared; the rest of
        // the message may vary.
        QCOMPARE(QString::fromStdString(own.error).left(m_dir->path().size() + refusal.size()),
                 m_dir->path() + refusal);
        // Every refusal, whatever its cause, must also state who owns the entry.
        QVERIFY2(own.error.find("belongs to the user ") != std::string::npos, own.error.c_str());
    }
    zvsys::closeHandle(own);
    // closeHandle leaves fd at -1, including when the open had already failed.
    QCOMPARE(own.fd, -1);
}

void tst_OwnFiles::fileOpensInTheFolderOpenedFirst()
{
    // The folder checked is the folder read, even when its name is swapped for a link meanwhile.
    const QString folder = m_dir->filePath(QStringLiteral("logs"));
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkdir(folder) && QDir().mkdir(elsewhere));
    for (const QString &dir : {folder, elsewhere}) {
        QFile log(dir + QStringLiteral("/a.log"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(QFile::encodeName(dir));
    }

    zvsys::OwnFile own = zvsys::openOwnFolder(native(folder));
    QVERIFY2(own.fd >= 0, own.error.c_str());
    // After the folder is opened, its name is moved away and then reused for a link to elsewhere.
    QVERIFY(QDir().rename(folder, m_dir->filePath(QStringLiteral("moved"))));
    QVERIFY(QFile::link(elsewhere, folder));

    // Each a.log holds the path of the folder it was written into. Reading back the original
    // folder's path shows the file came from the folder behind own.fd, not from elsewhere through
    // the new link.
    zvsys::OwnFile log = zvsys::openOwnFile(native(folder + QStringLiteral("/a.log")), own.fd);
    QVERIFY2(log.fd >= 0, log.error.c_str());
    QByteArray read(256, '\0');
    read.resize(int(::read(log.fd, read.data(), size_t(read.size()))));
    QCOMPARE(read, QFile::encodeName(folder));
    zvsys::closeHandle(log);
    zvsys::closeHandle(own);
}

QTEST_GUILESS_MAIN(tst_OwnFiles)
#include "tst_ownfiles.moc"
