// The upgrade driver and the protocol core under arbitrary device replies and
// tick sequences, in any order, over an in-process line.
//
// Input: a 4-byte header, then operations of one byte each, most followed by
// their operands. Header: bytes 0-1 pick the image size (up to three sectors
// and a bit), byte 2 its contents, byte 3 the packet length (bit 0), sending
// on reply (bit 1) and a short reply gap (bit 2). Operations (byte % 8):
//   0 ticks: 1 + next % 64 of them
//   1 a reply burst: next bytes, as many as the next byte says
//   2 a well-formed reply to the last command: code, status, value from the input
//   3 stop
//   4 a new upgrade: the packet length may change first, as the window
//     allows it between upgrades
//   5 the next write fails (bit 0 of next: short instead of refused)
//   6 a flood: 600 to 1111 bytes of one value
//   7 the line's far end goes (the device's read channel finishes)
//
// Oracle, on every frame written: frames only while an upgrade runs, never
// longer than the send buffer; commands well formed; erase and data
// addresses inside the image, counted from a base address the device really
// sent in answer to code 1; data payloads equal to the image there; no data
// packet before every sector was erased and an erase reply came after the
// last; no reset before every packet went out and a data reply came after
// the last, and its length and check value those of the image. A failed
// write, or a line whose far end went, ends the upgrade at once with that
// cause. Every upgrade ends once, and a success follows a reset command.

#include <QCoreApplication>
#include <QIODevice>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "ota/crc32.h"
#include "ota/otaprotocol.h"
#include "ota/otastate.h"
#include "serial/otadriver.h"

namespace {

uint32_t get16(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// What the fake line knows about the upgrade, to judge each frame by.
struct Dialogue {
    QByteArray image;
    int packetLen = ota::kPacketLenLong;
    bool running = false;
    std::vector<uint32_t> bases;     // values the device sent at reply offset 4 behind code 1
    bool haveBase = false;
    uint32_t base = 0;               // the one every address of this upgrade counts from
    std::set<uint32_t> erased;       // sector indexes erased
    std::set<uint32_t> written;      // packet indexes written
    int lastCode = 0;                // code of the last frame written
    bool replyAfterLast[10] = {};    // a burst holding this code came after the last frame
    QByteArray sinceFrame;           // bytes fed since the last frame
    bool resetSent = false;
    int failWrite = 0;               // 0 none, 1 refused, 2 short
    bool writeFailed = false;

    uint32_t sectors() const { return (uint32_t(image.size()) + ota::kSectorSize - 1) / ota::kSectorSize; }
    uint32_t capacity() const { return uint32_t(packetLen - ota::kDataHeaderLen); }
    uint32_t packets() const { return (uint32_t(image.size()) + capacity() - 1) / capacity(); }

    void beginUpgrade() {
        running = true;
        bases.clear();
        haveBase = false;
        erased.clear();
        written.clear();
        lastCode = 0;
        std::memset(replyAfterLast, 0, sizeof replyAfterLast);
        sinceFrame.clear();
        resetSent = false;
    }

    // Bytes the device sent since the last frame: which codes appear at a
    // reply's code offset anywhere in them (the driver may drop a tail in
    // front), and the values that could be the base address.
    void fed(const QByteArray &bytes) {
        sinceFrame += bytes;
        for (int i = 0; i < bytes.size(); ++i) {
            const uint8_t c = uint8_t(bytes[i]);
            if (c < 10) {
                replyAfterLast[c] = true;
            }
        }
    }

    void checkFrame(const uint8_t *f, int len) {
        FUZZ_CHECK(running);
        FUZZ_CHECK(len >= 3 && len <= ota::kSendBufSize);
        const int code = f[0];
        if (lastCode == OTA_CMD_BASEADDR) {
            for (int i = ota::kReplyCodeOffset; i + 7 <= sinceFrame.size(); ++i) {
                if (uint8_t(sinceFrame[i]) == OTA_CMD_BASEADDR) {
                    bases.push_back(get32(reinterpret_cast<const uint8_t *>(sinceFrame.constData()) +
                                          i + ota::kReplyValueOffset - ota::kReplyCodeOffset));
                }
            }
        }
        switch (code) {
            case OTA_CMD_BASEADDR:
                FUZZ_CHECK(len == ota::kBaseAddrFrameLen && get16(f + 1) == ota::kBaseAddrLenField);
                break;
            case OTA_CMD_VERSION:
                FUZZ_CHECK(len == ota::kVersionFrameLen && get16(f + 1) == ota::kVersionLenField);
                break;
            case OTA_CMD_ERASE: {
                FUZZ_CHECK(len == ota::kEraseFrameLen && get16(f + 1) == ota::kEraseLenField);
                const uint32_t offset = useBase(get32(f + 3));
                FUZZ_CHECK(offset % ota::kSectorSize == 0);
                FUZZ_CHECK(offset / ota::kSectorSize < sectors());
                erased.insert(offset / ota::kSectorSize);
                break;
            }
            case OTA_CMD_DATA: {
                FUZZ_CHECK(erased.size() == sectors());
                FUZZ_CHECK(lastCode != OTA_CMD_ERASE || replyAfterLast[OTA_CMD_ERASE]);
                FUZZ_CHECK(len >= ota::kDataHeaderLen);
                FUZZ_CHECK(int(get16(f + 1)) == packetLen && get16(f + 7) == capacity());
                const uint32_t offset = useBase(get32(f + 3));
                FUZZ_CHECK(offset % capacity() == 0 && offset < uint32_t(image.size()));
                const int payload = len - ota::kDataHeaderLen;
                FUZZ_CHECK(uint32_t(payload) == std::min<uint32_t>(capacity(), image.size() - offset));
                FUZZ_CHECK(std::memcmp(f + ota::kDataHeaderLen, image.constData() + offset, payload) == 0);
                written.insert(offset / capacity());
                break;
            }
            case OTA_CMD_RESET: {
                FUZZ_CHECK(written.size() == packets());
                FUZZ_CHECK(lastCode != OTA_CMD_DATA || replyAfterLast[OTA_CMD_DATA]);
                FUZZ_CHECK(len == ota::kResetFrameLen && get16(f + 1) == ota::kResetLenField);
                FUZZ_CHECK(get32(f + 3) == uint32_t(image.size()));
                FUZZ_CHECK(get32(f + 7) == ota::crc32_step(0, reinterpret_cast<const uint8_t *>(
                                                                  image.constData()),
                                                              image.size()));
                resetSent = true;
                break;
            }
            default:
                FUZZ_CHECK(!"a command code the protocol does not have");
        }
        lastCode = code;
        std::memset(replyAfterLast, 0, sizeof replyAfterLast);
        sinceFrame.clear();
    }

    uint32_t useBase(uint32_t address) {
        // One base for the whole upgrade, and one the device named.
        // The first address is that of sector 0: the base itself.
        if (!haveBase) {
            FUZZ_CHECK(std::find(bases.begin(), bases.end(), address) != bases.end());
            base = address;
            haveBase = true;
        }
        return address - base;
    }
};

// The line: written bytes are judged at once, readable bytes come from the
// script, and a wait for more never waits.
class FakeLine : public QIODevice {
public:
    explicit FakeLine(Dialogue &d) : d(d) { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes) {
        queued += bytes;
        d.fed(bytes);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return queued.size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int) override { return false; }
    // The far end went: what a socket or pipe says then.
    void hangUp() { emit readChannelFinished(); }

protected:
    qint64 readData(char *data, qint64 max) override {
        const qint64 n = std::min<qint64>(max, queued.size());
        std::memcpy(data, queued.constData(), size_t(n));
        queued.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 len) override {
        if (d.failWrite != 0) {
            const int how = d.failWrite;
            d.failWrite = 0;
            d.writeFailed = true;
            return how == 1 ? -1 : len / 2;
        }
        d.checkFrame(reinterpret_cast<const uint8_t *>(data), int(len));
        return len;
    }

private:
    Dialogue &d;
    QByteArray queued;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qInstallMessageHandler(quiet);
    // Timers need an event dispatcher; the loop never runs, so no tick
    // comes but those of the script.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    Dialogue d;
    const int imageSize = 1 + int(get16(data)) % (3 * int(ota::kSectorSize) + 100);
    d.image.resize(imageSize);
    uint32_t x = 0x9E3779B9u * (data[2] + 1u);
    for (int i = 0; i < imageSize; ++i) {
        x = x * 1664525u + 1013904223u;
        d.image[i] = char(x >> 24);
    }
    d.packetLen = data[3] & 1 ? ota::kPacketLenShort : ota::kPacketLenLong;

    OtaState s;
    s.firmwareImage = d.image;
    s.OTA_LEN_MAX = d.packetLen;
    FakeLine line(d);
    QTimer timer;  // started and stopped by the driver, never fired
    OtaDriver driver(s);
    driver.setDevice(&line);
    driver.setTimer(&timer);
    OtaTiming timing;
    timing.sendOnReply = data[3] & 2;
    timing.replyGapMs = data[3] & 4 ? 0.5 : ota::kBurstSilenceMs;
    driver.setTiming(timing);
    bool lastSuccess = false;
    OtaFailure::Kind lastKind = OtaFailure::Kind::None;
    QObject::connect(&driver, &OtaDriver::finished,
                     [&](OtaDriver::Outcome outcome, const OtaFailure &failure) {
                         FUZZ_CHECK(d.running);  // one end per upgrade
                         FUZZ_CHECK(outcome != OtaDriver::Outcome::Success || d.resetSent);
                         lastSuccess = outcome == OtaDriver::Outcome::Success;
                         lastKind = failure.kind;
                         d.running = false;
                     });
    const auto begin = [&] {
        d.beginUpgrade();
        driver.start();
    };
    begin();

    size_t pos = 4;
    const auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    while (pos < size) {
        const bool wasRunning = driver.isRunning();
        d.writeFailed = false;
        switch (next() % 8) {
            case 0:
                for (int n = 1 + next() % 64; n > 0; --n) {
                    driver.tick();
                }
                break;
            case 1: {
                const size_t n = std::min<size_t>(next(), size - pos);
                line.feed(QByteArray(reinterpret_cast<const char *>(data + pos), int(n)));
                pos += n;
                driver.readReply();
                break;
            }
            case 2: {
                QByteArray reply(8, '\0');
                reply[0] = char(0xA5);
                reply[1] = char(d.lastCode);
                reply[2] = char(next() & 1);
                for (int i = 4; i < 8; ++i) {
                    reply[i] = char(next());
                }
                line.feed(reply);
                driver.readReply();
                break;
            }
            case 3:
                driver.stop();
                FUZZ_CHECK(!driver.isRunning());
                break;
            case 4:
                if (!driver.isRunning()) {
                    if (next() & 1) {
                        d.packetLen = d.packetLen == ota::kPacketLenLong ? ota::kPacketLenShort
                                                                         : ota::kPacketLenLong;
                        s.OTA_LEN_MAX = d.packetLen;
                    }
                    begin();
                }
                break;
            case 5:
                d.failWrite = 1 + (next() & 1);
                break;
            case 6: {
                const int n = 600 + next() * 2;
                line.feed(QByteArray(n, char(next())));
                driver.readReply();
                break;
            }
            case 7: {
                // A device that answered the check command may go with its reset.
                const bool checkAnswered =
                    (s.uart_ota_state & ota::kStepMask) == ota::StepResetAnswered;
                line.hangUp();
                if (wasRunning) {
                    FUZZ_CHECK(!driver.isRunning());
                    FUZZ_CHECK(lastKind == (checkAnswered ? OtaFailure::Kind::None
                                                          : OtaFailure::Kind::PortClosed));
                }
                break;
            }
        }
        if (d.writeFailed && wasRunning) {
            FUZZ_CHECK(!driver.isRunning());
            FUZZ_CHECK(lastKind == OtaFailure::Kind::PortError);
        }
        FUZZ_CHECK(driver.isRunning() == d.running);
    }
    return 0;
}
