/*
 * Tests zvsys::getPrivateProfileInt and zvsys::writePrivateProfileString on one file, temp.ini,
 * inside a temp dir kept for the whole class. init deletes the file before each row. readInt rows
 * give the file bytes, with null meaning no file, plus a key in section updateLog, a default and
 * the expected int; after reading, the file's bytes must be as they were. write rows always set
 * onoff to 0 in updateLog, compare the whole file afterwards, and read the 0 back. Other tests
 * check that refused writes return false and leave the file alone, and that a write keeps the
 * file's permissions.
 */
#include <system.h>

#include <QtTest>

#include <climits>

// Reading and writing one key of an INI file the way the Windows private-profile calls do.
class tst_PrivateProfile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void readInt_data();
    void readInt();
    void write_data();
    void write();
    void refusedWriteChangesNothing_data();
    void refusedWriteChangesNothing();
    void writeKeepsPermissions();

private:
    // Truncates m_path, writes the bytes and returns the path; if the file cannot be opened,
    // nothing is written and no error is reported.
    QString writeFile(const QByteArray &contents);
    QByteArray readFile();

    QTemporaryDir m_dir;
    QString m_path;
};

void tst_PrivateProfile::init()
{
    QVERIFY(m_dir.isValid());
    m_path = m_dir.filePath(QStringLiteral("temp.ini"));
    QFile::remove(m_path);
}

QString tst_PrivateProfile::writeFile(const QByteArray &contents)
{
    QFile file(m_path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(contents);
    return m_path;
}

QByteArray tst_PrivateProfile::readFile()
{
    QFile file(m_path);
    // Gives an empty array when the file cannot be opened, which readInt compares against for the
    // no-file rows.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_PrivateProfile::readInt_data()
{
    QTest::addColumn<QByteArray>("contents"); // null: no file
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("defaultValue");
    QTest::addColumn<int>("expected");

    const QString onoff = QStringLiteral("onoff");
    // A missing file, section or key gives the default, here 60.
    QTest::newRow("missing file") << QByteArray() << onoff << 60 << 60;
    QTest::newRow("missing section") << QByteArray("[other]\r\nonoff=1\r\n") << onoff << 60 << 60;
    QTest::newRow("missing key") << QByteArray("[updateLog]\r\nsleeptime=5\r\n") << onoff << 60 << 60;
    QTest::newRow("plain") << QByteArray("[updateLog]\r\nonoff=1\r\n") << onoff << 0 << 1;
    QTest::newRow("letter case") << QByteArray("[UPDATELOG]\nOnOff=7\n") << onoff << 0 << 7;
    // Blanks around the section name, key and value are skipped, and the row above shows names
    // match regardless of letter case.
    QTest::newRow("blanks") << QByteArray(" \t[ updateLog ]  \n   onoff \t=   12  \n") << onoff << 0 << 12;
    // Leading digits are read up to the first non-digit, so "42 seconds" gives 42.
    QTest::newRow("leading digits") << QByteArray("[updateLog]\nsleeptime=42 seconds\n")
                                    << QStringLiteral("sleeptime") << 60 << 42;
    // A value with no leading digits gives 0, not the default. The empty-value and no-"=" rows
    // below give the default instead.
    QTest::newRow("no digits") << QByteArray("[updateLog]\nonoff=on\n") << onoff << 5 << 0;
    QTest::newRow("empty value") << QByteArray("[updateLog]\nonoff=\n") << onoff << 5 << 5;
    QTest::newRow("key without =") << QByteArray("[updateLog]\nonoff\n") << onoff << 5 << 5;
    QTest::newRow("plus sign") << QByteArray("[updateLog]\nonoff=+3\n") << onoff << 0 << 3;
    // "-3" gives 0, neither -3 nor the default 9.
    QTest::newRow("negative") << QByteArray("[updateLog]\nonoff=-3\n") << onoff << 9 << 0;
    // The surrounding quotes are stripped, so "\"30\"" reads as 30.
    QTest::newRow("quoted") << QByteArray("[updateLog]\nsleeptime=\"30\"\n") << QStringLiteral("sleeptime") << 60 << 30;
    // 99999999999 is more than INT_MAX, 2147483647, and is capped at INT_MAX.
    QTest::newRow("beyond int") << QByteArray("[updateLog]\nonoff=99999999999\n") << onoff << 0 << INT_MAX;
    QTest::newRow("no final newline") << QByteArray("[updateLog]\nonoff=4") << onoff << 0 << 4;
    QTest::newRow("commented out") << QByteArray("[updateLog]\n;onoff=1\n") << onoff << 0 << 0;
    // A key before the first header belongs to no section, so it is not found in updateLog.
    QTest::newRow("before any section") << QByteArray("onoff=1\n[updateLog]\n") << onoff << 0 << 0;
    QTest::newRow("other section's key") << QByteArray("[updateLog]\nx=1\n[other]\nonoff=1\n") << onoff << 0 << 0;
    // Section names repeated in another letter case count as the same section, and the first one's
    // value wins.
    QTest::newRow("first section counts") << QByteArray("[updateLog]\nonoff=1\n[updatelog]\nonoff=2\n") << onoff << 0 << 1;
    QTest::newRow("first key counts") << QByteArray("[updateLog]\nonoff=1\nONOFF=2\n") << onoff << 0 << 1;
}

void tst_PrivateProfile::readInt()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, key);
    QFETCH(int, defaultValue);
    QFETCH(int, expected);

    if (!contents.isNull())
        writeFile(contents);
    QCOMPARE(zvsys::getPrivateProfileInt(QStringLiteral("updateLog"), key, defaultValue, m_path), expected);
    QCOMPARE(readFile(), contents.isNull() ? QByteArray() : contents);
}

void tst_PrivateProfile::write_data()
{
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<QByteArray>("after");

    // Only the value after "=" changes, "1" becoming "0"; the spacing before it, the comment
    // lines, the trailing blank after "60" and the other section's onoff are all kept.
    QTest::newRow("in place, everything else kept")
        << QByteArray("; written by the updater\r\n\r\n[UpdateLog]\r\n  OnOff =  1\r\n\r\n ; period\r\n"
                      "SleepTime = 60 \r\n[other]\r\nonoff=1\r\n")
        << QByteArray("; written by the updater\r\n\r\n[UpdateLog]\r\n  OnOff =  0\r\n\r\n ; period\r\n"
                      "SleepTime = 60 \r\n[other]\r\nonoff=1\r\n");
    QTest::newRow("line feeds kept") << QByteArray("[updateLog]\nonoff=1\nsleeptime=60\n")
                                     << QByteArray("[updateLog]\nonoff=0\nsleeptime=60\n");
    // The whole old value "12" is replaced, and no newline is added at the end.
    QTest::newRow("last line without newline") << QByteArray("[updateLog]\nonoff=12") << QByteArray("[updateLog]\nonoff=0");
    QTest::newRow("other bytes kept") << QByteArray("[更新]\n名=值\xff\n[updateLog]\nonoff=1\n")
                                      << QByteArray("[更新]\n名=值\xff\n[updateLog]\nonoff=0\n");
    // A key line without "=" gets "=0" appended.
    QTest::newRow("key without =") << QByteArray("[updateLog]\nonoff\n") << QByteArray("[updateLog]\nonoff=0\n");
    QTest::newRow("empty value") << QByteArray("[updateLog]\r\nonoff=\r\n") << QByteArray("[updateLog]\r\nonoff=0\r\n");
    // A missing key goes straight after the section's last non-blank line, before the blank line
    // that precedes the next section, using the file's CRLF endings.
    QTest::newRow("missing key after the section's last line")
        << QByteArray("[updateLog]\r\nsleeptime=60\r\n\r\n[other]\r\nx=1\r\n")
        << QByteArray("[updateLog]\r\nsleeptime=60\r\nonoff=0\r\n\r\n[other]\r\nx=1\r\n");
    // A file with no line break gets CRLF endings: one after the header and one after the new
    // line.
    QTest::newRow("missing key, section header last") << QByteArray("[updateLog]")
                                                      << QByteArray("[updateLog]\r\nonoff=0\r\n");
    // Here the file uses LF, so an LF is added after "sleeptime=60" and after the new line.
    QTest::newRow("missing key at the end without newline") << QByteArray("[updateLog]\nsleeptime=60")
                                                            << QByteArray("[updateLog]\nsleeptime=60\nonoff=0\n");
    // A missing section is appended at the end with its key, using the file's own line ending.
    QTest::newRow("missing section") << QByteArray("[other]\nx=1\n") << QByteArray("[other]\nx=1\n[updateLog]\nonoff=0\n");
    QTest::newRow("missing section, no final newline") << QByteArray("[other]\r\nx=1")
                                                       << QByteArray("[other]\r\nx=1\r\n[updateLog]\r\nonoff=0\r\n");
    // Both an empty file and no file at all get CRLF endings.
    QTest::newRow("empty file") << QByteArray("") << QByteArray("[updateLog]\r\nonoff=0\r\n");
    QTest::newRow("missing file") << QByteArray() << QByteArray("[updateLog]\r\nonoff=0\r\n");
}

void tst_PrivateProfile::write()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    if (!before.isNull())
        writeFile(before);
    QVERIFY(zvsys::writePrivateProfileString(QStringLiteral("updateLog"), QStringLiteral("onoff"),
                                             QStringLiteral("0"), m_path));
    QCOMPARE(readFile(), after);
    // Reading back with default 9 shows the written 0 is found, not defaulted.
    QCOMPARE(zvsys::getPrivateProfileInt(QStringLiteral("updateLog"), QStringLiteral("onoff"), 9, m_path), 0);
}

void tst_PrivateProfile::refusedWriteChangesNothing_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("pathIsFolder");

    // Each row's name, value or path would break the file's line structure or cannot be written,
    // so the write must be refused.
    QTest::newRow("line break in value") << "updateLog" << "onoff" << "0\r\n[evil]" << false;
    QTest::newRow("line break in key") << "updateLog" << "on\noff" << "0" << false;
    QTest::newRow("= in key") << "updateLog" << "on=off" << "0" << false;
    QTest::newRow("] in section") << "update]Log" << "onoff" << "0" << false;
    QTest::newRow("empty key") << "updateLog" << "" << "0" << false;
    // A section name of only a blank counts as empty.
    QTest::newRow("empty section") << " " << "onoff" << "0" << false;
    QTest::newRow("path is a folder") << "updateLog" << "onoff" << "0" << true;
}

void tst_PrivateProfile::refusedWriteChangesNothing()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, pathIsFolder);

    const QByteArray contents("[updateLog]\nonoff=1\n");
    QString path = writeFile(contents);
    if (pathIsFolder) {
        path = m_dir.filePath(QStringLiteral("folder.ini"));
        // folder.ini is made as a folder, while readFile still checks that temp.ini is unchanged.
        QVERIFY(QDir().mkpath(path));
    }
    QVERIFY(!zvsys::writePrivateProfileString(section, key, value, path));
    QCOMPARE(readFile(), contents);
    // The target keeps its kind: the folder stays a folder, and in the other rows the path is
    // still a file.
    QVERIFY(QFileInfo(path).isDir() == pathIsFolder);
}

void tst_PrivateProfile::writeKeepsPermissions()
{
    writeFile("[updateLog]\nonoff=1\n");
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    QVERIFY(QFile::setPermissions(m_path, ownerOnly));
    QVERIFY(zvsys::writePrivateProfileString(QStringLiteral("updateLog"), QStringLiteral("onoff"),
                                             QStringLiteral("0"), m_path));
    // The ReadUser and WriteUser flags are masked out, since QFileInfo reports them for the
    // current user alongside the Owner flags; what remains must still be owner read and write
    // only.
    QCOMPARE(QFileInfo(m_path).permissions() & ~(QFile::ReadUser | QFile::WriteUser), ownerOnly);
    QCOMPARE(readFile(), QByteArray("[updateLog]\nonoff=0\n"));
}

QTEST_GUILESS_MAIN(tst_PrivateProfile)
#include "tst_privateprofile.moc"
