/*
 * Checks the crash layer's install and uninstall in this process: each test points XDG_CACHE_HOME
 * at a fresh temporary folder, builds an install record and calls zvcrash::install, then checks
 * the SIGSEGV and SIGABRT handlers, the report folder made under the cache and the text
 * lastErrorMessage leaves. A refused install must leave the handlers untouched and give uninstall
 * nothing to undo; a successful one replaces them until uninstall puts the earlier ones back.
 */
#include <crash.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <string>

namespace {

// Does nothing; its address only marks a handler as the test's own, so a restored handler can be
// recognised.
void marker(int) {}

std::wstring lastError()
{
    // Zero-filled so the text is terminated even if nothing is written; after a successful install
    // the test expects it to stay empty.
    wchar_t buffer[256] = {};
    zvcrash::lastErrorMessage(buffer, 256);
    return buffer;
}

struct Record
{
    zvcrash::InstallRecord record{};
    // Fills every field a valid install needs, size included; refusedInstall then overwrites only
    // the size to test that check.
    Record(const wchar_t *app, const wchar_t *url)
    {
        record.size = sizeof(record);
        record.applicationName = app;
        record.applicationVersion = L"1.0.0.2";
        record.reportUrl = url;
        record.flags = zvcrash::HandleAll | zvcrash::OptionBit;
    }
};

} // namespace

// The crash layer's install, uninstall and last error, in this process. Crashes themselves are
// tested through CrashReporter in child processes.
class tst_Crash : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void ordinals();
    void refusedInstall_data();
    void refusedInstall();
    void uninstallRestoresPreviousHandlers();
    void missingSenderIsLoggedWithTheReportFolder();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Crash::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The report folder is made under this cache as cache/<application name>/crashes, so each test
    // gets its own, and a plain file named cache makes that folder impossible.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("cache"))));
}

void tst_Crash::ordinals()
{
    QCOMPARE(zvcrash::procAddress(7), reinterpret_cast<void *>(&zvcrash::install));
    QCOMPARE(zvcrash::procAddress(9), reinterpret_cast<void *>(&zvcrash::uninstall));
    QCOMPARE(zvcrash::procAddress(18), reinterpret_cast<void *>(&zvcrash::addProperty));
    QCOMPARE(zvcrash::procAddress(23), reinterpret_cast<void *>(&zvcrash::lastErrorMessage));
    // procAddress gives null for an ordinal with no function behind it, as 8 here.
    QCOMPARE(zvcrash::procAddress(8), nullptr);
}

void tst_Crash::refusedInstall_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("cacheIsAFile");
    QTest::addColumn<QString>("reason");
    const QString good = QStringLiteral("http://127.0.0.1:9/tool/report/send");
    QTest::newRow("size 100") << 100 << good << false << "size";
    // The URL rows are refused for the URL: empty, without a host, or with a scheme other than
    // HTTP.
    QTest::newRow("empty URL") << 104 << QString() << false << "URL";
    QTest::newRow("no host") << 104 << "http:///tool/report/send" << false << "URL";
    QTest::newRow("not HTTP") << 104 << "ftp://127.0.0.1/tool/report/send" << false << "URL";
    QTest::newRow("folder cannot be made") << 104 << good << true << "folder";
}

void tst_Crash::refusedInstall()
{
    QFETCH(int, size);
    QFETCH(QString, url);
    QFETCH(bool, cacheIsAFile);
    QFETCH(QString, reason);
    if (cacheIsAFile) {
        QFile file(m_dir->filePath(QStringLiteral("cache")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The SIGSEGV handler before the call, to show that a refused install changes nothing.
    struct sigaction before = {};
    ::sigaction(SIGSEGV, nullptr, &before);

    const std::wstring wideUrl = url.toStdWString();
    Record r(L"zv_service", wideUrl.c_str());
    r.record.size = std::uint16_t(size);
    QVERIFY(zvcrash::install(&r.record) != 0);
    QVERIFY2(QString::fromStdWString(lastError()).contains(reason, Qt::CaseInsensitive),
             qPrintable(QString::fromStdWString(lastError())));

    struct sigaction after = {};
    ::sigaction(SIGSEGV, nullptr, &after);
    QCOMPARE(reinterpret_cast<void *>(after.sa_handler), reinterpret_cast<void *>(before.sa_handler));
    QVERIFY(zvcrash::uninstall() != 0); // nothing to uninstall
}

void tst_Crash::uninstallRestoresPreviousHandlers()
{
    struct sigaction mine = {};
    mine.sa_handler = marker;
    // Installs marker for both signals so the test can tell whether uninstall restores the
    // handlers found at install.
    for (int sig : {SIGSEGV, SIGABRT})
        ::sigaction(sig, &mine, nullptr);

    Record r(L"zv_service", L"http://127.0.0.1:9/tool/report/send");
    QCOMPARE(zvcrash::install(&r.record), 0);
    QVERIFY(lastError().empty());
    QVERIFY(QDir(m_dir->filePath(QStringLiteral("cache/zv_service/crashes"))).exists());
    // 0x0077 covers every group and other permission bit in Qt's flags, so only the owner may use
    // the report folder.
    QCOMPARE(QFile(m_dir->filePath(QStringLiteral("cache/zv_service/crashes"))).permissions() & 0x0077, 0);
    struct sigaction during = {};
    ::sigaction(SIGABRT, nullptr, &during);
    // Install has replaced marker for SIGABRT, and the new handler is set to run on an alternate
    // signal stack.
    QVERIFY(reinterpret_cast<void *>(during.sa_sigaction) != reinterpret_cast<void *>(&marker));
    QVERIFY(during.sa_flags & SA_ONSTACK);

    QVERIFY(zvcrash::install(&r.record) != 0); // once per process
    QVERIFY(!lastError().empty());

    QCOMPARE(zvcrash::uninstall(), 0);
    for (int sig : {SIGSEGV, SIGABRT}) {
        struct sigaction after = {};
        ::sigaction(sig, nullptr, &after);
        QCOMPARE(reinterpret_cast<void *>(after.sa_handler), reinterpret_cast<void *>(&marker));
    }
    QVERIFY(zvcrash::uninstall() != 0);
}

void tst_Crash::missingSenderIsLoggedWithTheReportFolder()
{
    // No sender sits beside this test program.
    const QString folder = m_dir->filePath(QStringLiteral("cache/zv_service/crashes"));
    // The expected warning names the canonical path of this test program and the report folder.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral(
        "No zv_crash_sender beside %1: crash reports are written to %2 and wait there until a start finds the sender")
        .arg(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath(), folder)));
    Record r(L"zv_service", L"http://127.0.0.1:9/tool/report/send");
    QCOMPARE(zvcrash::install(&r.record), 0);
    QCOMPARE(zvcrash::uninstall(), 0);
}

QTEST_GUILESS_MAIN(tst_Crash)
#include "tst_crash.moc"
