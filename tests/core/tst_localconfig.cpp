/*
 * Tests LocalConfig, a single instance whose file is chosen with the static setPath. Each test
 * writes its own INI file through writeIni, points LocalConfig at it and then reads or writes
 * through instance(). Covered are the typed readers and their defaults and hasParam. Every setPath
 * is shown to give a new ConfigFile holder after writing out pending changes. Also covered are how
 * clientConfigPath derives the desktop client's file from the service's data folder, and that a
 * write is dropped once the file has been replaced by a FIFO or an oversized file.
 */
#include "configfile.h"
#include "localconfig.h"
#include "logcapture.h"

#include <QtTest>

#include <sys/stat.h>

class tst_LocalConfig : public QObject
{
    Q_OBJECT
private slots:
    void typedReaders_data();
    void typedReaders();
    void hasParamOnEmptyValue();
    void setPathReplacesHolderAndWritesPendingChanges();
    void clientConfigPath_data();
    void clientConfigPath();
    void missingClientFileReadsDefaults();
    void writeToWhatIsNoLongerASettingsFileIsDropped_data();
    void writeToWhatIsNoLongerASettingsFileIsDropped();

private:
    // Names files config1.ini, config2.ini and so on, so no test reads another's file; if the file
    // cannot be opened the path is still returned and reads as missing.
    QString writeIni(const QByteArray &contents);
    QTemporaryDir m_dir;
    // Shared by all tests of this object and only ever incremented.
    int m_files = 0;
};

QString tst_LocalConfig::writeIni(const QByteArray &contents)
{
    const QString path = m_dir.filePath(QStringLiteral("config%1.ini").arg(++m_files));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
    return path;
}

void tst_LocalConfig::typedReaders_data()
{
    // A line "key=value" under [ChanInfo], or no line at all when the stored text is null.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("asString");
    QTest::addColumn<bool>("asBool");
    QTest::addColumn<float>("asFloat");
    QTest::addColumn<int>("asInt");

    // Defaults passed below: "dflt", true, 168, 7.
    QTest::newRow("absent") << QString() << "dflt" << true << 168.0f << 7;
    // An empty value counts as present, so the defaults no longer apply: it reads as false and 0.
    QTest::newRow("empty") << "" << "" << false << 0.0f << 0;
    // Bool is true for any text except empty, "0" and "false" in any letter case, while text that
    // is no number gives 0 for float and int.
    QTest::newRow("true") << "true" << "true" << true << 0.0f << 0;
    QTest::newRow("TRUE") << "TRUE" << "TRUE" << true << 0.0f << 0;
    QTest::newRow("false") << "false" << "false" << false << 0.0f << 0;
    QTest::newRow("False") << "False" << "False" << false << 0.0f << 0;
    QTest::newRow("1") << "1" << "1" << true << 1.0f << 1;
    QTest::newRow("0") << "0" << "0" << false << 0.0f << 0;
    // The int reader gives 0 for "2.5", not 2: a fraction is not cut down to its whole part.
    QTest::newRow("fraction") << "2.5" << "2.5" << true << 2.5f << 0;
    QTest::newRow("not a number") << "abc" << "abc" << true << 0.0f << 0;
    QTest::newRow("negative") << "-3" << "-3" << true << -3.0f << -3;
    QTest::newRow("time text") << "2026-01-02 03:04:05" << "2026-01-02 03:04:05" << true << 0.0f << 0;
}

void tst_LocalConfig::typedReaders()
{
    QFETCH(QString, stored);
    QFETCH(QString, asString);
    QFETCH(bool, asBool);
    QFETCH(float, asFloat);
    QFETCH(int, asInt);

    QByteArray contents = "[ChanInfo]\n";
    // A null stored text writes no line at all, while an empty one writes "interval=" with nothing
    // after it.
    if (!stored.isNull())
        contents += "interval=" + stored.toUtf8() + "\n";
    LocalConfig::setPath(writeIni(contents));

    LocalConfig *config = LocalConfig::instance();
    const QString group = QStringLiteral("ChanInfo");
    const QString key = QStringLiteral("interval");
    QCOMPARE(config->readParamAsString(group, key, QStringLiteral("dflt")), asString);
    QCOMPARE(config->readParamAsBool(group, key, true), asBool);
    QCOMPARE(config->readParamAsFloat(group, key, 168.0f), asFloat);
    QCOMPARE(config->readParamAsInt(group, key, 7), asInt);
    // Presence alone decides hasParam and the validity of readParam; the empty row counts as
    // present.
    QCOMPARE(config->hasParam(group, key), !stored.isNull());
    QCOMPARE(config->readParam(group, key).isValid(), !stored.isNull());
}

void tst_LocalConfig::hasParamOnEmptyValue()
{
    LocalConfig::setPath(writeIni(""));
    LocalConfig *config = LocalConfig::instance();
    QVERIFY(!config->hasParam(QStringLiteral("userInfo"), QStringLiteral("token")));
    // Writing an empty string makes the key present, and the string reader then returns that empty
    // value rather than the default "x".
    config->writeParam(QStringLiteral("userInfo"), QStringLiteral("token"), QString());
    QVERIFY(config->hasParam(QStringLiteral("userInfo"), QStringLiteral("token")));
    QCOMPARE(config->readParamAsString(QStringLiteral("userInfo"), QStringLiteral("token"), "x"), QString());
}

void tst_LocalConfig::setPathReplacesHolderAndWritesPendingChanges()
{
    const QString servicePath = writeIni("[ChanInfo]\nchan_code=abc\n");
    const QString clientPath = writeIni("[userInfo]\ntoken=t\n");

    LocalConfig::setPath(servicePath);
    ConfigFile *first = LocalConfig::instance()->configFile();
    // This change is still pending when the path is switched below.
    LocalConfig::instance()->writeParam(QStringLiteral("ChanInfo"), QStringLiteral("last_success_time"),
                                        QStringLiteral("2026-12-16 10:00:00"));

    // Switching away writes the pending change out at once, before any event loop runs.
    LocalConfig::setPath(clientPath);
    QVERIFY(LocalConfig::instance()->configFile() != first);
    {
        QSettings onDisk(servicePath, QSettings::IniFormat);
        QCOMPARE(onDisk.value("ChanInfo/last_success_time").toString(), QStringLiteral("2026-12-16 10:00:00"));
        // The key that was not changed is still there, so the change was written into the existing
        // contents.
        QCOMPARE(onDisk.value("ChanInfo/chan_code").toString(), QStringLiteral("abc"));
    }
    QCOMPARE(LocalConfig::instance()->readParamAsString(QStringLiteral("userInfo"), QStringLiteral("token")),
             QStringLiteral("t"));

    // The same path again still gets a new holder.
    ConfigFile *second = LocalConfig::instance()->configFile();
    LocalConfig::setPath(clientPath);
    QVERIFY(LocalConfig::instance()->configFile() != second);
    // The new holder reads the file from disk again and still finds token=t.
    QCOMPARE(LocalConfig::instance()->readParamAsString(QStringLiteral("userInfo"), QStringLiteral("token")),
             QStringLiteral("t"));
}

void tst_LocalConfig::clientConfigPath_data()
{
    QTest::addColumn<QString>("dataLocation");
    QTest::addColumn<QString>("path");

    QTest::newRow("service folder") << "/home/u/.local/share/zv_service"
                                    << "/home/u/.local/share/zv_PCClient/config.ini";
    // A trailing separator is not doubled, and a backslash path gets config.ini joined with a
    // backslash.
    QTest::newRow("trailing slash") << "/data/zv_service/" << "/data/zv_PCClient/config.ini";
    QTest::newRow("trailing backslash") << "C:\\Users\\u\\AppData\\Local\\zv_service\\"
                                        << "C:\\Users\\u\\AppData\\Local\\zv_PCClient\\config.ini";
    // Every occurrence of "zv_service" is replaced, not only the last folder.
    QTest::newRow("twice") << "/zv_service/x/zv_service" << "/zv_PCClient/x/zv_PCClient/config.ini";
    // Matching is case-sensitive; a folder without the service name is kept and config.ini is
    // simply appended.
    QTest::newRow("other letter case") << "/data/Zv_Service" << "/data/Zv_Service/config.ini";
    QTest::newRow("other executable") << "/data/zv_service_test" << "/data/zv_PCClient_test/config.ini";
    QTest::newRow("no service name") << "/data/other" << "/data/other/config.ini";
}

void tst_LocalConfig::clientConfigPath()
{
    QFETCH(QString, dataLocation);
    QFETCH(QString, path);
    QCOMPARE(LocalConfig::clientConfigPath(dataLocation), path);
}

void tst_LocalConfig::missingClientFileReadsDefaults()
{
    // With no argument the real data location is used, so the test needs no client file to exist
    // there.
    const QString path = LocalConfig::clientConfigPath();
    QVERIFY(!QFile::exists(path));
    LocalConfig::setPath(path);
    LocalConfig *config = LocalConfig::instance();
    QCOMPARE(config->readParamAsString(QStringLiteral("userInfo"), QStringLiteral("token"), QString()), QString());
    QCOMPARE(config->readParamAsBool(QStringLiteral("userInfo"), QStringLiteral("isBroadcastAttention"), false), false);
}

void tst_LocalConfig::writeToWhatIsNoLongerASettingsFileIsDropped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("FIFO") << "FIFO" << " is a FIFO, not a regular file";
    QTest::newRow("1 GiB") << "1 GiB" << " is larger than 1048576 bytes, too large for a settings file";
}

// QSettings writes the file by name: what took the file's place after it was read is checked
// right before, and the change goes nowhere (a FIFO would hold the writer for ever).
void tst_LocalConfig::writeToWhatIsNoLongerASettingsFileIsDropped()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QString path = writeIni("[ChanInfo]\nchan_code=abc\n");
    LocalConfig::setPath(path);
    LocalConfig *config = LocalConfig::instance();
    QCOMPARE(config->readParamAsString(QStringLiteral("ChanInfo"), QStringLiteral("chan_code")), QStringLiteral("abc"));

    // The same name now refers to a different file from the one that was read.
    QVERIFY(QFile::remove(path));
    if (kind == QLatin1String("FIFO")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QFile sparse(path);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(qint64(1) << 30));
    }
    // Built the way the service words it: path, then reason, then what happens to the write.
    const QString line = path + reason + QStringLiteral(": read as an empty file, not written");
    LogCapture log;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    // Two writes but only one warning expected below: the replaced file is reported once.
    config->writeParam(QStringLiteral("ChanInfo"), QStringLiteral("last_success_time"), QStringLiteral("2026-12-16 10:00:00"));
    config->writeParam(QStringLiteral("ChanInfo"), QStringLiteral("last_success_time"), QStringLiteral("2026-12-16 11:00:00"));
    QCOMPARE(log.qtMessages(QtWarningMsg), QStringList{line});

    const QFileInfo after(path);
    // The file is left as found: the FIFO is still no regular file and the sparse file still holds
    // 1 GiB.
    QVERIFY(kind == QLatin1String("FIFO") ? !after.isFile() : after.size() == qint64(1) << 30);
    // No ".lock" file is left beside the path, which QSettings would take to write the file.
    QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
    // Points the instance at a fresh empty file so that later use never touches the FIFO or the 1
    // GiB file.
    LocalConfig::setPath(writeIni(""));
}

QTEST_GUILESS_MAIN(tst_LocalConfig)
#include "tst_localconfig.moc"
