/*
 * Signs a text with a secret read from the deployment settings and hands the hex code out as a
 * fresh heap copy. Each copy's address is recorded in a mutex-guarded set, so only codes still
 * held can be released. GetAid copies a setting into the caller's buffer.
 */
#include "signing.h"

#include <deploysettings.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <cstring>

namespace {

QMutex s_codesMutex;
// Addresses of codes handed out and not yet released; its size is what outstandingAuthCodes
// reports.
QSet<const char *> s_codes;

char *generate(const char *text, const char *secretKey)
{
    const QByteArray secret = zvdeploy::value(QStringLiteral("Signing"), QLatin1String(secretKey)).toLatin1();
    const QByteArray input = text ? QByteArray(text) : QByteArray();
    const QByteArray code = QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256).toHex();

    // code.size() + 1 bytes hold the hex digits plus the NUL that QByteArray keeps after its data,
    // so the copy is terminated.
    char *result = new char[code.size() + 1];
    std::memcpy(result, code.constData(), code.size() + 1);
    QMutexLocker lock(&s_codesMutex);
    s_codes.insert(result);
    return result;
}

} // namespace

extern "C" {

char *GenerateAuthCode(const char *text)
{
    return generate(text, "releaseSecret");
}

char *GenerateAuthCodeLive(const char *text)
{
    return generate(text, "liveSecret");
}

void FreeAuthCode(char *code)
{
    if (!code)
        return;
    {
        QMutexLocker lock(&s_codesMutex);
        // A pointer this layer did not hand out, or one already released, is left alone.
        if (!s_codes.remove(code))
            return;
    }
    delete[] code;
}

void GetAid(char *buffer)
{
    if (!buffer)
        return;
    QByteArray raw = zvdeploy::value(QStringLiteral("Signing"), QStringLiteral("rawAid")).toLatin1();
    // At most AidBufferSize - 1 = 254 bytes are kept, leaving room for the NUL written after them.
    raw.truncate(zvsigning::AidBufferSize - 1);
    std::memcpy(buffer, raw.constData(), raw.size());
    buffer[raw.size()] = '\0';
}

}

namespace zvsigning {

int outstandingAuthCodes()
{
    QMutexLocker lock(&s_codesMutex);
    return s_codes.size();
}

} // namespace zvsigning
