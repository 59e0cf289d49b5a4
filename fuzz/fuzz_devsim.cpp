// The device simulator's framing and device model, fed arbitrary bytes on its
// line without a pseudo-terminal.
//
// Input: a 4-byte header, then chunks of [silence ms][length lo][length hi]
// [bytes]. Header byte 0 picks a behaviour: 0 a plain device, 1 split,
// delayed and paced replies, 2 and 3 misbehaving replies and an unplug.
// Byte 1 picks the flash size, byte 2 where the flash sits (at the top of the
// 32-bit space too), byte 3 which command the faults hit.
//
// Oracle: no crash; replies of the first two behaviours are 8 bytes each and
// well formed; the image read back never exceeds the modelled flash.

#include <cstdint>
#include <vector>

#include "devsim/devicesim.h"
#include "fuzz/fuzzcheck.h"
#include "ota/otaprotocol.h"

namespace {

constexpr int kReplyLen = ota::kMinValueReplyLen;  // every reply carries a value

bool knownCode(uint8_t code) {
    return code == OTA_CMD_BASEADDR || code == OTA_CMD_VERSION || code == OTA_CMD_ERASE ||
           code == OTA_CMD_DATA || code == OTA_CMD_RESET;
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const int behaviour = data[0] % 4;
    const uint32_t sizes[] = {ota::kSectorSize, 4 * ota::kSectorSize, 16 * ota::kSectorSize};
    devsim::SimOptions o;
    o.flashSize = sizes[data[1] % 3];
    const uint32_t bases[] = {0x8000, 0, uint32_t((uint64_t(1) << 32) - o.flashSize)};
    o.baseAddress = bases[data[2] % 3];
    const int nth = 1 + data[3] % 8;
    switch (behaviour) {
        case 1:
            o.splitParts = 1 + data[3] % 4;
            o.replyDelayMs = data[3] % 7;
            o.replyDelayNth = nth % 3;
            o.baud = data[3] & 1 ? 115200 : 0;
            break;
        case 2:
            o.shortReplyNth = nth;
            o.wrongCodeNth = nth + 1;
            o.extraBytes = data[3] % 3;
            o.floodNth = nth + 2;
            o.floodBytes = 100;
            o.floodReplacesReply = data[3] & 1;
            break;
        case 3:
            o.noReplyNth = nth;
            o.noReplyCodes = {OTA_CMD_RESET};
            o.unplugAfter = nth + 1;
            break;
        default:
            break;
    }
    const bool strict = behaviour < 2;

    devsim::DeviceSimulator sim(o);
    FUZZ_CHECK(sim.startDetached());
    std::vector<uint8_t> sent;
    size_t pos = 4;
    while (pos + 3 <= size) {
        const int silenceMs = data[pos] % 40;
        size_t length = size_t(data[pos + 1] | data[pos + 2] << 8) % 1024;
        pos += 3;
        length = std::min(length, size - pos);
        const std::vector<uint8_t> out = sim.feed(data + pos, length, silenceMs);
        sent.insert(sent.end(), out.begin(), out.end());
        pos += length;
    }
    // Quiet until the device has said all it will: replies follow each other
    // at most a few milliseconds apart, but split and paced ones for hundreds
    // of commands take seconds of the simulator's time in all.
    for (;;) {
        const std::vector<uint8_t> rest = sim.feed(nullptr, 0, 1000);
        if (rest.empty()) {
            break;
        }
        sent.insert(sent.end(), rest.begin(), rest.end());
    }

    const devsim::SimReport r = sim.report();
    FUZZ_CHECK(sim.image().size() <= o.flashSize);
    FUZZ_CHECK(r.repliesSent + r.repliesWithheld == r.commandsTotal || r.unplugged);
    uint64_t counted = 0;
    for (const auto &[code, count] : r.commandCounts) {
        FUZZ_CHECK(knownCode(uint8_t(code)));
        counted += count;
    }
    FUZZ_CHECK(counted == r.commandsTotal);
    if (!strict) {
        return 0;
    }
    // Only a command for flash the device does not have goes unanswered.
    FUZZ_CHECK(r.repliesWithheld == r.outsideFlash);
    FUZZ_CHECK(sent.size() == r.repliesSent * kReplyLen);
    for (size_t at = 0; at + kReplyLen <= sent.size(); at += kReplyLen) {
        const uint8_t *reply = sent.data() + at;
        FUZZ_CHECK(reply[0] == o.replyLead);
        FUZZ_CHECK(knownCode(reply[1]));
        FUZZ_CHECK(reply[2] <= 1);
        FUZZ_CHECK(reply[3] == 0);
        if (reply[1] == OTA_CMD_BASEADDR) {
            FUZZ_CHECK(get32(reply + 4) == o.baseAddress);
        }
        if (reply[1] == OTA_CMD_VERSION) {
            FUZZ_CHECK(get32(reply + 4) == o.version);
        }
    }
    return 0;
}
