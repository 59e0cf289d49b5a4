// kelmoro-flash's option parser on arbitrary command lines: the input is cut
// at NUL bytes into arguments. An accepted line must say what to do; a
// refused one must say why.

#include <QStringList>
#include <cstdint>

#include "cli/flashoptions.h"
#include "fuzz/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QStringList arguments{QStringLiteral("kelmoro-flash")};
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &argument : input.split('\0')) {
        arguments.append(QString::fromUtf8(argument));
    }
    const FlashParse r = parseFlashOptions(arguments);
    if (!r.ok) {
        FUZZ_CHECK(!r.error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(r.error.isEmpty());
    const FlashOptions &o = r.options;
    FUZZ_CHECK(o.packetLength == 512 || o.packetLength == 64);
    FUZZ_CHECK(o.line.baudRate > 0);
    if (o.help || o.version || o.list) {
        return 0;
    }
    FUZZ_CHECK(!o.ports.isEmpty());
    FUZZ_CHECK(o.info || !o.file.isEmpty() || arguments.contains(QString()));
    for (const FlashPort &port : o.ports) {
        FUZZ_CHECK(!port.name.trimmed().isEmpty());
        FUZZ_CHECK(!port.path.isEmpty());
    }
    return 0;
}
