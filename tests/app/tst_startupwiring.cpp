/*
 * Runs the start-up probe program (path from STARTUP_PROBE) as a child process and checks what it
 * reports about how main wires the service together. It checks which environment number the
 * command line selects, whether the broadcast poller is active given the desktop client's
 * config.ini, and what QT_EXCLUDE_GENERIC_BEARER is reported. Each test first sets up arguments, a
 * file or this process's environment, then calls runProbe and compares entries of the returned
 * map.
 */
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

// The start-up order of main, observed in-process by the start-up probe.
class tst_StartupWiring : public QObject
{
    Q_OBJECT
private slots:
    void environmentFromCommandLine_data();
    void environmentFromCommandLine();
    void pollerFromClientConfiguration_data();
    void pollerFromClientConfiguration();
    void startedProgramsGetTheUsersEnvironment_data();
    void startedProgramsGetTheUsersEnvironment();

private:
    // Runs the probe with these arguments and gathers every "key=value" word it prints after
    // "PROBE ".
    QMap<QString, QString> runProbe(const QStringList &arguments);
};

QMap<QString, QString> tst_StartupWiring::runProbe(const QStringList &arguments)
{
    QMap<QString, QString> values;
    QProcess probe;
    probe.start(QStringLiteral(STARTUP_PROBE), arguments);
    // A probe that has not ended within 60 s gives an empty map: each lookup then yields an empty
    // string and the comparison fails instead of waiting on.
    if (!probe.waitForFinished(60000))
        return values;
    // Only standard output is read; whatever the probe writes to standard error is ignored.
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n');
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1String("PROBE ")))
            continue;
        // Each word is split at its first '=': "a=b=c" gives key "a" and value "b=c", a word
        // without '=' gives an empty value, and a later line with the same key overwrites the
        // earlier one.
        for (const QString &item : line.mid(6).split(' ', Qt::SkipEmptyParts))
            values.insert(item.section('=', 0, 0), item.section('=', 1));
    }
    return values;
}

void tst_StartupWiring::environmentFromCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("env");

    // Only the exact lowercase "live" and "trunk" select 0 and 1; no option, an empty value,
    // "release" and "Live" all report 2.
    QTest::newRow("none") << QStringList{} << "2";
    QTest::newRow("--env live") << QStringList{"--env", "live"} << "0";
    QTest::newRow("-env=trunk") << QStringList{"-env=trunk"} << "1";
    QTest::newRow("-env release") << QStringList{"-env", "release"} << "2";
    QTest::newRow("--env=") << QStringList{"--env="} << "2";
    QTest::newRow("--env Live") << QStringList{"--env", "Live"} << "2";
    // "--env" as the last argument has no value after it, so the default 2 applies.
    QTest::newRow("env without value") << QStringList{"-a", "--env"} << "2";
}

void tst_StartupWiring::environmentFromCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, env);

    const QMap<QString, QString> probe = runProbe(arguments);
    QCOMPARE(probe.value("env"), env);
}

void tst_StartupWiring::pollerFromClientConfiguration_data()
{
    QTest::addColumn<QByteArray>("config"); // client config.ini; null for no file
    QTest::addColumn<bool>("polling");

    // Polling is active only with a non-empty token and the switch "true" or "1"; a missing
    // switch, "false", an empty token or no file all leave the poller inactive.
    QTest::newRow("switch on, token") << QByteArray("[userInfo]\ntoken=tok-1\nisBroadcastAttention=true\n") << true;
    QTest::newRow("switch 1, token") << QByteArray("[userInfo]\ntoken=tok-1\nisBroadcastAttention=1\n") << true;
    QTest::newRow("switch off, token") << QByteArray("[userInfo]\ntoken=tok-1\nisBroadcastAttention=false\n") << false;
    QTest::newRow("switch missing, token") << QByteArray("[userInfo]\ntoken=tok-1\n") << false;
    QTest::newRow("switch on, empty token") << QByteArray("[userInfo]\ntoken=\nisBroadcastAttention=true\n") << false;
    QTest::newRow("no client configuration") << QByteArray() << false;
}

void tst_StartupWiring::pollerFromClientConfiguration()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, polling);

    // The service's data folder "zv_service" becomes the desktop client's "zv_PCClient".
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/zv_PCClient";
    QFile file(dir + "/config.ini");
    // Removed before each row so that a file from an earlier row is not read in the "no client
    // configuration" row.
    file.remove();
    if (!config.isNull()) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config);
        file.close();
    }

    const QMap<QString, QString> probe = runProbe({});
    // The poller exists in every row; "active" alone tells whether it runs.
    QCOMPARE(probe.value("poller"), QStringLiteral("1"));
    QCOMPARE(probe.value("active"), polling ? QStringLiteral("1") : QStringLiteral("0"));
    if (polling) {
        // 300000 ms is five minutes; a remaining time above 290000 allows at most 10 s of the
        // first period to have passed when the probe reports.
        QCOMPARE(probe.value("interval"), QStringLiteral("300000"));
        // Nothing is sent at once: the first request is one whole period away.
        QVERIFY2(probe.value("remaining").toInt() > 290000, qPrintable(probe.value("remaining")));
    }
}

void tst_StartupWiring::startedProgramsGetTheUsersEnvironment_data()
{
    QTest::addColumn<QByteArray>("value"); // null: not set

    QTest::newRow("not set") << QByteArray();
    QTest::newRow("0") << QByteArrayLiteral("0");
    QTest::newRow("1") << QByteArrayLiteral("1");
}

// The service loads Qt's network bearer engines with QT_EXCLUDE_GENERIC_BEARER set, and nothing of
// that reaches the desktop client or the other programs it starts.
void tst_StartupWiring::startedProgramsGetTheUsersEnvironment()
{
    QFETCH(QByteArray, value);

    // QProcess hands this process's environment to the probe, so setting or clearing the variable
    // here decides what the probe starts with.
    if (value.isNull())
        qunsetenv("QT_EXCLUDE_GENERIC_BEARER");
    else
        qputenv("QT_EXCLUDE_GENERIC_BEARER", value);
    const QMap<QString, QString> probe = runProbe({});
    // "env" is present in every report, which shows the probe ran and printed its line.
    QVERIFY(probe.contains("env"));
    // The key must appear exactly when the variable was set here and carry the same text, so what
    // is reported is the user's value and not one the service sets.
    QCOMPARE(probe.contains("excludeGenericBearer"), !value.isNull());
    QCOMPARE(probe.value("excludeGenericBearer"), QString::fromLatin1(value));
}

QTEST_GUILESS_MAIN(tst_StartupWiring)
#include "tst_startupwiring.moc"
