#pragma once

// Video controllers (the counterpart of WMI's Win32_VideoController)
//
// videoControllers lists the display controllers, PCI class 0x03, found under
// <sysfsRoot>/bus/pci/devices, in the order of their PCI addresses (domain, bus, device, function).
//   name           vendor and device name from the PCI ID database at idFile (libpci's own file
//                  when idFile is empty), looked up through libpci as "<vendor> <device>"; empty
//                  when the database does not know the device.
//   driverVersion  the bound driver module's "version" (<device>/driver/module/version); when the
//                  driver has none, as a driver built into the kernel has none, the kernel release.
//   hasDriver      false when no driver is bound (no <device>/driver); such a controller has no
//                  driver version, as WMI reports a null DriverVersion for it.
// An unreadable root or ID file gives no controllers or empty names; nothing is reported.
//
// defaultSysfsRoot and defaultIdFile are what the service reads: "/sys" and libpci's own ID file
// (empty), unless the environment names others in ZV_SYSFS_ROOT and ZV_PCI_IDS.

#include <QList>
#include <QString>

namespace zvgpu {

struct VideoController
{
    QString address;
    QString name;
    QString driverVersion;
    bool hasDriver = false;
};

QList<VideoController> videoControllers(const QString &sysfsRoot, const QString &idFile);

QString defaultSysfsRoot();
QString defaultIdFile();

} // namespace zvgpu
