#include "formfields.h"
#include "httptestserver.h"
#include "streamorigin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const QByteArray Report = "zv crash report 1\napplication=zv_service\nversion=1.0.0.2\nsignal=11 SIGSEGV\n"
                          "[properties]\nGraphicsCard=Card A\n[backtrace]\n[modules]\n";

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// The process's peak resident memory so far in KiB, from /proc; 0 once it has ended.
qint64 peakResidentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

struct SenderRun
{
    int exitStatus = -1;       // as waitpid gives it
    qint64 sampledPeakKiB = 0; // the highest VmHWM that /proc showed while the sender ran
    qint64 peakKiB = 0;        // its peak at the end, as the kernel counts it
};

// Runs the sender to its end (a minute at most), sampling its memory while it runs.
SenderRun runSender(const QStringList &arguments)
{
    QList<QByteArray> texts{QByteArrayLiteral(CRASH_SENDER)};
    for (const QString &argument : arguments)
        texts << argument.toUtf8();
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    SenderRun run;
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    QElapsedTimer elapsed;
    elapsed.start();
    rusage usage{};
    int status = 0;
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        run.sampledPeakKiB = qMax(run.sampledPeakKiB, peakResidentKiB(pid));
        if (elapsed.elapsed() > 60000)
            ::kill(pid, SIGKILL);
        ::usleep(2000);
    }
    run.exitStatus = status;
    run.peakKiB = qMax<qint64>(usage.ru_maxrss, run.sampledPeakKiB);
    return run;
}

// Starts the sender on folder with url and timeoutMs, its stderr kept.
void startSender(QProcess &sender, const QString &url, const QString &folder, int timeoutMs)
{
    sender.setProcessChannelMode(QProcess::SeparateChannels);
    sender.start(QStringLiteral(CRASH_SENDER), {QStringLiteral("--url"), url, QStringLiteral("--folder"), folder,
                                                QStringLiteral("--timeout-ms"), QString::number(timeoutMs)});
}

} // namespace

// zv_crash_sender on its own, against a folder of waiting reports and hostile servers.
class tst_Sender : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void hugeReplyIsCut_data();
    void hugeReplyIsCut();
    void onlyRegularFilesAreSent();
    void unansweredNameEndsByTheDeadline();
    void endlessHeadEndsTheTry_data();
    void endlessHeadEndsTheTry();

private:
    QString folder() const { return m_dir->filePath(QStringLiteral("crashes")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Sender::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(writeFile(folder() + QStringLiteral("/20250101-000000-100.crash"), Report));
}

void tst_Sender::hugeReplyIsCut_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("endless");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("100 GiB announced") << 200 << false << true;
    QTest::newRow("endless") << 200 << true << true;
    QTest::newRow("endless refusal") << 500 << true << false;
}

// The sender keeps at most a small part of a reply; the status alone decides.
void tst_Sender::hugeReplyIsCut()
{
    QFETCH(int, status);
    QFETCH(bool, endless);
    QFETCH(bool, delivered);
    OriginReply reply;
    reply.status = status;
    reply.endless = endless;
    reply.length = 100ull << 30;
    reply.cutAfter = 256ull << 20; // bounds what an unbounded reader could take
    StreamOrigin origin(reply);

    const SenderRun run = runSender({QStringLiteral("--url"), origin.url(QStringLiteral("/tool/report/send")),
                                     QStringLiteral("--folder"), folder(), QStringLiteral("--timeout-ms"),
                                     QStringLiteral("20000")});
    QVERIFY(WIFEXITED(run.exitStatus));
    qInfo("sender's peak resident memory: %lld KiB (VmHWM in /proc while it ran: %lld KiB); %llu reply bytes sent",
          run.peakKiB, run.sampledPeakKiB, origin.bytesSent());
    QVERIFY2(run.peakKiB < 64 * 1024, qPrintable(QString::number(run.peakKiB)));
    QCOMPARE(origin.requestCount(), 1);
    QCOMPARE(QDir(folder()).entryList({QStringLiteral("*.crash")}, QDir::Files).isEmpty(), delivered);
}

void tst_Sender::onlyRegularFilesAreSent()
{
    const QString secret = m_dir->filePath(QStringLiteral("secret.txt"));
    QVERIFY(writeFile(secret, "not a report\n"));
    QVERIFY(QFile::link(secret, folder() + QStringLiteral("/20250101-000001-101.crash")));
    QVERIFY(::mkfifo(QFile::encodeName(folder() + QStringLiteral("/20250101-000002-102.crash")).constData(), 0600) == 0);
    QVERIFY(QDir().mkpath(folder() + QStringLiteral("/20250101-000003-103.crash")));

    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    QProcess sender;
    sender.setProcessChannelMode(QProcess::ForwardedChannels);
    sender.start(QStringLiteral(CRASH_SENDER), {QStringLiteral("--url"), server.url(QStringLiteral("/tool/report/send")).toString(),
                                                QStringLiteral("--folder"), folder()});
    QTRY_VERIFY_WITH_TIMEOUT(sender.state() == QProcess::NotRunning, 20000);
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);

    QCOMPARE(received.count(), 1);
    QCOMPARE(formFields(server.requests().first()).value("crashreport"), Report);
    // The others stay where they are, the link's target untouched.
    QCOMPARE(QDir(folder()).entryList({QStringLiteral("*.crash")}, QDir::AllEntries | QDir::System),
             QStringList({QStringLiteral("20250101-000001-101.crash"), QStringLiteral("20250101-000002-102.crash"),
                          QStringLiteral("20250101-000003-103.crash")}));
    QVERIFY(QFileInfo(folder() + QStringLiteral("/20250101-000001-101.crash")).isSymLink());
    QVERIFY(QFile::exists(secret));
}

// A name server that never answers: the try ends by the report's deadline, resolution included.
void tst_Sender::unansweredNameEndsByTheDeadline()
{
    QProcess sender;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_RESOLVER));
    // A sanitizer build would otherwise refuse a library loaded ahead of its runtime.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    sender.setProcessEnvironment(environment);
    QElapsedTimer elapsed;
    elapsed.start();
    startSender(sender, QStringLiteral("http://never-answers.test/tool/report/send"), folder(), 3000);
    // The resolver blocks for a minute; the deadline is three seconds.
    QVERIFY(sender.waitForFinished(20000));
    qInfo("the sender ended after %lld ms", elapsed.elapsed());
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sender.readAllStandardError().contains("20250101-000000-100.crash not delivered (no answer in time)"),
             "the report's try ended by its deadline");
    QVERIFY(QFile::exists(folder() + QStringLiteral("/20250101-000000-100.crash")));
}

void tst_Sender::endlessHeadEndsTheTry_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("more");
    // Interim replies count toward what the sender reads of a reply.
    QTest::newRow("nothing but interim replies") << QByteArray() << QByteArray("HTTP/1.1 100 Continue\r\n\r\n");
    QTest::newRow("status line that never ends") << QByteArray("HTTP/1.1 200 OK") << QByteArray("a");
}

// A server whose reply's head never ends: the try ends at once, and the report waits for a later
// sender.
void tst_Sender::endlessHeadEndsTheTry()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, more);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QByteArray chunk = more.repeated(65536 / more.size());
    int connections = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto next = [socket, &chunk] {
                if (socket->bytesToWrite() < chunk.size())
                    socket->write(chunk);
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, next);
            socket->write(start);
            next();
        }
    });

    QProcess sender;
    startSender(sender, QStringLiteral("http://127.0.0.1:%1/tool/report/send").arg(server.serverPort()), folder(),
                60000);
    // Far below the deadline: a sender that read on would do so for a minute.
    QTRY_VERIFY_WITH_TIMEOUT(sender.state() == QProcess::NotRunning, 20000);
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
    QCOMPARE(connections, 1);
    QVERIFY2(sender.readAllStandardError().contains("20250101-000000-100.crash not delivered (not an HTTP reply)"),
             "the try ended on the endless head");
    QVERIFY(QFile::exists(folder() + QStringLiteral("/20250101-000000-100.crash")));
}

QTEST_GUILESS_MAIN(tst_Sender)
#include "tst_sender.moc"
