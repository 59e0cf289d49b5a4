/*
 * Loads a firmware file into the shared OTA state and records facts about it for the window.
 * openFileAndRead is the entry point. It stamps the file with stat before reading and passes the
 * path to loadFirmwareFile. It then copies the resulting bytes into otaState.firmwareImage, fills
 * the global firmware_details with cause, refusal line, format, address, stamp and a CRC-32, and
 * logs according to the outcome. firmwareCauseSource maps each refusal cause to a source text
 * marked for the XSerialPortWidget translation context, and getFilePathName cuts the file name off
 * a path.
 */
#include "window/firmwarefile.h"

#include <sys/stat.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "ota/crc32.h"
#include "ota/otastate.h"
#include "window/xserialportwidget.h"

QString firmware_path;
// Rebuilt by each openFileAndRead call that has a path; an empty path resets only its cause and
// leaves the other fields as they were.
FirmwareDetails firmware_details;

// QT_TRANSLATE_NOOP only marks the text for extraction, so callers must translate the returned
// source in the XSerialPortWidget context and fill the BadRecord text's %1 with the line number.
// None yields an empty string.
const char *firmwareCauseSource(FirmwareCause cause) {
    switch (cause) {
        case FirmwareCause::Directory:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "它是一个目录。");
        case FirmwareCause::NotRegularFile:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "它不是普通文件（管道、设备或套接字）。");
        case FirmwareCause::TooLarge:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "文件大小达到16 MiB。");
        case FirmwareCause::Missing:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "文件不存在。");
        case FirmwareCause::NoPermission:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "没有读取该文件的权限。");
        case FirmwareCause::Unreadable:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "无法读取该文件。");
        case FirmwareCause::Elf:
            return QT_TRANSLATE_NOOP(
                "XSerialPortWidget",
                "这是ELF文件，不是固件映像。请用 objcopy -O binary 生成二进制文件，"
                "或用 objcopy -O ihex 生成HEX文件。");
        case FirmwareCause::BadRecord:
            return QT_TRANSLATE_NOOP("XSerialPortWidget",
                                     "第%1行不是有效的记录，或其数据与前面的数据重叠。");
        case FirmwareCause::Incomplete:
            return QT_TRANSLATE_NOOP("XSerialPortWidget",
                                     "文件没有数据或没有结束记录，可能不完整。");
        case FirmwareCause::None:
            break;
    }
    return "";
}

// Splits at whichever separator comes last, slash or backslash, so "C:\fw/app.bin" gives
// "app.bin". An empty path, or one with no separator, gives an empty name, as does a path that
// ends in a separator.
QString getFilePathName(const QString &path) {
    qDebug("FUNC[%s]: %d", "getFilePathName", __LINE__);
    QString name;
    if (path.isEmpty()) {
        qDebug("filePath is null");
        return name;
    }
    const int cut = qMax(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    if (cut < 0) {
        qDebug("get file name error");
        return name;
    }
    name = path.mid(cut + 1);
    qDebug() << "file name:" << name;
    return name;
}

// Joins device, inode, size and the modification and change times, to the nanosecond, with colons,
// so two stamps match only if none of these changed. If stat fails, for example on a missing file,
// the result is an empty array.
QByteArray fileStamp(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return QByteArray();
    }
    // A build that writes a new file and renames it over the old one changes
    // the node; one that rewrites it in place changes the time.
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) +
           ':' + QByteArray::number(qint64(st.st_size)) + ':' +
           QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ':' +
           QByteArray::number(qint64(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_ctim.tv_nsec));
}

namespace {

// Formats one byte as two lower-case hex digits for the log, or "--" when the image has no byte at
// that index, for example index 10 of a 5-byte image.
QString byteText(const QByteArray &image, int index) {
    if (index >= image.size()) {
        return QStringLiteral("--");
    }
    return QString::asprintf("%02x", static_cast<unsigned char>(image.at(index)));
}

}  // namespace

FirmwareLoad openFileAndRead(const QString &path) {
    qDebug("FUNC[%s]: %d", "openFileAndRead", __LINE__);
    // Cleared first, so an empty path leaves no stale refusal cause behind.
    firmware_details.cause = FirmwareCause::None;
    if (path.isEmpty()) {
        qDebug("filePath is null");
        return FirmwareLoad::NoPath;
    }
    // Taken before the read: a file rewritten meanwhile looks changed later.
    const QByteArray stamp = fileStamp(path);
    // Never flash the previous file's bytes under this file's name: the loader
    // empties the image on any failure.
    const FirmwareFile file = loadFirmwareFile(path);
    const FirmwareLoad result = file.result;
    otaState.firmwareImage = file.image.bytes;
    // Reset to defaults before filling, so no field keeps a value from the previous file.
    firmware_details = FirmwareDetails();
    firmware_details.cause = file.cause;
    firmware_details.refusalLine = file.line;
    firmware_details.format = file.image.format;
    firmware_details.hasAddress = file.image.hasAddress;
    firmware_details.address = file.image.address;
    firmware_details.fileStamp = stamp;
    // Once here rather than at every redraw of the file button's details.
    firmware_details.checkValue =
        ota::crc32_step(0, reinterpret_cast<const uint8_t *>(file.image.bytes.constData()),
                   static_cast<uint32_t>(file.image.bytes.size()));
    switch (result) {
        case FirmwareLoad::Loaded:
            // Logs the length and the bytes at offsets 0 and 10 as a quick look at the content.
            qDebug("bin length:%d. read[0,10]:%s %s", otaState.firmwareImage.size(),
                   qUtf8Printable(byteText(otaState.firmwareImage, 0)),
                   qUtf8Printable(byteText(otaState.firmwareImage, 10)));
            if (file.image.hasAddress) {
                qDebug("file format:%s start address:0x%08x",
                       qUtf8Printable(firmware::formatName(file.image.format)), file.image.address);
            }
            break;
        case FirmwareLoad::OpenFailed:
            qDebug("file:%s.open wrong!", qUtf8Printable(path));
            break;
        case FirmwareLoad::Refused:
            qDebug("file:%s.refused: %s", qUtf8Printable(path), qUtf8Printable(file.reason));
            break;
        case FirmwareLoad::NoPath:
            break;
    }
    return result;
}
