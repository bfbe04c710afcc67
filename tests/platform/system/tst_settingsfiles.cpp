/*
 * Checks that readSettingsFile accepts only a readable regular file of at most 1 MiB, and that it
 * reports a state plus an error text that begins with the path. Each data row builds its input in
 * a shared temporary folder: a sparse file of a given size ending in "x", a folder, or a file with
 * all permissions removed. The test function reads that input twice, once fully and once with
 * false as the second argument, and expects the same state both times.
 */
#include <system.h>

#include <QtTest>

#include <unistd.h>

// A settings file is read only when it is a regular file of a sane size that can be read.
class tst_SettingsFiles : public QObject
{
    Q_OBJECT
private slots:
    void refusesWhatIsNoSettingsFile_data();
    void refusesWhatIsNoSettingsFile();

private:
    // Holds the input of every row. Each row names its file after its data tag, so rows never
    // collide.
    QTemporaryDir m_dir;
};

void tst_SettingsFiles::refusesWhatIsNoSettingsFile_data()
{
    QTest::addColumn<qint64>("size"); // of a file of zeros ending in "x", sparse; -1: a folder
    QTest::addColumn<bool>("mode000");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("error"); // after the path

    const int regular = int(zvsys::SettingsFileState::Regular);
    const int tooLarge = int(zvsys::SettingsFileState::TooLarge);
    // The limit in the text is 1 << 20. A file of exactly that size is accepted, and one byte more
    // is refused.
    const QString larger = QStringLiteral(" is larger than 1048576 bytes, too large for a settings file");
    QTest::newRow("1 MiB") << qint64(1 << 20) << false << regular << QString();
    QTest::newRow("1 MiB + 1") << qint64((1 << 20) + 1) << false << tooLarge << larger;
    // Sparse, so this row takes almost no disk space. Only the file's size is judged.
    QTest::newRow("64 GiB") << (qint64(64) << 30) << false << tooLarge << larger;
    QTest::newRow("folder") << qint64(-1) << false << int(zvsys::SettingsFileState::NotRegular)
                            << QStringLiteral(" is a folder, not a regular file");
    QTest::newRow("mode 000") << qint64(10) << true << int(zvsys::SettingsFileState::Unreadable)
                              << QStringLiteral(": Permission denied");
}

void tst_SettingsFiles::refusesWhatIsNoSettingsFile()
{
    QFETCH(qint64, size);
    QFETCH(bool, mode000);
    QFETCH(int, state);
    QFETCH(QString, error);

    // A process with effective uid 0 can still read a mode-000 file, so the Unreadable state
    // cannot be produced there.
    if (mode000 && ::geteuid() == 0)
        QSKIP("root reads a file of mode 000 (tst_startup drops the capability for the service)");
    const QString path = m_dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentDataTag()));
    if (size < 0) {
        QVERIFY(QDir().mkdir(path));
    } else {
        QFile file(path);
        // Resizing to size - 1 and then writing one "x" at that offset gives exactly size bytes
        // with a known last byte. For example, the "1 MiB + 1" row gets 1048577 bytes.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size - 1) && file.seek(size - 1) && file.write("x") == 1);
        file.close();
    }
    if (mode000)
        QVERIFY(QFile::setPermissions(path, QFile::Permissions()));

    const std::string name = QFile::encodeName(path).toStdString();
    const zvsys::SettingsFile read = zvsys::readSettingsFile(name);
    QCOMPARE(int(read.state), state);
    if (state == int(zvsys::SettingsFileState::Regular)) {
        QCOMPARE(qint64(read.bytes.size()), size);
        QCOMPARE(read.bytes.back(), 'x');
    } else {
        QVERIFY(read.bytes.empty());
        // Only the unreadable case is prefixed with "cannot open ". The others start with the
        // path, e.g. "<path> is a folder, not a regular file".
        const QString expected = QString(mode000 ? "cannot open " : "") + path + error;
        QCOMPARE(QString::fromStdString(read.error), expected);
    }
    // The check alone, as before a write, comes to the same.
    QCOMPARE(int(zvsys::readSettingsFile(name, false).state), state);
}

QTEST_GUILESS_MAIN(tst_SettingsFiles)
#include "tst_settingsfiles.moc"
