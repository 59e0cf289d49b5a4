// firmware::parseImage on arbitrary bytes, in every format it can be asked
// for. Besides surviving, an accepted file must give an image below 16 MiB
// whose size is the span of its data records, worked out here on its own.

#include <QByteArray>
#include <QList>
#include <algorithm>
#include <cstdint>

#include "firmware/imageformat.h"
#include "fuzz/fuzzcheck.h"
#include "ota/otaprotocol.h"

using firmware::Format;

namespace {

QByteArray unhex(const QByteArray &digits) {
    return QByteArray::fromHex(digits);
}

// Lowest address and one past the highest of the data records in a file the
// reader accepted, so every line is known to be well formed.
struct Span {
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    void cover(uint64_t address) {
        low = std::min(low, address);
        high = std::max(high, address + 1);
    }
};

// The file's lines: LF, CRLF or a lone CR ends one; a UTF-8 byte order mark
// in front is no part of the first.
QList<QByteArray> lines(QByteArray file) {
    if (file.startsWith("\xEF\xBB\xBF")) {
        file.remove(0, 3);
    }
    return file.replace("\r\n", "\n").replace('\r', '\n').split('\n');
}

// The text the records were read from: a UTF-16 file's ASCII characters, and
// without a Ctrl-Z or NULs at its very end.
QByteArray recordText(const QByteArray &file) {
    QByteArray text = file;
    const bool little = file.startsWith("\xFF\xFE");
    if ((little || file.startsWith("\xFE\xFF")) && file.size() % 2 == 0) {
        QByteArray ascii;
        bool narrow = true;
        for (int i = 2; i < file.size() && narrow; i += 2) {
            const uint8_t lo = uint8_t(file[little ? i : i + 1]);
            narrow = file[little ? i + 1 : i] == 0 && lo <= 0x7E;
            ascii.append(char(lo));
        }
        if (narrow) {
            text = ascii;
        }
    }
    while (!text.isEmpty() && (text.back() == '\x1A' || text.back() == '\0')) {
        text.chop(1);
    }
    return text;
}

Span hexSpan(const QByteArray &file) {
    Span s;
    uint64_t base = 0;
    bool segmented = false;
    for (const QByteArray &raw : lines(file)) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const QByteArray r = unhex(line.mid(1));
        const auto u = [&](int i) { return uint64_t(uint8_t(r[i])); };
        const uint64_t count = u(0);
        const uint64_t offset = u(1) << 8 | u(2);
        switch (u(3)) {
            case 0:
                for (uint64_t i = 0; i < count; ++i) {
                    s.cover(segmented ? base + ((offset + i) & 0xFFFF) : base + offset + i);
                }
                break;
            case 1:
                return s;
            case 2:
                base = (u(4) << 8 | u(5)) << 4;
                segmented = true;
                break;
            case 4:
                base = (u(4) << 8 | u(5)) << 16;
                segmented = false;
                break;
        }
    }
    return s;
}

Span srecSpan(const QByteArray &file) {
    Span s;
    for (const QByteArray &raw : lines(file)) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const int type = line[1] - '0';
        if (type < 1 || type > 3) {
            continue;
        }
        const QByteArray r = unhex(line.mid(2));
        const int width = type + 1;
        uint64_t address = 0;
        for (int i = 0; i < width; ++i) {
            address = address << 8 | uint8_t(r[1 + i]);
        }
        const int length = uint8_t(r[0]) - width - 1;
        if (length > 0) {
            s.cover(address);
            s.cover(address + uint64_t(length) - 1);
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray file =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QList<firmware::Parse> results;
    for (const Format forced : {Format::Auto, Format::Binary, Format::IntelHex, Format::SRecord}) {
        const firmware::Parse p = firmware::parseImage(file, forced);
        results.append(p);
        if (!p.ok) {
            FUZZ_CHECK(!p.error.isEmpty());
            FUZZ_CHECK(!p.error.endsWith('.'));
            FUZZ_CHECK(p.line >= 0);
            FUZZ_CHECK(p.line == 0 || p.error.startsWith(QStringLiteral("line %1: ").arg(p.line)));
            FUZZ_CHECK(p.image.bytes.isEmpty());
            continue;
        }
        const firmware::Image &image = p.image;
        FUZZ_CHECK(p.error.isEmpty());
        FUZZ_CHECK(!image.bytes.isEmpty());
        FUZZ_CHECK(image.bytes.size() < ota::kMaxImageSize);
        FUZZ_CHECK(image.format != Format::Auto);
        FUZZ_CHECK(forced == Format::Auto || image.format == forced);
        if (image.format == Format::Binary) {
            FUZZ_CHECK(!image.hasAddress);
            FUZZ_CHECK(image.bytes == file);
        } else {
            FUZZ_CHECK(image.hasAddress);
            const QByteArray text = recordText(file);
            const Span span = image.format == Format::IntelHex ? hexSpan(text) : srecSpan(text);
            FUZZ_CHECK(span.low == image.address);
            FUZZ_CHECK(span.high - span.low == uint64_t(image.bytes.size()));
            FUZZ_CHECK(span.high <= (uint64_t(1) << 32));
        }
        const firmware::Facts facts = firmware::imageFacts(image);
        FUZZ_CHECK(facts.size == image.bytes.size());
        FUZZ_CHECK(facts.sha256.size() == 64);
    }
    // Recognising a format gives what asking for it gives.
    const firmware::Parse &automatic = results[0];
    if (automatic.ok) {
        const firmware::Parse &same = results[int(automatic.image.format)];
        FUZZ_CHECK(same.ok && same.image.bytes == automatic.image.bytes &&
                   same.image.address == automatic.image.address);
    }
    return 0;
}
