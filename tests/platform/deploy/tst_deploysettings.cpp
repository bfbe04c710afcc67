/*
 * Checks that zvdeploy::value returns for each key exactly what QSettings reads from a copy of the
 * same deploy.ini, and that it opens the file only once. Each row writes the shared INI text into
 * the temporary directory and takes the expected string from QSettings on a copy. It then watches
 * the real file with inotify and calls the reader once. The queued events must amount to one open
 * and one close.
 */
#include "deployini.h"

#include <deploysettings.h>

#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

// The deployment settings are read from the descriptor that checked deploy.ini, and read as
// QSettings read them.
class tst_DeploySettings : public QObject
{
    Q_OBJECT
private slots:
    void readsEveryKeyFromOneOpen_data();
    void readsEveryKeyFromOneOpen();

private:
    // One temporary directory serves every data row, so each row's copy needs a name of its own.
    QTemporaryDir m_dir;
};

namespace {

// Lines end in CRLF and mix quoting, inline ';' comments, commas, escapes, '%' and UTF-8 bytes;
// each data row reads one key of it.
const QByteArray s_deployIni = "; a deployment's settings\r\n"
                               "[Endpoints]\r\n"
                               "apiRelease=https://api.example.com\r\n"
                               "configLive = \"https://config.example.com\"  ; live\r\n"
                               "statisticsRelease=https://a.example.com, https://b.example.com\r\n"
                               "[Signing]\r\n"
                               "releaseSecret=se\\\"cr=et\r\n"
                               "liveSecret=\"  padded  \"\r\n"
                               "rawAid=@@zv-aid\r\n"
                               "[P2P]\r\n"
                               "PackageId=com.example.app\r\n"
                               "AppKey=Ab%20cd\\x41\r\n"
                               "SecretKey=\xc3\xa9t\xc3\xa9\r\n"
                               "[Crash]\r\n"
                               "host=crash.example.com:8443\r\n"
                               "[Upload]\r\n"
                               "password=p;w\r\n";

} // namespace

void tst_DeploySettings::readsEveryKeyFromOneOpen_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("key");

    QTest::newRow("plain") << "Endpoints" << "apiRelease";
    QTest::newRow("quoted, with a comment") << "Endpoints" << "configLive";
    QTest::newRow("commas") << "Endpoints" << "statisticsRelease";
    QTest::newRow("escaped quote") << "Signing" << "releaseSecret";
    QTest::newRow("quoted blanks") << "Signing" << "liveSecret";
    QTest::newRow("rawAid @@") << "Signing" << "rawAid";
    QTest::newRow("% and an escape") << "P2P" << "AppKey";
    QTest::newRow("non-ASCII") << "P2P" << "SecretKey";
    QTest::newRow("host") << "Crash" << "host";
    QTest::newRow("; ends the value") << "Upload" << "password";
    // No section has this key, so both readers fall back to "dflt".
    QTest::newRow("absent") << "Upload" << "user";
}

void tst_DeploySettings::readsEveryKeyFromOneOpen()
{
    QFETCH(QString, group);
    QFETCH(QString, key);

    QVERIFY(useDeployIni(m_dir.path(), s_deployIni));
    const QString path = zvdeploy::settingsPath();
    QString expected;
    {
        // What QSettings makes of the file, read by name from a copy.
        const QString copy = m_dir.filePath(QStringLiteral("copy-%1.ini").arg(QTest::currentDataTag()));
        // The copy is named after the data tag, so rows never collide in the shared directory; the
        // copy and QSettings' read both happen before the watch exists, so neither is counted.
        QVERIFY(QFile::copy(path, copy));
        const QVariant v = QSettings(copy, QSettings::IniFormat).value(group + '/' + key, QStringLiteral("dflt"));
        // Unquoted commas make QSettings return a string list (the statisticsRelease row); joining
        // it with ',' gives the one string the deploy reader has to match.
        expected = v.type() == QVariant::StringList ? v.toStringList().join(',') : v.toString();
    }

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // Only opens and read-only closes of this one file are queued; a close after writing is a
    // different event and is not watched.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0);
    // The call under test runs between adding the watch and reading it, so its opens and closes
    // are the only events queued.
    QCOMPARE(zvdeploy::value(group, key, QStringLiteral("dflt")), expected);
    alignas(inotify_event) char events[4096];
    // The read does not block: with nothing queued it returns -1 and the count fails. Events for a
    // watched file, not a directory, carry no name, so each is exactly sizeof(inotify_event).
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    // One open and its close (a second pair would not be merged with the first, as a second open
    // right after the first would).
    QCOMPARE(n, ssize_t(2 * sizeof(inotify_event)));
}

QTEST_GUILESS_MAIN(tst_DeploySettings)
#include "tst_deploysettings.moc"
