/*
 * Lists the PCI display controllers under a sysfs tree in ascending bus address order, each with a
 * name from a libpci ID file and its driver's version. videoControllers parses each device
 * directory name into a numeric key, sorts by it, keeps devices whose class has the
 * display-controller top byte, and asks one NameDatabase per call for names. pciError and
 * NameDatabase::name share a thread-local jump target, so a damaged ID file ends only the lookup
 * in progress.
 */
#include "videocontrollers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/utsname.h>

extern "C" {
#include <pci/pci.h>
}

namespace zvgpu {

namespace {
constexpr unsigned DisplayControllerClass = 0x03;

// Reads at most 4096 bytes; a file that cannot be opened gives an empty array.
QByteArray readTrimmed(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096).trimmed();
}

bool readHex(const QString &path, unsigned *value)
{
    bool ok = false;
    *value = readTrimmed(path).toUInt(&ok, 16);
    return ok;
}

// "dddd:bb:dd.f" as numbers, so that a five-digit domain still sorts after a four-digit one.
bool parseAddress(const QString &text, std::array<uint, 4> *key)
{
    // Example: "0000:01:00.0" splits into 0, 1, 0, 0; entries of any other shape are skipped.
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[:.]")));
    if (parts.size() != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        (*key)[i] = parts.at(i).toUInt(&ok, 16);
        if (!ok)
            return false;
    }
    return true;
}

QString kernelRelease()
{
    struct utsname name = {};
    if (::uname(&name) != 0)
        return {};
    return QString::fromLocal8Bit(name.release);
}

// libpci reports a damaged ID file through its error callback, which must not return; the jump
// leaves the lookup with no name instead of ending the process.
thread_local sigjmp_buf *t_lookupFailed = nullptr;

void logPciMessage(const char *format, va_list args)
{
    char text[512];
    // Longer messages are cut to fit the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    qWarning("PCI ID database: %s", text);
}

void pciError(char *format, ...)
{
    va_list args;
    va_start(args, format);
    logPciMessage(format, args);
    va_end(args);
    if (t_lookupFailed)
        siglongjmp(*t_lookupFailed, 1);
    // With no lookup in progress there is nowhere to jump, and this callback must not return.
    std::abort();
}

void pciWarning(char *format, ...)
{
    va_list args;
    va_start(args, format);
    logPciMessage(format, args);
    va_end(args);
}

// Debug output is dropped.
void pciDebug(char *, ...)
{
}

class NameDatabase
{
public:
    explicit NameDatabase(const QString &idFile)
        : m_access(pci_alloc())
        , m_idFile(QFile::encodeName(idFile))
    {
        m_access->error = pciError;
        m_access->warning = pciWarning;
        m_access->debug = pciDebug;
        // Only the file: no udev hwdb, no network, no cache in the home folder.
        m_access->id_lookup_mode = 0;
        if (!idFile.isEmpty())
            pci_set_name_list_path(m_access, m_idFile.data(), 0);
    }
    ~NameDatabase() { pci_cleanup(m_access); }

    QString name(unsigned vendor, unsigned device)
    {
        if (m_failed)
            return {};
        char buffer[512];
        // Volatile because a value set between sigsetjmp and the jump must stay determinate; on
        // the jump it remains null.
        const char *volatile found = nullptr;
        sigjmp_buf failed;
        // Signal mask is neither saved nor restored by this jump.
        if (sigsetjmp(failed, 0) == 0) {
            t_lookupFailed = &failed;
            found = pci_lookup_name(m_access, buffer, sizeof buffer,
                                    PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS
                                        | PCI_LOOKUP_NO_HWDB,
                                    vendor, device);
        } else {
            // After one failure no further lookups are made on this database; every later name is
            // empty.
            m_failed = true;
        }
        // Cleared on both paths so that a pciError outside a lookup aborts instead of jumping into
        // a frame that is gone.
        t_lookupFailed = nullptr;
        return found ? QString::fromUtf8(found) : QString();
    }

private:
    pci_access *m_access;
    QByteArray m_idFile; // libpci keeps the pointer
    bool m_failed = false;
};
} // namespace

QList<VideoController> videoControllers(const QString &sysfsRoot, const QString &idFile)
{
    const QDir devices(sysfsRoot + QStringLiteral("/bus/pci/devices"));
    std::vector<std::pair<std::array<uint, 4>, QString>> addresses;
    for (const QString &entry : devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        std::array<uint, 4> key;
        if (parseAddress(entry, &key))
            addresses.emplace_back(key, entry);
    }
    // Pairs compare by numeric key first; the directory name only breaks ties.
    std::sort(addresses.begin(), addresses.end());

    QList<VideoController> controllers;
    NameDatabase names(idFile);
    QString release;
    for (const auto &address : addresses) {
        const QString dir = devices.filePath(address.second);
        unsigned pciClass = 0;
        // Example: a class of 0x030000 shifted right by 16 gives 0x03, a display controller.
        if (!readHex(dir + QStringLiteral("/class"), &pciClass) || (pciClass >> 16) != DisplayControllerClass)
            continue;

        VideoController controller;
        controller.address = address.second;
        unsigned vendor = 0;
        unsigned device = 0;
        // The name stays empty when either ID cannot be read or the lookup finds nothing.
        if (readHex(dir + QStringLiteral("/vendor"), &vendor) && readHex(dir + QStringLiteral("/device"), &device))
            controller.name = names.name(vendor, device);

        controller.hasDriver = QFileInfo::exists(dir + QStringLiteral("/driver"));
        if (controller.hasDriver) {
            controller.driverVersion =
                QString::fromUtf8(readTrimmed(dir + QStringLiteral("/driver/module/version")));
            if (controller.driverVersion.isEmpty()) {
                // The kernel release is read at most once per call and reused for every driver
                // without a module version.
                if (release.isNull())
                    release = kernelRelease();
                controller.driverVersion = release;
            }
        }
        controllers.append(controller);
    }
    return controllers;
}

QString defaultSysfsRoot()
{
    // An empty or unset variable means the real /sys.
    const QString root = qEnvironmentVariable("ZV_SYSFS_ROOT");
    return root.isEmpty() ? QStringLiteral("/sys") : root;
}

QString defaultIdFile()
{
    // Empty when unset, which leaves libpci's own default ID file path in place.
    return qEnvironmentVariable("ZV_PCI_IDS");
}

} // namespace zvgpu
