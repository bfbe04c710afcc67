/*
 * Splits a multipart/form-data body on its boundary and maps each part's name to the bytes after
 * its header. A request that is not multipart or has no boundary gives an empty map.
 */
#pragma once

#include "httptestserver.h"

#include <QByteArray>
#include <QMap>
#include <QRegularExpression>
#include <QString>

// The fields of a multipart/form-data request body by name, a file part under its field name.
inline QMap<QByteArray, QByteArray> formFields(const HttpTestRequest &request)
{
    QMap<QByteArray, QByteArray> fields;
    const QByteArray type = request.header("Content-Type");
    const int at = type.indexOf("boundary=");
    if (!type.startsWith("multipart/form-data") || at < 0)
        return fields;
    QByteArray boundary = type.mid(at + 9);
    // A quoted boundary loses its first and last characters.
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    const QRegularExpression nameRe(QStringLiteral("name=\"([^\"]*)\""));
    int pos = request.body.indexOf(delimiter);
    while (pos >= 0) {
        const int start = pos + delimiter.size() + 2; // past CRLF
        const int next = request.body.indexOf(delimiter, start);
        // The closing "--boundary--" has no delimiter after it, so the loop stops there.
        if (next < 0)
            break;
        const QByteArray part = request.body.mid(start, next - start - 2); // CRLF before the delimiter
        const int headerEnd = part.indexOf("\r\n\r\n");
        // The first name="..." in the header is taken, so a file part with name="file";
        // filename="a.txt" goes under "file".
        const auto match = nameRe.match(QString::fromUtf8(part.left(headerEnd)));
        // Parts without a blank line or a name are skipped. A repeated name keeps the last part's
        // bytes.
        if (headerEnd >= 0 && match.hasMatch())
            fields.insert(match.captured(1).toUtf8(), part.mid(headerEnd + 4));
        pos = next;
    }
    return fields;
}
