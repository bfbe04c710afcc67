/*
 * Runs the start-up probe program once per data row with the row's command-line arguments and
 * checks the "env" value it prints. runProbe turns the probe's "PROBE key=value ..." output lines
 * into a map, and environmentFromCommandLine compares one entry of that map.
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

private:
    QMap<QString, QString> runProbe(const QStringList &arguments);
};

QMap<QString, QString> tst_StartupWiring::runProbe(const QStringList &arguments)
{
    QMap<QString, QString> values;
    QProcess probe;
    probe.start(QStringLiteral(STARTUP_PROBE), arguments);
    // A probe that hangs for 60 s or exits non-zero gives an empty map, so the later QCOMPARE sees
    // an empty "env" and fails.
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return values;
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n');
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1String("PROBE ")))
            continue;
        // Each item splits at its first '=', so "a=b=c" gives key "a" and value "b=c". A key seen
        // again overwrites the earlier value.
        for (const QString &item : line.mid(6).split(' ', Qt::SkipEmptyParts))
            values.insert(item.section('=', 0, 0), item.section('=', 1));
    }
    return values;
}

void tst_StartupWiring::environmentFromCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("env");

    // Only the exact lowercase values "live" and "trunk", given after --env or as -env=, change
    // the value from the "2" seen with no arguments. A different case, an empty value or a missing
    // value all give that same "2".
    QTest::newRow("none") << QStringList{} << "2";
    QTest::newRow("--env live") << QStringList{"--env", "live"} << "0";
    QTest::newRow("-env=trunk") << QStringList{"-env=trunk"} << "1";
    QTest::newRow("-env release") << QStringList{"-env", "release"} << "2";
    QTest::newRow("--env=") << QStringList{"--env="} << "2";
    QTest::newRow("--env Live") << QStringList{"--env", "Live"} << "2";
    QTest::newRow("env without value") << QStringList{"-a", "--env"} << "2";
}

void tst_StartupWiring::environmentFromCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, env);

    const QMap<QString, QString> probe = runProbe(arguments);
    QCOMPARE(probe.value("env"), env);
}

QTEST_GUILESS_MAIN(tst_StartupWiring)
#include "tst_startupwiring.moc"
