/*
 * Tests the zvzip writer by writing archives into temporary files and reading them back with
 * libzip through readZip. Calls go in this order: createZip on a writable descriptor, then any
 * number of zipAdd or zipAddFile calls, then closeZip. The member bytes are read and written only
 * at closeZip, from the files each add opened. A failed add leaves the other members alone, and a
 * cancelled close leaves the target empty. init gives each test function a fresh temporary folder,
 * and source writes a named file there and returns its path.
 */
#include "logtext.h"
#include "zipreader.h"

#include <zipwriter.h>

#include <QtTest>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// The ZIP writer, its archives read back with libzip.
class tst_ZipWriter : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void writesMembersInOrder();
    void storesWhatIsCompressedAlready_data();
    void storesWhatIsCompressedAlready();
    void failedAddLeavesArchiveAsItWas();
    void addsFromDescriptorWithinLimit();
    void sourceChangedBeforeClose_data();
    void sourceChangedBeforeClose();
    void largeMemberReadBackIntact();
    void descriptorThatTakesNoArchive();
    void emptyArchiveIsStillAnArchive();
    void cancelledCloseLeavesFileEmpty();

private:
    // Returns the path even when the file could not be opened for writing.
    QString source(const QString &name, const QByteArray &bytes);
    // An archive to be written into the file at path, opened (not emptied) here and closed at once.
    static zvzip::Archive *create(const QString &path);

    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_ZipWriter::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

QString tst_ZipWriter::source(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

zvzip::Archive *tst_ZipWriter::create(const QString &path)
{
    // O_RDWR is needed because createZip refuses a read-only descriptor, as
    // descriptorThatTakesNoArchive shows. No O_TRUNC: old contents stay until closeZip.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    zvzip::Archive *archive = zvzip::createZip(fd);
    // The archive is still written after this close, so it does not depend on the caller's
    // descriptor staying open.
    if (fd >= 0)
        ::close(fd);
    return archive;
}

void tst_ZipWriter::writesMembersInOrder()
{
    // Each line is 36 bytes, so the input is 7200 bytes; the final size check passes only if this
    // member was deflated.
    const QByteArray text = QByteArray("2026-09-01 12:00:00 update started\r\n").repeated(200);
    // The explicit length 6 keeps the embedded NUL bytes. NUL and CR LF must pass unchanged.
    const QByteArray binary("\x00\x01\xff\r\n\x00", 6);
    const QString zipPath = m_dir->filePath(QStringLiteral("out.zip"));

    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("b.log"), source(QStringLiteral("b.src"), text)), 0);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("a.bin"), source(QStringLiteral("a.src"), binary)), 0);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("empty.txt"), source(QStringLiteral("e.src"), QByteArray())), 0);
    // The file opened when added is the one read, whatever comes to its path afterwards.
    QCOMPARE(::rename(QFile::encodeName(source(QStringLiteral("new.src"), "put there later")).constData(),
                      QFile::encodeName(m_dir->filePath(QStringLiteral("b.src"))).constData()),
             0);
    QCOMPARE(zvzip::closeZip(archive), 0);

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    QCOMPARE(members.size(), 3);
    QCOMPARE(members.at(0).name, QStringLiteral("b.log"));
    QCOMPARE(members.at(0).bytes, text);
    // The first member, a .log file, is deflated.
    QCOMPARE(members.at(0).method, int(ZIP_CM_DEFLATE));
    QCOMPARE(members.at(1).name, QStringLiteral("a.bin"));
    QCOMPARE(members.at(1).bytes, binary);
    QCOMPARE(members.at(2).name, QStringLiteral("empty.txt"));
    QCOMPARE(members.at(2).bytes, QByteArray());
    QVERIFY(QFileInfo(zipPath).size() < text.size()); // deflated
}

void tst_ZipWriter::storesWhatIsCompressedAlready_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("method");

    // x.ZIP is stored just like x.zip, while zip with no dot, zipx, gzip and no extension are
    // deflated. So the whole last extension is matched.
    for (const char *name : {"x.Z", "x.zip", "x.ZIP", "x.zoo", "x.arc", "x.lzh", "x.arj", "x.gz", "x.tgz"})
        QTest::newRow(name) << QString::fromLatin1(name) << int(ZIP_CM_STORE);
    for (const char *name : {"x.log", "x.ini", "zip", "x.zipx", "x.gzip", "x"})
        QTest::newRow(name) << QString::fromLatin1(name) << int(ZIP_CM_DEFLATE);
}

void tst_ZipWriter::storesWhatIsCompressedAlready()
{
    QFETCH(QString, name);
    QFETCH(int, method);

    // The bytes compress well, so a stored member reflects the writer's choice by name, not data
    // that would not shrink.
    const QByteArray bytes = QByteArray("compressible ").repeated(100);
    const QString zipPath = m_dir->filePath(QStringLiteral("out.zip"));
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    QCOMPARE(zvzip::zipAdd(archive, name, source(QStringLiteral("src"), bytes)), 0);
    QCOMPARE(zvzip::closeZip(archive), 0);

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    QCOMPARE(members.size(), 1);
    QCOMPARE(members.at(0).method, method);
    QCOMPARE(members.at(0).bytes, bytes);
}

void tst_ZipWriter::failedAddLeavesArchiveAsItWas()
{
    const QString zipPath = m_dir->filePath(QStringLiteral("out.zip"));
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("a.log"), source(QStringLiteral("a"), "first")), 0);
    // A missing source gives ZIP_ER_OPEN, a folder some nonzero code, and an empty member name
    // ZIP_ER_INVAL.
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("missing.log"), m_dir->filePath(QStringLiteral("nothere"))),
             int(ZIP_ER_OPEN));
    QVERIFY(zvzip::zipAdd(archive, QStringLiteral("folder.log"), m_dir->path()) != 0);
    QCOMPARE(zvzip::zipAdd(archive, QString(), source(QStringLiteral("b"), "x")), int(ZIP_ER_INVAL));
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("c.log"), source(QStringLiteral("c"), "third")), 0);
    QCOMPARE(zvzip::closeZip(archive), 0);

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    // Only a.log and c.log: the three failed adds left no entries and did not block the add after
    // them.
    QCOMPARE(members.size(), 2);
    QCOMPARE(members.at(0).name, QStringLiteral("a.log"));
    QCOMPARE(members.at(1).name, QStringLiteral("c.log"));
    QCOMPARE(members.at(1).bytes, QByteArray("third"));
}

void tst_ZipWriter::addsFromDescriptorWithinLimit()
{
    const QByteArray log = QByteArray("2026-09-01 update checked\n").repeated(40);
    QFile file(source(QStringLiteral("a.src"), log));
    // A set modification time, compared with the member's mtime below.
    const QDateTime modified(QDate(2026, 9, 1), QTime(12, 0, 0));
    QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime));
    const int fd = file.handle();

    const QString zipPath = m_dir->filePath(QStringLiteral("out.zip"));
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    // The log is 26 bytes × 40 = 1040, so a limit of 1039 makes the add fail with ZIP_ER_READ.
    QCOMPARE(zvzip::zipAddFile(archive, QStringLiteral("long.log"), fd, log.size() - 1), int(ZIP_ER_READ));
    // Rewound, so reading done by the failed attempt cannot change where the next add starts.
    QVERIFY(::lseek(fd, 0, SEEK_SET) == 0);
    QCOMPARE(zvzip::zipAddFile(archive, QStringLiteral("a.log"), fd, log.size()), 0);
    // Descriptor -1 gives ZIP_ER_OPEN, as a missing path does.
    QCOMPARE(zvzip::zipAddFile(archive, QStringLiteral("none.log"), -1, log.size()), int(ZIP_ER_OPEN));
    QCOMPARE(zvzip::closeZip(archive), 0);
    QVERIFY(::fcntl(fd, F_GETFD) >= 0); // still the caller's

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    QCOMPARE(members.size(), 1);
    QCOMPARE(members.at(0).name, QStringLiteral("a.log"));
    QCOMPARE(members.at(0).bytes, log);
    int error = 0;
    // The modification time is read with libzip itself, at index 0, the only member.
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &error);
    QVERIFY(zip);
    zip_stat_t stat;
    QCOMPARE(zip_stat_index(zip, 0, 0, &stat), 0);
    zip_discard(zip);
    // ZIP times have a two-second grain.
    QVERIFY(qAbs(qint64(stat.mtime) - modified.toSecsSinceEpoch()) <= 2);
}

void tst_ZipWriter::sourceChangedBeforeClose_data()
{
    QTest::addColumn<QByteArray>("later"); // the file's bytes when the archive is written
    QTest::addColumn<QByteArray>("member");

    // 36-byte lines × 1000 = 36000 bytes, which is also the limit passed to zipAddFile.
    const QByteArray log = QByteArray("2026-09-01 12:00:00 [info] checking\n").repeated(1000);
    // Grown past the limit, the member is cut to the first 36000 bytes, and the bytes added later
    // are not read.
    QTest::newRow("grown") << log + QByteArray("2026-09-01 12:00:01 [info] more\n").repeated(5000) << log;
    // Same length, new bytes: the member holds what the file contains at close.
    QTest::newRow("rewritten") << QByteArray(log).replace("info", "warn") << QByteArray(log).replace("info", "warn");
    // Shrunk to 100 bytes: the member is simply shorter than the limit, and closeZip still returns
    // 0.
    QTest::newRow("shrunk") << log.left(100) << log.left(100);
    QTest::newRow("emptied") << QByteArray() << QByteArray();
}

void tst_ZipWriter::sourceChangedBeforeClose()
{
    QFETCH(QByteArray, later);
    QFETCH(QByteArray, member);

    // The updater may still be writing its log while the archive is made.
    const QByteArray log = QByteArray("2026-09-01 12:00:00 [info] checking\n").repeated(1000);
    const QString path = source(QStringLiteral("a.src"), log);
    const QString zipPath = m_dir->filePath(QStringLiteral("out.zip"));
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    {
        // The caller's descriptor is gone before the archive is written.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(zvzip::zipAddFile(archive, QStringLiteral("a.log"), file.handle(), log.size()), 0);
        // The caller's offset is still 0 after zipAddFile.
        QCOMPARE(file.pos(), qint64(0));
    }
    QFile file(path);
    // Truncated and rewritten in place, unlike the rename in writesMembersInOrder. So the file the
    // archive holds sees the new bytes.
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    QCOMPARE(file.write(later), qint64(later.size()));
    file.close();
    QCOMPARE(zvzip::closeZip(archive), 0);

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    QCOMPARE(members.size(), 1);
    QCOMPARE(members.at(0).bytes, member);
}

void tst_ZipWriter::largeMemberReadBackIntact()
{
    // Larger than any block or buffer on the way.
    const QByteArray log = generatedLog(40 * 1024 * 1024, 20260901);
    const QString zipPath = m_dir->filePath(QStringLiteral("out.zip"));
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("update_info.log"), source(QStringLiteral("big.src"), log)), 0);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("after.log"), source(QStringLiteral("small.src"), "tail\n")), 0);
    QCOMPARE(zvzip::closeZip(archive), 0);

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    QCOMPARE(members.size(), 2);
    QCOMPARE(members.at(0).method, int(ZIP_CM_DEFLATE));
    QVERIFY(members.at(0).bytes == log);
    QCOMPARE(members.at(1).bytes, QByteArray("tail\n"));
    // The bound of half the input means the generated text must deflate to under 20 MiB.
    QVERIFY(QFileInfo(zipPath).size() < log.size() / 2);

    // Deflated at the usual level, which the general-purpose flags of the central directory record
    // give in bits 1 and 2 (0: normal, 1: maximum).
    QFile zip(zipPath);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // Two central records and the end record take far less than 1024 bytes. So the first signature
    // found is the record of update_info.log, the deflated member.
    const QByteArray tail = zip.readAll().right(1024);
    const int central = tail.indexOf(QByteArray("PK\x01\x02", 4));
    QVERIFY(central >= 0);
    // Offset 8 of a central directory record is the low byte of the general-purpose flags.
    // Shifting by 1 and masking with 3 takes bits 1 and 2.
    QCOMPARE((quint8(tail.at(central + 8)) >> 1) & 3, 0);
}

void tst_ZipWriter::descriptorThatTakesNoArchive()
{
    // Descriptor -1, a folder and a read-only file are each refused with a null archive.
    QVERIFY(!zvzip::createZip(-1));
    const int folder = ::open(QFile::encodeName(m_dir->path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    QVERIFY(!zvzip::createZip(folder));
    ::close(folder);
    const int readOnly = ::open(QFile::encodeName(source(QStringLiteral("out.zip"), "")).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(readOnly >= 0);
    QVERIFY(!zvzip::createZip(readOnly));
    ::close(readOnly);
    // With a null archive, both calls return ZIP_ER_INVAL.
    QCOMPARE(zvzip::zipAdd(nullptr, QStringLiteral("a.log"), source(QStringLiteral("a"), "x")), int(ZIP_ER_INVAL));
    QCOMPARE(zvzip::closeZip(nullptr), int(ZIP_ER_INVAL));
}

void tst_ZipWriter::emptyArchiveIsStillAnArchive()
{
    // The target starts with 12 bytes of old contents, which closeZip replaces.
    const QString zipPath = source(QStringLiteral("out.zip"), "old contents");
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    QVERIFY(zvzip::zipAdd(archive, QStringLiteral("missing.log"), m_dir->filePath(QStringLiteral("nothere"))) != 0);
    QCOMPARE(zvzip::closeZip(archive), 0);

    QList<ZipMember> members;
    QVERIFY(readZip(zipPath, members));
    QVERIFY(members.isEmpty());
    // 22 bytes is one end-of-central-directory record with no comment, which is the whole of a ZIP
    // with no members.
    QCOMPARE(QFileInfo(zipPath).size(), qint64(22));
}

void tst_ZipWriter::cancelledCloseLeavesFileEmpty()
{
    const QString zipPath = source(QStringLiteral("out.zip"), "old contents");
    // 4 MiB, large enough that the callback is called at least 20 times, as the halfway check
    // needs.
    const QString log = source(QStringLiteral("big.src"), generatedLog(4 * 1024 * 1024, 7));
    zvzip::Archive *archive = create(zipPath);
    QVERIFY(archive);
    QCOMPARE(zvzip::zipAdd(archive, QStringLiteral("update_info.log"), log), 0);
    // Written in place, a file of the writer's own never beside it: halfway, and once cancelled.
    const QStringList files{QStringLiteral("big.src"), QStringLiteral("out.zip")};
    const QDir dir(m_dir->path());
    QStringList halfway;
    qint64 halfwaySize = 0;
    int blocks = 0;
    QString error;
    // The callback runs once per block, and returning true cancels. The 20th call records the
    // folder listing and the target's size, and the 21st call cancels.
    QCOMPARE(zvzip::closeZip(archive, [&] {
        if (++blocks == 20) {
            halfway = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
            halfwaySize = QFileInfo(zipPath).size();
        }
        return blocks > 20;
    }, &error), int(ZIP_ER_CANCELLED));
    QVERIFY(!error.isEmpty());
    // Sorted by name, the listing holds only big.src and out.zip, so no other file had appeared
    // halfway.
    QCOMPARE(halfway, files);
    QVERIFY(halfwaySize > 0);

    // Cancelling truncates the target to 0 bytes, not back to its old contents or to the partial
    // archive seen halfway.
    QCOMPARE(QFileInfo(zipPath).size(), qint64(0));
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), files);
}

QTEST_GUILESS_MAIN(tst_ZipWriter)
#include "tst_zipwriter.moc"
