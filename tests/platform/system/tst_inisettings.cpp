/*
 * Checks that zvsys::IniSettings, built from bytes held in memory, reads keys exactly as QSettings
 * in IniFormat reads the same bytes from a file. Each data row gives an INI text and a key.
 * readsAsQSettings writes the bytes to a newly numbered file and reads the key through both
 * readers, with the same "<default>" fallback. It then requires the same variant type, the same
 * value and the same contains() answer. The rows cover quoting, escapes, lists, @-prefixed values,
 * %-escaped names, comments, byte encodings, and how groups and keys outside groups are found.
 */
#include <system.h>

#include <QtTest>

// Settings read from bytes mean what QSettings makes of the same bytes in a file.
class tst_IniSettings : public QObject
{
    Q_OBJECT
private slots:
    void readsAsQSettings_data();
    void readsAsQSettings();

private:
    // m_dir lives for the whole test class, and m_files grows by one per row, so rows write
    // "1.ini", "2.ini" and so on.
    QTemporaryDir m_dir;
    int m_files = 0;
};

void tst_IniSettings::readsAsQSettings_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("key");

    // Most rows look up this key; rows with their own key test name escaping or keys that sit
    // outside a named group.
    const QString aid = QStringLiteral("Signing/rawAid");
    QTest::newRow("plain") << QByteArray("[Signing]\nrawAid=abc\n") << aid;
    QTest::newRow("absent key") << QByteArray("[Signing]\nother=abc\n") << aid;
    QTest::newRow("letter case counts") << QByteArray("[signing]\nRAWAID=abc\n") << aid;
    QTest::newRow("blanks and CRLF") << QByteArray("\r\n  [ Signing ]  \r\n\t rawAid \t=  a b \t\r\n") << aid;
    QTest::newRow("empty value") << QByteArray("[Signing]\nrawAid=\n") << aid;
    QTest::newRow("no final newline") << QByteArray("[Signing]\nrawAid=x") << aid;
    QTest::newRow("quoted blanks and comma") << QByteArray("[Signing]\nrawAid=\"  a, b ; c  \"  \n") << aid;
    QTest::newRow("quotes inside") << QByteArray("[Signing]\nrawAid=a\"b c\"d \n") << aid;
    QTest::newRow("unclosed quote runs on") << QByteArray("[Signing]\nrawAid=\"a\nb\nc=d\n") << aid;
    QTest::newRow("list") << QByteArray("[Signing]\nrawAid=a , b,,\"c,d\" \n") << aid;
    QTest::newRow("list with @@") << QByteArray("[Signing]\nrawAid=@@a,b\n") << aid;
    QTest::newRow("list with @") << QByteArray("[Signing]\nrawAid=a,@b\n") << aid;
    QTest::newRow("@@") << QByteArray("[Signing]\nrawAid=@@aid\n") << aid;
    QTest::newRow("@ alone") << QByteArray("[Signing]\nrawAid=@aid\n") << aid;
    QTest::newRow("@ByteArray") << QByteArray("[Signing]\nrawAid=@ByteArray(\xc3\xa9x)\n") << aid;
    QTest::newRow("@String") << QByteArray("[Signing]\nrawAid=@String(a\\0b)\n") << aid;
    QTest::newRow("@Invalid()") << QByteArray("[Signing]\nrawAid=@Invalid()\n") << aid;
    QTest::newRow("@Rect") << QByteArray("[Signing]\nrawAid=@Rect(1 2 3 4)\n") << aid;
    QTest::newRow("@Size with three") << QByteArray("[Signing]\nrawAid=@Size(1 2 3)\n") << aid;
    QTest::newRow("@Point") << QByteArray("[Signing]\nrawAid=@Point(5 6)\n") << aid;
    QTest::newRow("escapes") << QByteArray("[Signing]\nrawAid=\\a\\b\\f\\n\\r\\t\\v\\\"\\?\\'\\\\\\q.\n") << aid;
    QTest::newRow("hex and octal escapes") << QByteArray("[Signing]\nrawAid=\\x41\\x4g\\x\\101\\18\\x10000041\n") << aid;
    QTest::newRow("escape at the end") << QByteArray("[Signing]\nrawAid=ab\\") << aid;
    QTest::newRow("continued line") << QByteArray("[Signing]\nrawAid=ab\\\r\n  cd\\\n\ref\n") << aid;
    QTest::newRow("blank after an escape kept") << QByteArray("[Signing]\nrawAid=a\\t  \n") << aid;
    QTest::newRow("comment after the value") << QByteArray("[Signing]\nrawAid=abc ; note\n") << aid;
    QTest::newRow("comment lines") << QByteArray("; [Signing]\n[Signing]\n;rawAid=x\n  ; more\nrawAid=y\n") << aid;
    QTest::newRow("= in the value") << QByteArray("[Signing]\nrawAid=a=b==\n") << aid;
    QTest::newRow("line without =") << QByteArray("[Signing]\nrawAid\nrawAid=z\n") << aid;
    QTest::newRow("Latin-1 bytes") << QByteArray("[Signing]\nrawAid=\xe9\xc3\xa9\xff\n") << aid;
    QTest::newRow("UTF-8 mark") << QByteArray("\xef\xbb\xbf[Signing]\nrawAid=\xc3\xa9\xff\xe4\xb8\n") << aid;
    QTest::newRow("%-escaped names") << QByteArray("[Sig%6Eing]\nraw%41id=1\n") << aid;
    QTest::newRow("%U-escaped name") << QByteArray("[Signing]\nraw%U0041id=1\n") << aid;
    // The key is given as literal text, so the row checks that both readers decode the incomplete
    // and invalid %-escapes the same way.
    QTest::newRow("broken %-escapes") << QByteArray("[Signing]\nraw%4=1\n%zzrawAid=2\n") << QStringLiteral("Signing/raw%4");
    // The expected key ends in the control character U+0001, written as a Qt string escape.
    QTest::newRow("%-escape with a sign") << QByteArray("[Signing]\nraw%+1=1\n") << QStringLiteral("Signing/raw\x01");
    // A backslash in a group header is looked up as a nested group, so the key is
    // "Signing/sub/rawAid".
    QTest::newRow("backslash in a group") << QByteArray("[Signing\\sub]\nrawAid=1\n") << QStringLiteral("Signing/sub/rawAid");
    QTest::newRow("unclosed group") << QByteArray("[Signing\nrawAid=1\n") << aid;
    QTest::newRow("text after the group") << QByteArray("[Signing] x=1\nrawAid=2\n") << aid;
    QTest::newRow("last of two") << QByteArray("[Signing]\nrawAid=1\nrawAid=2\n") << aid;
    QTest::newRow("group given twice") << QByteArray("[Signing]\nrawAid=1\n[x]\n[Signing]\nrawAid=3\n") << aid;
    // A key written before any group header is looked up with no group prefix.
    QTest::newRow("key before any group") << QByteArray("token=t\n[userInfo]\n") << QStringLiteral("token");
    QTest::newRow("[General]") << QByteArray("[x]\n[general]\ntoken=t\n") << QStringLiteral("token");
    QTest::newRow("[%General]") << QByteArray("[%General]\ntoken=t\n") << QStringLiteral("General/token");
    QTest::newRow("group/key before any group") << QByteArray("Signing\\rawAid=1\n") << aid;
    // QSettings looks for a key only in the last group at or before it in sorted order.
    QTest::newRow("hidden by a subgroup") << QByteArray("[Signing]\nrawAid=1\n[Signing\\a]\nx=2\n") << aid;
    // The subgroup name "a" sorts before "rawAid" in the row above; here "z" sorts after it.
    QTest::newRow("not hidden by a later subgroup") << QByteArray("[Signing]\nrawAid=1\n[Signing\\z]\nx=2\n") << aid;
}

void tst_IniSettings::readsAsQSettings()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, key);

    // A file of its own each time: QSettings keeps what it read of a path.
    const QString path = m_dir.filePath(QStringLiteral("%1.ini").arg(++m_files));
    QFile file(path);
    // Every byte must be written; a short write would compare against a truncated file.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size());
    file.close();
    const QSettings settings(path, QSettings::IniFormat);
    // Both readers get the same default, so an absent key compares equal as that string.
    const QVariant expected = settings.value(key, QStringLiteral("<default>"));

    const zvsys::IniSettings read(contents);
    const QVariant value = read.value(key, QStringLiteral("<default>"));
    // The type is compared on its own so that a value of a different type, which QVariant might
    // convert into an equal one, still fails.
    QCOMPARE(value.userType(), expected.userType());
    QCOMPARE(value, expected);
    // contains() is checked separately because an absent key and a key whose value equals the
    // default read alike.
    QCOMPARE(read.contains(key), settings.contains(key));
}

QTEST_GUILESS_MAIN(tst_IniSettings)
#include "tst_inisettings.moc"
