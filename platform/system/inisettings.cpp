/*
 * Parses INI bytes already in memory the way QSettings does and keeps the values grouped by
 * section. The constructor first splits the bytes into lines with readLine and collects them per
 * group, merging repeated groups. It then parses each group's key lines: appendName decodes keys,
 * unescapeValue decodes values, and textToVariant or listToVariant make the QVariant. groupOf
 * reproduces which single group QSettings would search for a key, and contains and value look only
 * there.
 */
#include "system.h"

#include <QDataStream>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTextCodec>

// QSettings' INI reading, step by step, so that a file checked through one descriptor is read
// from the bytes of that descriptor and means what it meant when QSettings opened it by name.

namespace zvsys {

namespace {

// Bit flags per byte: Space bytes are skipped before a line starts, and Special bytes stop the
// fast scan in readLine.
enum : unsigned { Space = 1, Special = 2 };

unsigned traits(char c)
{
    switch (c) {
    case '\t':
    case ' ':
        return Space;
    case '\n':
    case '\r':
        return Space | Special;
    case '"':
    case ';':
    case '=':
    case '\\':
        return Special;
    default:
        return 0;
    }
}

// One line from pos: a "\" line break or a line break inside quotes continues it, a ";" outside
// quotes ends it (the rest of the line is a comment). False at the end of the data.
bool readLine(const QByteArray &data, int &pos, int &lineStart, int &lineLen, int &equalsPos)
{
    const int size = data.size();
    bool inQuotes = false;
    equalsPos = -1;
    lineStart = pos;
    while (lineStart < size && (traits(data.at(lineStart)) & Space))
        ++lineStart;

    int i = lineStart;
    while (i < size) {
        char ch = data.at(i);
        while (!(traits(ch) & Special)) {
            if (++i == size)
                goto lineEnds;
            ch = data.at(i);
        }
        ++i;
        if (ch == '=') {
            if (!inQuotes && equalsPos == -1)
                equalsPos = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            // A break right at lineStart only moves lineStart past it; outside quotes a later
            // break ends the line.
            if (i == lineStart + 1) {
                ++lineStart;
            } else if (!inQuotes) {
                // i steps back onto the break, so the next call starts there and skips it as a
                // leading blank.
                --i;
                goto lineEnds;
            }
        } else if (ch == '\\') {
            // The escaped byte is consumed whatever it is, and a CR LF or LF CR pair after the
            // backslash counts as one break, so the line goes on.
            if (i < size) {
                const char escaped = data.at(i++);
                if (i < size) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else { // ';'
            // A ';' first on the line makes the whole line a comment; it is skipped with the
            // blanks after it, and scanning resumes on the next line within the same call.
            if (i == lineStart + 1) {
                while (i < size && (ch = data.at(i)) != '\n' && ch != '\r')
                    ++i;
                while (i < size && (traits(data.at(i)) & Space))
                    ++i;
                lineStart = i;
            } else if (!inQuotes) {
                // A ';' later on the line ends the line before it; the next call then starts at
                // the ';' and treats the rest as a comment line.
                --i;
                goto lineEnds;
            }
        }
    }
lineEnds:
    pos = i;
    lineLen = i - lineStart;
    // A zero length occurs only once the data is used up, including after a comment that runs to
    // the end.
    return lineLen > 0;
}

// A group or key name: "\" is "/", "%XX" and "%UXXXX" are hexadecimal character codes, every other
// byte a Latin-1 character.
void appendName(const QByteArray &data, int from, int to, QString &result)
{
    int i = from;
    while (i < to) {
        const uchar ch = uchar(data.at(i));
        if (ch == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        // A '%' as the last byte has no digits after it and is kept as it stands.
        if (ch != '%' || i == to - 1) {
            result += QLatin1Char(char(ch));
            ++i;
            continue;
        }
        int digits = 2;
        int first = i + 1;
        // i < to - 1 here, so data.at(i + 1) is in range; "%U00e9" reads four hex digits and "%41"
        // reads two.
        if (data.at(i + 1) == 'U') {
            ++first;
            digits = 4;
        }
        bool ok = false;
        // Too few bytes left for the digits, or digits that do not parse, keep the '%' and
        // continue with the next byte.
        const int code = first + digits > to ? 0 : data.mid(first, digits).toInt(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(code);
        i = first + digits;
    }
}

void chopTrailingBlanks(QString &text, int limit)
{
    int n = text.size() - 1;
    // Only characters at or after limit are trimmed, so blanks that came from escapes before limit
    // survive.
    while (n >= limit && (text.at(n) == QLatin1Char(' ') || text.at(n) == QLatin1Char('\t')))
        text.truncate(n--);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A value: quotes keep blanks and commas, C escapes, and unquoted commas make a list (true).
bool unescapeValue(const QByteArray &data, int from, int to, QString &text, QStringList &list,
                   QTextCodec *codec)
{
    static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                      {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                      {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    unsigned code = 0; // of an escape; its low 16 bits make the character
    int i = from;
    char ch = 0;
    int chopLimit = 0;

// The labels act as parser states: skipBlanks at the start and after a comma or a closing quote,
// normal for plain text, hexEscape and octalEscape for numeric escapes, and end to finish.
skipBlanks:
    while (i < to && ((ch = data.at(i)) == ' ' || ch == '\t'))
        ++i;
normal:
    // chopLimit marks where trailing blanks may be cut, protecting text already added, such as
    // escaped characters.
    chopLimit = text.size();
    while (i < to) {
        switch (data.at(i)) {
        case '\\':
            ++i;
            if (i >= to)
                goto end;
            ch = data.at(i++);
            for (const auto &escape : escapes) {
                if (ch == escape[0]) {
                    text += QLatin1Char(escape[1]);
                    goto normal;
                }
            }
            if (ch == 'x') {
                code = 0;
                if (i >= to)
                    goto end;
                if (isHexDigit(data.at(i)))
                    goto hexEscape;
            } else if (ch >= '0' && ch <= '7') {
                // The first octal digit already counts, and more follow in octalEscape; \101 gives
                // 1*64 + 0*8 + 1 = 65.
                code = unsigned(ch - '0');
                goto octalEscape;
            } else if (ch == '\n' || ch == '\r') {
                if (i < to) {
                    const char next = data.at(i);
                    if ((next == '\n' || next == '\r') && next != ch)
                        ++i;
                }
            } // any other escaped character is dropped
            chopLimit = text.size();
            break;
        case '"':
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            // After a closing quote, blanks are skipped before the next part or comma.
            if (!inQuotes)
                goto skipBlanks;
            break;
        case ',':
            if (!inQuotes) {
                // Trailing blanks of an unquoted item are cut, while an item with any quoted part
                // keeps them.
                if (!quoted)
                    chopTrailingBlanks(text, chopLimit);
                isList = true;
                list.append(text);
                text.clear();
                quoted = false;
                ++i;
                goto skipBlanks;
            }
            Q_FALLTHROUGH();
        default: {
            int j = i + 1;
            // Plain bytes up to the next backslash, quote or comma are decoded in one run: as
            // UTF-8 when the data began with the mark, otherwise as Latin-1.
            while (j < to && (ch = data.at(j)) != '\\' && ch != '"' && ch != ',')
                ++j;
            text += codec ? codec->toUnicode(data.constData() + i, j - i)
                          : QString::fromLatin1(data.constData() + i, j - i);
            i = j;
        }
        }
    }
    if (!quoted)
        chopTrailingBlanks(text, chopLimit);
    goto end;

hexEscape:
    // Each further hex digit shifts code left by 4 bits, and the escape ends at the first
    // non-digit or at the end of the value; \x4a2 gives 0x4a2.
    if (i >= to) {
        text += QChar(code);
        goto end;
    }
    if (isHexDigit(data.at(i))) {
        code = (code << 4) + unsigned(hexValue(data.at(i++)));
        goto hexEscape;
    }
    text += QChar(code);
    goto normal;

octalEscape:
    if (i >= to) {
        text += QChar(code);
        goto end;
    }
    if (data.at(i) >= '0' && data.at(i) <= '7') {
        code = (code << 3) + unsigned(data.at(i++) - '0');
        goto octalEscape;
    }
    text += QChar(code);
    goto normal;

end:
    // The last item is appended here, so "a, b" yields the two items a and b.
    if (isList)
        list.append(text);
    return isList;
}

// "(a b c)" at from: the parts between blanks.
QStringList splitArguments(const QString &text, int from)
{
    QStringList result;
    QString item;
    // Starts after the '(' at from, and each blank ends an item; "@Size(3 4)" with from 5 gives 3
    // and 4, the 4 appended at ')'.
    for (int i = from + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(')')) {
            result.append(item);
        } else if (c == QLatin1Char(' ')) {
            result.append(item);
            item.clear();
        } else {
            item.append(c);
        }
    }
    return result;
}

// The "@" forms QSettings writes for values other than plain texts; "@@" stands for a leading "@".
QVariant textToVariant(const QString &text)
{
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.endsWith(QLatin1Char(')'))) {
        // 11 is the length of "@ByteArray(", and the 12 removed also covers the closing ')';
        // "@ByteArray(ab)" gives ab.
        if (text.startsWith(QLatin1String("@ByteArray(")))
            return text.midRef(11, text.size() - 12).toLatin1();
        if (text.startsWith(QLatin1String("@String(")))
            return text.mid(8, text.size() - 9);
        if (text.startsWith(QLatin1String("@Variant(")) || text.startsWith(QLatin1String("@DateTime("))) {
            // Both forms hold QDataStream bytes after the '(' and differ only in prefix length and
            // stream version.
            const bool dateTime = text.at(1) == QLatin1Char('D');
            QByteArray bytes = text.midRef(dateTime ? 10 : 9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            QVariant result;
            stream >> result;
            return result;
        }
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList a = splitArguments(text, 5);
            // Rect needs four arguments and Size and Point two; otherwise the text falls through
            // and comes back unchanged.
            if (a.size() == 4)
                return QRect(a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt());
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList a = splitArguments(text, 5);
            if (a.size() == 2)
                return QSize(a.at(0).toInt(), a.at(1).toInt());
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList a = splitArguments(text, 6);
            if (a.size() == 2)
                return QPoint(a.at(0).toInt(), a.at(1).toInt());
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    return text;
}

QVariant listToVariant(const QStringList &list)
{
    QStringList texts = list;
    for (QString &text : texts) {
        if (!text.startsWith(QLatin1Char('@')))
            continue;
        // An item starting with a single '@' makes the whole result a variant list, with every
        // item of the original list converted by textToVariant.
        if (text.size() < 2 || text.at(1) != QLatin1Char('@')) {
            QVariantList variants;
            for (const QString &item : list)
                variants.append(textToVariant(item));
            return variants;
        }
        // Otherwise "@@x" becomes "@x" and the result stays a string list.
        text.remove(0, 1);
    }
    return texts;
}

} // namespace

IniSettings::IniSettings(const QByteArray &bytes)
{
    QTextCodec *codec = nullptr;
    int pos = 0;
    // The UTF-8 mark selects UTF-8 for decoding values, and lines are read after it.
    if (bytes.startsWith("\xef\xbb\xbf")) {
        codec = QTextCodec::codecForName("UTF-8");
        pos = 3;
    }

    // As QSettings does: the lines of each group first, a group given twice as one, and the part
    // before the first group from the very start (a UTF-8 mark included).
    QMap<QString, QByteArray> groupLines;
    QString group;
    int groupStart = 0;
    int lineStart = 0;
    int lineLen = 0;
    int equalsPos = -1;
    // Adds the bytes from groupStart up to the current header line to group's lines, separated by
    // a line break from an earlier part of the same group.
    const auto endGroup = [&] {
        QByteArray &lines = groupLines[group];
        if (!lines.isEmpty())
            lines.append('\n');
        lines += bytes.mid(groupStart, lineStart - groupStart);
    };
    while (readLine(bytes, pos, lineStart, lineLen, equalsPos)) {
        if (bytes.at(lineStart) != '[')
            continue;
        endGroup();
        const int close = bytes.indexOf(']', lineStart);
        // The name ends at the first ']' within the line, or at the line's end when the line has
        // none.
        const QByteArray name = (close == -1 || close >= lineStart + lineLen
                                     ? bytes.mid(lineStart + 1, lineLen - 1)
                                     : bytes.mid(lineStart + 1, close - lineStart - 1))
                                    .trimmed();
        group.clear();
        // "[general]" in any case is the unnamed group, and "[%general]" names a group called
        // general. Other names are decoded by appendName and end with '/', so "[net]" gives
        // "net/".
        if (name.compare("general", Qt::CaseInsensitive) != 0) {
            if (name.compare("%general", Qt::CaseInsensitive) == 0)
                group = QLatin1String(name.constData() + 1);
            else
                appendName(name, 0, name.size(), group);
            group += QLatin1Char('/');
        }
        groupStart = pos;
    }
    endGroup();

    for (auto it = groupLines.constBegin(); it != groupLines.constEnd(); ++it) {
        const QByteArray &lines = it.value();
        QMap<QString, QVariant> &values = m_groups[it.key()];
        pos = 0;
        while (readLine(lines, pos, lineStart, lineLen, equalsPos)) {
            // Lines without an '=' outside quotes hold no key and are ignored.
            if (equalsPos == -1)
                continue;
            int keyEnd = equalsPos;
            while (keyEnd > lineStart && (lines.at(keyEnd - 1) == ' ' || lines.at(keyEnd - 1) == '\t'))
                --keyEnd;
            // Keys are stored with the group prefix, so "port" in group "net/" becomes "net/port";
            // a repeated key keeps the later value.
            QString key = it.key();
            appendName(lines, lineStart, keyEnd, key);
            QString text;
            QStringList list;
            if (unescapeValue(lines, equalsPos + 1, lineStart + lineLen, text, list, codec))
                values.insert(key, listToVariant(list));
            else
                values.insert(key, textToVariant(text));
        }
    }
}

const QMap<QString, QVariant> *IniSettings::groupOf(const QString &key) const
{
    // QSettings parses the sections of a file as they are asked for: a key with a "/" is looked
    // for only in the last group at or before it in sorted order, when that group leads the key.
    if (!key.contains(QLatin1Char('/'))) {
        const auto general = m_groups.constFind(QString());
        return general == m_groups.constEnd() ? nullptr : &general.value();
    }
    // With groups "a/" and "a/b/", key "a/b/x" lands on "a/b/". With group "a/", key "ab/x" lands
    // on "a/" but is refused, since it does not start with "a/".
    auto it = m_groups.upperBound(key);
    if (it == m_groups.constBegin())
        return nullptr;
    --it;
    return it.key().isEmpty() || !key.startsWith(it.key()) ? nullptr : &it.value();
}

bool IniSettings::contains(const QString &key) const
{
    const QMap<QString, QVariant> *group = groupOf(key);
    return group && group->contains(key);
}

QVariant IniSettings::value(const QString &key, const QVariant &defaultValue) const
{
    const QMap<QString, QVariant> *group = groupOf(key);
    return group ? group->value(key, defaultValue) : defaultValue;
}

} // namespace zvsys
