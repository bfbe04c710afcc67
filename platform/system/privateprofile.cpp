/*
 * Reads and writes one key of an INI file held whole in memory as bytes. readWhole loads the file
 * through readSettingsFile, splitLines cuts it into Line spans, and locate walks them to find the
 * first matching section header, that section's last non-blank line and its first matching key
 * line. getPrivateProfileInt parses the value after "=" from those offsets, while
 * writePrivateProfileString edits or appends to the byte array at them and replaces the file
 * through QSaveFile. The offsets index the array as read, so they hold only until data is first
 * changed.
 */
#include "system.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QVector>

#include <climits>

namespace zvsys {

namespace {

// One line of the file: [begin, end) without its line ending, which runs up to next.
struct Line
{
    int begin = 0;
    int end = 0;
    int next = 0;
};

// Cuts at '\n' and drops a single '\r' before it; a last line without '\n' gets next == end ==
// data.size(), and empty data gives no lines. Example: "a\r\nb" gives {0,1,3} and {3,4,4}.
QVector<Line> splitLines(const QByteArray &data)
{
    QVector<Line> lines;
    int begin = 0;
    while (begin < data.size()) {
        int newline = data.indexOf('\n', begin);
        Line line;
        line.begin = begin;
        line.next = newline < 0 ? data.size() : newline + 1;
        line.end = newline < 0 ? data.size() : newline;
        if (line.end > line.begin && data.at(line.end - 1) == '\r')
            --line.end;
        lines.append(line);
        begin = line.next;
    }
    return lines;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// [begin, end) narrowed past blanks on both sides.
void trim(const QByteArray &data, int &begin, int &end)
{
    while (begin < end && isBlank(data.at(begin)))
        ++begin;
    while (end > begin && isBlank(data.at(end - 1)))
        --end;
}

bool sameName(const QByteArray &data, int begin, int end, const QString &name)
{
    // Decodes the byte span as UTF-8 and compares it with name without regard to letter case.
    return QString::fromUtf8(data.constData() + begin, end - begin).compare(name, Qt::CaseInsensitive) == 0;
}

// The section name of a header line, or false when the line is none.
bool sectionName(const QByteArray &data, const Line &line, int &nameBegin, int &nameEnd)
{
    int begin = line.begin;
    int end = line.end;
    trim(data, begin, end);
    if (begin == end || data.at(begin) != '[')
        return false;
    nameBegin = begin + 1;
    // indexOf searches past this line, so a ']' beyond end counts as none and the name runs to the
    // line's end: "[abc" names abc.
    const int close = data.indexOf(']', nameBegin);
    nameEnd = close < 0 || close > end ? end : close;
    trim(data, nameBegin, nameEnd);
    return true;
}

struct KeyLine
{
    int keyBegin = 0;
    int keyEnd = 0;
    int equals = -1; // -1: a line without "="
};

// Blank lines and lines starting with ';' are no keys; a line with no '=' before its end is a bare
// key (equals -1) whose key is the whole trimmed line.
bool keyOf(const QByteArray &data, const Line &line, KeyLine &key)
{
    int begin = line.begin;
    int end = line.end;
    trim(data, begin, end);
    if (begin == end || data.at(begin) == ';')
        return false;
    const int equals = data.indexOf('=', begin);
    key.equals = equals >= 0 && equals < end ? equals : -1;
    key.keyBegin = begin;
    key.keyEnd = key.equals >= 0 ? key.equals : end;
    trim(data, key.keyBegin, key.keyEnd);
    return true;
}

struct Location
{
    int sectionLine = -1; // index of the section's header line
    int lastLine = -1;    // last non-blank line of the section (the header when it has none)
    int keyLine = -1;
    KeyLine key;
};

// Lines before the matching header are skipped, and the scan stops at the next header after it, so
// later sections of the same name are never searched. Comment lines count as non-blank for
// lastLine, and only the first matching key is kept.
Location locate(const QByteArray &data, const QVector<Line> &lines, const QString &section, const QString &key)
{
    Location found;
    for (int i = 0; i < lines.size(); ++i) {
        int nameBegin = 0;
        int nameEnd = 0;
        if (sectionName(data, lines.at(i), nameBegin, nameEnd)) {
            if (found.sectionLine >= 0)
                break; // the first matching section ends here
            if (sameName(data, nameBegin, nameEnd, section))
                found.sectionLine = found.lastLine = i;
            continue;
        }
        if (found.sectionLine < 0)
            continue;
        int begin = lines.at(i).begin;
        int end = lines.at(i).end;
        trim(data, begin, end);
        if (begin == end)
            continue;
        found.lastLine = i;
        KeyLine candidate;
        if (found.keyLine < 0 && keyOf(data, lines.at(i), candidate)
            && sameName(data, candidate.keyBegin, candidate.keyEnd, key)) {
            found.keyLine = i;
            found.key = candidate;
        }
    }
    return found;
}

// Gives true with exists false and empty data for a missing file, true with the bytes for a
// regular one, and false for a refused one, warning only when its reason differs from the last
// refusal for that path.
bool readWhole(const QString &fileName, QByteArray &data, bool &exists)
{
    // A FIFO or device in its place, or a file too large or unreadable, is refused as it stands:
    // never waited on in open, never read whole, never written to.
    const SettingsFile file = readSettingsFile(QFile::encodeName(fileName).toStdString());
    exists = file.state != SettingsFileState::Missing;
    if (file.refused() && !file.repeated)
        qWarning("%s: read as missing, left as it is", file.error.c_str());
    if (file.state != SettingsFileState::Regular)
        return !exists;
    // A Regular result holds at most SettingsFileCap bytes, so the size fits an int.
    data = QByteArray(file.bytes.data(), int(file.bytes.size()));
    return true;
}

// Stops at the first non-digit: "12abc" gives 12, "-5" gives 0, "+7" gives 7. value is at most
// INT_MAX before each step, so qint64 cannot overflow: "99999999999" returns INT_MAX as soon as
// the running value passes it.
int leadingInteger(const QByteArray &text)
{
    int i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == '-' || text.at(i) == '+'))
        negative = text.at(i++) == '-';
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= '0' && text.at(i) <= '9'; ++i) {
        value = value * 10 + (text.at(i) - '0');
        if (value > INT_MAX)
            return negative ? 0 : INT_MAX;
    }
    return negative ? 0 : int(value);
}

} // namespace

int getPrivateProfileInt(const QString &section, const QString &key, int defaultValue, const QString &fileName)
{
    QByteArray data;
    bool exists = false;
    if (!readWhole(fileName, data, exists) || !exists)
        return defaultValue;
    const QVector<Line> lines = splitLines(data);
    const Location found = locate(data, lines, section, key);
    // A bare key line without '=' counts as no value and gives the default.
    if (found.keyLine < 0 || found.key.equals < 0)
        return defaultValue;

    int begin = found.key.equals + 1;
    int end = lines.at(found.keyLine).end;
    trim(data, begin, end);
    // Strips one pair of matching quotes: " '42' " reads 42, while "\"\"" leaves nothing and gives
    // the default.
    if (end - begin >= 2 && (data.at(begin) == '"' || data.at(begin) == '\'') && data.at(end - 1) == data.at(begin)) {
        ++begin;
        --end;
    }
    if (begin == end)
        return defaultValue;
    return leadingInteger(data.mid(begin, end - begin));
}

bool writePrivateProfileString(const QString &section, const QString &key, const QString &value,
                               const QString &fileName)
{
    const auto breaksLines = [](const QString &text) {
        return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    };
    // Each of these would split the new text across lines, or make it read back as another key or
    // section, so it is refused before anything is read.
    if (section.trimmed().isEmpty() || key.trimmed().isEmpty() || breaksLines(section) || breaksLines(key)
        || breaksLines(value) || key.contains(QLatin1Char('=')) || section.contains(QLatin1Char(']')))
        return false;

    QByteArray data;
    bool exists = false;
    if (!readWhole(fileName, data, exists))
        return false;

    // Uses "\r\n" when the file has any "\r\n", or has no '\n' at all (a new, empty or one-line
    // file), and "\n" otherwise.
    const QByteArray newline = data.contains("\r\n") || !data.contains('\n') ? QByteArrayLiteral("\r\n")
                                                                            : QByteArrayLiteral("\n");
    const QByteArray valueBytes = value.toUtf8();
    const QVector<Line> lines = splitLines(data);
    const Location found = locate(data, lines, section, key);

    if (found.keyLine >= 0) {
        const Line &line = lines.at(found.keyLine);
        if (found.key.equals < 0) {
            // The '=' and value go right after the key's trimmed end, so trailing blanks stay
            // after them: "key  " becomes "key=v  ".
            data.insert(found.key.keyEnd, '=' + valueBytes);
        } else {
            // Replaces from the first non-blank after '=' up to line.end, which lies before any
            // '\r', so the spacing after '=' and the line ending are kept: "k = 1 \r\n" becomes "k
            // = 7\r\n".
            int begin = found.key.equals + 1;
            while (begin < line.end && isBlank(data.at(begin)))
                ++begin;
            data.replace(begin, line.end - begin, valueBytes);
        }
    } else {
        // The key is written trimmed; the value is written as given, blanks included.
        const QByteArray entry = key.trimmed().toUtf8() + '=' + valueBytes + newline;
        if (found.sectionLine >= 0) {
            const Line &last = lines.at(found.lastLine);
            if (last.next == last.end) // the file's last line, without a line ending
                data.insert(last.next, newline + entry);
            else
                data.insert(last.next, entry);
        } else {
            // Ends an unterminated last line first, so the header starts a line of its own.
            if (!data.isEmpty() && !data.endsWith('\n'))
                data += newline;
            data += '[' + section.trimmed().toUtf8() + ']' + newline + entry;
        }
    }

    QSaveFile file(fileName);
    // Where no temporary file can be made beside the target, QSaveFile writes the target directly
    // instead of failing.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data) != data.size()) {
        // A short write discards the temporary file, so the old file stays as it was.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace zvsys
