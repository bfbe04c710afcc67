/*
 * Checks that CommandLine::parse finds the env option however it is written: one or two dashes,
 * with the value in the next word or after "=". Other options before it are passed over, letter
 * case is kept, and an empty or missing value reads as no value.
 */
#include "commandline.h"

#include <QtTest>

class tst_CommandLine : public QObject
{
    Q_OBJECT
private slots:
    void envValue_data();
    void envValue();
};

void tst_CommandLine::envValue_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("env");

    QTest::newRow("absent") << QStringList{} << QString();
    QTest::newRow("two dashes, next word") << QStringList{"--env", "live"} << "live";
    QTest::newRow("one dash, next word") << QStringList{"-env", "trunk"} << "trunk";
    QTest::newRow("two dashes, equals") << QStringList{"--env=live"} << "live";
    QTest::newRow("one dash, equals") << QStringList{"-env=release"} << "release";
    QTest::newRow("empty value") << QStringList{"--env="} << QString();
    QTest::newRow("missing value") << QStringList{"--env"} << QString();
    QTest::newRow("unknown option first") << QStringList{"--bogus", "--env", "live"} << "live";
    QTest::newRow("flag a") << QStringList{"-a", "-env", "live"} << "live";
    QTest::newRow("letter case kept") << QStringList{"--env", "LIVE"} << "LIVE";
}

void tst_CommandLine::envValue()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, env);

    CommandLine commandLine;
    // The program name goes first, as in argv, so the rows list only the options.
    commandLine.parse(QStringList{QStringLiteral("zv_service")} + arguments);
    QCOMPARE(commandLine.value(QStringLiteral("env")), env);
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
