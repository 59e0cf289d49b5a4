/*
 * Simulates a boot-loader device on a pseudo-terminal so the flashing tool can be exercised
 * without hardware. Impl keeps a flash model that enforces erase-before-write and no-overwrite
 * rules, and verifies the image with CRC-32 when a reset command arrives. Fault options can
 * withhold, delay, split, shorten, pad or flood replies, or close the line after a set number of
 * commands. Bytes take this path: read or fed bytes go to receive(), frame() cuts them into timed
 * frames in pending, pump() has answer() and handleCommand() build replies, these wait in out, and
 * flush() writes them. Either start(), which spawns the I/O thread, or startDetached(), which
 * moves time only through feed(), is called once; the report and flash are guarded by mu, and cv
 * wakes the waitFor calls.
 */
#include "devsim/devicesim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ota/crc32.h"
#include "ota/otaprotocol.h"

namespace devsim {

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// Every reply carries a value (an address, the version or the check value),
// so each is as long as the protocol's shortest reply with a value.
constexpr int kReplyLen = ota::kMinValueReplyLen;
// put32 writes the value at kReplyValueOffset, so the value must be the last four bytes of the
// reply or the write would run past it.
static_assert(ota::kReplyValueOffset + 4 == kReplyLen, "the value ends the reply");
// flash and written each hold one byte per flash byte, so this cap bounds the memory that
// resetModel allocates.
constexpr uint32_t kMaxFlashSize = 64u * 1024 * 1024;
// Before an unplug: time for written bytes to reach the slave's queue, the
// polling step while the tool reads them, and how long a silent tool is given.
constexpr auto kUnplugSettle = std::chrono::milliseconds(10);
// nextDeadline wakes the thread this often while an unplug waits for the tool to read.
constexpr auto kUnplugPoll = std::chrono::milliseconds(1);
// readyToUnplug closes the line after this much time since the last write, even if bytes are still
// unread.
constexpr auto kUnplugDrainLimit = std::chrono::milliseconds(500);

// Little-endian: the bytes 0x34 0x12 give 0x1234.
uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Each byte is widened to 32 bits before its shift, so p[3] << 24 cannot overflow a signed int.
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Little-endian, low byte first: put32(p, 0x11223344) stores 44 33 22 11.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Prints eight zero-padded lowercase hex digits, so 4096 gives "0x00001000". The buffer holds
// those ten characters and the terminator.
std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Fixed frame length of a command code; 0 for the data frame (variable) and
// -1 for a byte that begins no frame.
int fixedFrameLength(uint8_t code) {
    // frame() drops a -1 byte as noise one byte at a time, so the parser resynchronises on the
    // next byte that starts a known command.
    switch (code) {
        case OTA_CMD_BASEADDR:
            return ota::kBaseAddrFrameLen;
        case OTA_CMD_VERSION:
            return ota::kVersionFrameLen;
        case OTA_CMD_ERASE:
            return ota::kEraseFrameLen;
        case OTA_CMD_RESET:
            return ota::kResetFrameLen;
        case OTA_CMD_DATA:
            return 0;
        default:
            return -1;
    }
}

// Returns an empty string for usable options, or else the sentence for the first rule broken.
// resetModel calls it before allocating anything.
std::string validateOptions(const SimOptions &o) {
    if (o.baseAddress % ota::kSectorSize != 0) {
        return "base address " + hex32(o.baseAddress) + " is not sector-aligned";
    }
    if (o.flashSize == 0 || o.flashSize % ota::kSectorSize != 0 || o.flashSize > kMaxFlashSize) {
        return "flash size must be a whole number of 4096-byte sectors, at most 64 MiB";
    }
    // The sum is done in 64 bits. Base 0xFFFF0000 with size 0x20000 gives 0x100010000, which is
    // rejected instead of wrapping around to 0x10000.
    if (uint64_t(o.baseAddress) + o.flashSize > (uint64_t(1) << 32)) {
        return "flash extends beyond the 32-bit address space";
    }
    // A zero Nth option means off, because isNth needs a positive value. A negative wrongCode is
    // allowed: answer() then sends the command's code plus one.
    if (o.baud < 0 || o.bitsPerChar <= 0 || o.dataIdleMs < 0 || o.staleFrameMs < 0 ||
        o.replyDelayMs < 0 || o.splitParts < 1 || o.splitGapMs < 0 || o.extraBytes < 0 ||
        o.lateTailBytes < 0 || o.lateTailMs < 0 || o.floodBytes < 0 || o.noReplyNth < 0 ||
        o.replyDelayNth < 0 || o.shortReplyNth < 0 || o.wrongCodeNth < 0 || o.floodNth < 0 ||
        o.unplugAfter < 0 || o.chatterMs < 0 || o.wrongCode > 255) {
        return "negative or out-of-range option value";
    }
    return {};
}

}  // namespace

// The fields fall into groups by who may touch them: the model under mu, line handles set by
// start(), and buffers used only by the I/O thread or by feedDetached.
struct DeviceSimulator::Impl {
    explicit Impl(SimOptions o) : opt(std::move(o)) {}

    SimOptions opt;

    // --- Guarded by mu: the report and the flash model. ---
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    SimReport rep;
    std::vector<uint8_t> flash;                  // flashSize bytes from the base address
    bool outOfFlash = false;                     // the command at hand addressed no flash
    std::vector<uint8_t> written;                // per byte: written since its sector's erase
    std::vector<uint8_t> erased;                 // per sector: erased at least once
    // Keys are start offsets. addSessionRange merges ranges, so no two entries overlap or touch.
    std::map<uint32_t, uint32_t> sessionRanges;  // merged [start, end) offsets written
    // noteSent sets this once the reset's reply has fully left out; waitForReset waits for it.
    bool resetDone = false;                      // reset handled and its reply on the line

    // --- Line, set up by start(). ---
    int master = -1;
    int slave = -1;
    // stop() writes a byte to wakeWrite so that ppoll in run() returns at once, even with no
    // deadline.
    int wakeRead = -1;
    int wakeWrite = -1;
    std::string slaveName;
    // removeLink unlinks the path only while this flag is set.
    bool linkMade = false;
    std::thread thread;
    // Atomic because stop() sets it from the caller's thread while run() reads it.
    std::atomic<bool> stopRequested{false};

    // --- I/O thread only. ---
    struct Frame {
        std::vector<uint8_t> bytes;
        // The moment the frame's last character has finished on the line; pump answers the frame
        // no earlier than this.
        Clock::time_point processAt;
    };
    struct Chunk {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        // The bytes of this chunk already written after a partial write.
        size_t offset = 0;
    };
    std::vector<uint8_t> inBuf;
    // Stays the same length as inBuf; dropAsNoise and takeFrame erase from both together.
    std::vector<Clock::time_point> inTimes;  // arrival of each byte of inBuf
    // frame() and nextDeadline measure silence from here.
    Clock::time_point lastRx;
    Clock::time_point lastTx;         // last reply bytes handed to the line
    Clock::time_point lineInFreeAt;   // end of the last received frame's line time
    Clock::time_point lineOutFreeAt;  // end of the last queued reply byte
    std::deque<Frame> pending;
    std::deque<Chunk> out;
    Clock::time_point nextChatter;  // chatter fault: when its next line goes out
    // Set when a write would block. run() then polls for POLLOUT, and nextDeadline ignores the due
    // time of out.
    bool waitingWritable = false;
    // Set by answer() once the unplugAfter-th command is counted. From then on pump answers
    // nothing more and discards pending frames.
    bool unplugPending = false;
    // Set by any reset command, even a withheld one; noteSent turns it into resetDone once out is
    // empty.
    bool resetFlushPending = false;

    // --- Without a line: time is the caller's, replies are handed back. ---
    bool detached = false;
    // A virtual clock that starts at the clock's epoch and is moved only by feedDetached.
    Clock::time_point detachedNow;

    // For example, 10 bits per character at 115200 baud gives 1000000000*10/115200 = 86805 ns
    // after integer division. A baud of zero turns pacing off.
    Nanos charTime() const {
        if (opt.baud <= 0) {
            return Nanos(0);
        }
        return Nanos(int64_t(opt.bitsPerChar) * 1000000000LL / opt.baud);
    }

    // ---------------------------------------------------------------------
    // Device model (called with mu held)

    void recordError(const std::string &what) {
        // Only the first error's text is kept, tagged with the number of commands at that moment;
        // errorCount counts all of them.
        if (rep.errorCount == 0) {
            rep.firstError = what + " (command " + std::to_string(rep.commandsTotal) + ")";
        }
        ++rep.errorCount;
    }

    // A wrong length field is recorded but does not stop the command from being carried out.
    void checkLengthField(uint8_t code, uint16_t field, uint16_t expected) {
        if (field != expected) {
            recordError("code " + std::to_string(code) + " length field " + std::to_string(field) +
                        ", expected " + std::to_string(expected));
        }
    }

    // Clears the per-session counters and written ranges. Flash contents, erased and written
    // flags, command totals and line counters stay as they are.
    void startSession() {
        ++rep.sessions;
        rep.eraseCount = 0;
        rep.dataPackets = 0;
        rep.bytesWritten = 0;
        rep.errorCount = 0;
        rep.firstError.clear();
        rep.resetReceived = false;
        rep.imageLength = 0;
        rep.checkReceived = 0;
        rep.checkComputed = 0;
        rep.verified = false;
        sessionRanges.clear();
        resetDone = false;
    }

    // Example: with {0:100, 200:300}, adding [100,200) first finds 0:100, since 100 >= 100, and
    // widens to [0,200). The loop then swallows 200:300 because 200 <= 200, leaving only 0:300.
    void addSessionRange(uint32_t start, uint32_t end) {
        auto it = sessionRanges.upper_bound(start);
        if (it != sessionRanges.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= start) {
                start = prev->first;
                end = std::max(end, prev->second);
                it = sessionRanges.erase(prev);
            }
        }
        while (it != sessionRanges.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = sessionRanges.erase(it);
        }
        sessionRanges.emplace(start, end);
    }

    // The below-base test comes before the subtraction so the offset cannot wrap. A misaligned
    // address is recorded but does not set outOfFlash, so it still gets a reply.
    bool erase(uint32_t addr) {
        if (addr < opt.baseAddress) {
            recordError("erase below base address at " + hex32(addr));
            outOfFlash = true;
            return false;
        }
        if (addr % ota::kSectorSize != 0) {
            recordError("erase at " + hex32(addr) + " not sector-aligned");
            return false;
        }
        const uint32_t off = addr - opt.baseAddress;
        if (off >= opt.flashSize) {
            recordError("erase outside flash at " + hex32(addr));
            outOfFlash = true;
            return false;
        }
        // off is sector-aligned because both addr and the base address are, and flashSize is whole
        // sectors, so the fills stay inside the vectors. Clearing written lets the sector be
        // written again.
        erased[off / ota::kSectorSize] = 1;
        std::fill_n(flash.begin() + off, ota::kSectorSize, 0xFF);
        std::fill_n(written.begin() + off, ota::kSectorSize, 0);
        ++rep.eraseCount;
        return true;
    }

    // Layout: code, a 16-bit length at byte 1, an address at byte 3, a capacity at byte 7, then
    // the payload. frame() hands over only frames at least kDataHeaderLen long. A length or
    // capacity mismatch is recorded, but the payload is still written and false is returned.
    bool writeData(const std::vector<uint8_t> &f) {
        const uint16_t lenField = get16(&f[1]);
        const uint32_t addr = get32(&f[3]);
        const uint16_t capacity = get16(&f[7]);
        const uint32_t payload = static_cast<uint32_t>(f.size()) - ota::kDataHeaderLen;
        ++rep.dataPackets;
        bool ok = true;
        if (lenField != capacity + ota::kDataHeaderLen) {
            recordError("data frame length field " + std::to_string(lenField) +
                        " does not match capacity " + std::to_string(capacity));
            ok = false;
        }
        // An empty packet returns before the address checks, so any address is accepted for it.
        if (payload == 0) {
            return ok;
        }
        if (addr < opt.baseAddress) {
            recordError("write below base address at " + hex32(addr));
            outOfFlash = true;
            return false;
        }
        // addr is at least the base here, so the 32-bit difference cannot wrap. off + payload is
        // then compared in 64 bits.
        const uint64_t off = addr - opt.baseAddress;
        if (off + payload > opt.flashSize) {
            recordError("write outside flash at " + hex32(addr));
            outOfFlash = true;
            return false;
        }
        // Every byte is checked before any is copied, so a rejected packet leaves flash and the
        // written flags untouched.
        for (uint32_t i = 0; i < payload; ++i) {
            const uint64_t at = off + i;
            if (!erased[at / ota::kSectorSize]) {
                recordError("write outside erased sector at " + hex32(uint32_t(addr + i)));
                return false;
            }
            if (written[at]) {
                recordError("overwrite of written byte at " + hex32(uint32_t(addr + i)));
                return false;
            }
        }
        std::copy(f.begin() + ota::kDataHeaderLen, f.end(), flash.begin() + off);
        std::fill_n(written.begin() + off, payload, 1);
        addSessionRange(uint32_t(off), uint32_t(off + payload));
        rep.bytesWritten += payload;
        return ok;
    }

    // The first byte of [0, len) not written in this session since its erase,
    // or len when there is none.
    uint32_t firstUnwritten(uint32_t len) const {
        // Only a range that starts at offset 0 counts. With none, covered stays 0 and the result
        // is 0.
        uint32_t covered = 0;
        if (!sessionRanges.empty() && sessionRanges.begin()->first == 0) {
            covered = sessionRanges.begin()->second;
        }
        const uint32_t limit = std::min(len, covered);
        // A re-erase clears written but leaves the range in place. Example: ranges {0:8192} and
        // len 8192, with sector 0 erased again after it was written, gives 0.
        const auto hole = std::find(written.begin(), written.begin() + limit, 0);
        return static_cast<uint32_t>(hole - written.begin());
    }

    // Reasons are checked in this order: errors, then length, then gaps, then the check value. The
    // CRC runs over flash from offset 0 even when an error is already known.
    void verify(uint32_t len, uint32_t check) {
        rep.resetReceived = true;
        rep.imageLength = len;
        rep.checkReceived = check;
        rep.checkComputed = 0;
        rep.verified = false;
        rep.reason.clear();
        const uint32_t writtenEnd = sessionRanges.empty() ? 0 : sessionRanges.rbegin()->second;
        // Returns before the CRC, so checkComputed, and with it the reset reply's value, stays 0.
        if (len > opt.flashSize) {
            rep.reason = "length " + std::to_string(len) + " beyond the flash";
            return;
        }
        rep.checkComputed = ota::crc32_step(0, flash.data(), len);
        if (rep.errorCount > 0) {
            rep.reason = rep.firstError;
        } else if (writtenEnd != len) {
            rep.reason = "length mismatch: image length " + std::to_string(len) +
                         ", data written up to offset " + std::to_string(writtenEnd);
        } else if (const uint32_t hole = firstUnwritten(len); hole < len) {
            rep.reason = "image has gaps: first unwritten byte at " + hex32(opt.baseAddress + hole);
        } else if (rep.checkComputed != check) {
            rep.reason = "check value mismatch: received " + hex32(check) + ", computed " +
                         hex32(rep.checkComputed);
        } else {
            rep.verified = true;
        }
    }

    // Handles one whole command; returns the regular 8-byte reply.
    std::vector<uint8_t> handleCommand(const std::vector<uint8_t> &f) {
        const uint8_t code = f[0];
        if (code == OTA_CMD_BASEADDR) {
            // The session starts before this command is counted, so a base-address command opens
            // its new session's counters.
            startSession();
        }
        ++rep.commandsTotal;
        ++rep.commandCounts[code];
        // Comparing with this value after the switch tells whether this command added an error,
        // which sets byte 2 of the reply.
        const uint32_t errorsBefore = rep.errorCount;
        // Cleared for each command so an earlier out-of-flash fault does not silence this one.
        outOfFlash = false;
        uint32_t value = 0;
        switch (code) {
            case OTA_CMD_BASEADDR:
                checkLengthField(code, get16(&f[1]), ota::kBaseAddrLenField);
                value = opt.baseAddress;
                break;
            case OTA_CMD_VERSION:
                checkLengthField(code, get16(&f[1]), ota::kVersionLenField);
                value = opt.version;
                break;
            case OTA_CMD_ERASE:
                checkLengthField(code, get16(&f[1]), ota::kEraseLenField);
                // The erase reply echoes the requested address, even when erase() failed for
                // alignment.
                value = get32(&f[3]);
                erase(value);
                break;
            case OTA_CMD_DATA:
                // No checkLengthField here: a data frame's length varies, and writeData checks it
                // against the capacity instead.
                value = get32(&f[3]);
                writeData(f);
                break;
            case OTA_CMD_RESET:
                checkLengthField(code, get16(&f[1]), ota::kResetLenField);
                verify(get32(&f[3]), get32(&f[7]));
                // The reset reply carries the computed CRC, which is 0 when the length went beyond
                // the flash.
                value = rep.checkComputed;
                break;
            default:
                break;
        }
        // A real device's flash controller faults on an address it does not
        // have: no answer comes, and the tool must call that a failure.
        if (outOfFlash) {
            return {};
        }
        // Byte 2 tells whether the device was content; the tool does not look.
        std::vector<uint8_t> reply(kReplyLen, 0);
        reply[0] = opt.replyLead;
        reply[1] = code;
        const bool faulty =
            rep.errorCount != errorsBefore || (code == OTA_CMD_RESET && !rep.verified);
        reply[2] = faulty ? 1 : 0;
        put32(&reply[ota::kReplyValueOffset], value);
        return reply;
    }

    // ---------------------------------------------------------------------
    // Faults and scheduling (I/O thread, mu held)

    void answer(const std::vector<uint8_t> &frame, Clock::time_point now) {
        const uint8_t code = frame[0];
        // With chatter on, the model stands for a running application: each command is counted and
        // withheld, and flash is not touched.
        if (opt.chatterMs > 0) {
            // The application does not know the boot loader's commands.
            ++rep.commandsTotal;
            ++rep.commandCounts[code];
            ++rep.repliesWithheld;
            return;
        }
        std::vector<uint8_t> reply = handleCommand(frame);
        // handleCommand has already counted this command, so Nth options are 1-based: noReplyNth 3
        // withholds the third command's reply.
        const uint64_t n = rep.commandsTotal;
        const auto isNth = [n](int nth) { return nth > 0 && uint64_t(nth) == n; };

        if (reply.empty()) {
            ++rep.outsideFlash;
        }
        // A reply is withheld when its address faulted, when it is the Nth for noReplyNth, or when
        // its code is in noReplyCodes.
        bool withheld = reply.empty() || isNth(opt.noReplyNth) || opt.noReplyCodes.count(code) > 0;
        if (withheld) {
            reply.clear();
        } else {
            if (isNth(opt.wrongCodeNth)) {
                // With wrongCode negative, code 5 is answered as 6, and 255 wraps to 0 through the
                // cast.
                reply[1] = static_cast<uint8_t>(opt.wrongCode >= 0 ? opt.wrongCode : code + 1);
            }
            // A short reply keeps only the lead byte; otherwise extraBytes zero bytes follow the
            // regular reply.
            if (opt.shortReplyAll || isNth(opt.shortReplyNth)) {
                reply.resize(1);
            } else {
                reply.insert(reply.end(), size_t(opt.extraBytes), 0);
            }
        }
        // A flood applies even to a withheld reply, so flood bytes can come where no answer would.
        // It is still counted as withheld.
        if (isNth(opt.floodNth)) {
            if (opt.floodReplacesReply) {
                reply.clear();
            }
            reply.insert(reply.end(), size_t(opt.floodBytes), kFloodFill);
        }
        if (withheld) {
            ++rep.repliesWithheld;
        } else {
            ++rep.repliesSent;
        }
        if (code == OTA_CMD_RESET) {
            resetFlushPending = true;
        }
        // The triggering command's own reply is still queued, and the line closes only after it
        // has been sent.
        if (opt.unplugAfter > 0 && n >= uint64_t(opt.unplugAfter)) {
            unplugPending = true;
        }
        if (reply.empty()) {
            return;
        }

        // A reply starts no earlier than the end of the previous reply's last queued part, so
        // replies never overlap on the line.
        Clock::time_point start = std::max(now, lineOutFreeAt);
        if (opt.replyDelayMs > 0 && (opt.replyDelayNth == 0 || isNth(opt.replyDelayNth))) {
            start += std::chrono::milliseconds(opt.replyDelayMs);
        }
        // Parts are capped at the reply length: a one-byte short reply split four ways goes out as
        // one part.
        const size_t parts = std::min<size_t>(size_t(opt.splitParts), reply.size());
        const Nanos perChar = charTime();
        size_t pos = 0;
        Clock::time_point at = start;
        for (size_t p = 0; p < parts; ++p) {
            // The first size % parts parts get one byte more. An 8-byte reply in 3 parts goes out
            // as 3, 3 and 2 bytes.
            const size_t len = reply.size() / parts + (p < reply.size() % parts ? 1 : 0);
            if (p > 0) {
                at += std::chrono::milliseconds(opt.splitGapMs);
            }
            // A paced part goes out in one write once its last character has
            // had its line time: writing it byte by byte would let a late
            // wake-up of this thread open a gap that ends the tool's burst.
            at += perChar * int64_t(len);
            out.push_back({at, {reply.begin() + pos, reply.begin() + pos + len}});
            pos += len;
        }
        // The late tail below does not move lineOutFreeAt; a later reply still waits behind it,
        // because flush sends out strictly in order.
        lineOutFreeAt = at;
        // The tail holds the line: a reply to the next command queues behind it.
        if (opt.lateTailBytes > 0 && (opt.lateTailNth == 0 || isNth(opt.lateTailNth))) {
            at += std::chrono::milliseconds(opt.lateTailMs) + perChar * int64_t(opt.lateTailBytes);
            out.push_back({at, std::vector<uint8_t>(size_t(opt.lateTailBytes), 0)});
        }
    }

    // ---------------------------------------------------------------------
    // Framing (I/O thread)

    void dropAsNoise(size_t count) {
        {
            // Only the counter needs mu; inBuf and inTimes belong to the I/O thread.
            std::lock_guard<std::mutex> lock(mu);
            rep.noiseBytes += count;
        }
        inBuf.erase(inBuf.begin(), inBuf.begin() + count);
        inTimes.erase(inTimes.begin(), inTimes.begin() + count);
    }

    // Example at 86805 ns per character: an 11-byte frame whose first byte arrived at t is
    // answered at about t+955 us, counted from the end of the previous frame's line time if that
    // is later.
    void takeFrame(size_t count) {
        Frame f;
        f.bytes.assign(inBuf.begin(), inBuf.begin() + count);
        const Nanos perChar = charTime();
        if (perChar.count() == 0) {
            f.processAt = inTimes[0];
        } else {
            // The frame occupies the line from its first byte (or from the end
            // of the previous frame) for as long as its characters take.
            const Clock::time_point begin = std::max(inTimes[0], lineInFreeAt);
            f.processAt = begin + perChar * int64_t(count);
            lineInFreeAt = f.processAt;
        }
        pending.push_back(std::move(f));
        inBuf.erase(inBuf.begin(), inBuf.begin() + count);
        inTimes.erase(inTimes.begin(), inTimes.begin() + count);
    }

    // Consumes frames from the front of inBuf. An unknown byte is dropped. An incomplete fixed
    // frame waits until staleFrameMs of silence and is then dropped whole as noise. A data frame
    // takes its length from the capacity at byte 7, or ends after dataIdleMs of silence.
    void frame(Clock::time_point now) {
        const auto idle = now - lastRx;
        const bool dataIdle = idle >= std::chrono::milliseconds(opt.dataIdleMs);
        const bool stale = idle >= std::chrono::milliseconds(opt.staleFrameMs);
        while (!inBuf.empty()) {
            const int fixed = fixedFrameLength(inBuf[0]);
            if (fixed < 0) {
                dropAsNoise(1);
                continue;
            }
            if (fixed > 0) {
                if (inBuf.size() >= size_t(fixed)) {
                    takeFrame(size_t(fixed));
                    continue;
                }
                if (stale) {
                    dropAsNoise(inBuf.size());
                }
                return;
            }
            if (inBuf.size() < size_t(ota::kDataHeaderLen)) {
                if (stale) {
                    dropAsNoise(inBuf.size());
                }
                return;
            }
            // The last packet carries fewer bytes than its header's capacity;
            // only the silence after it tells where it ends.
            const size_t full = ota::kDataHeaderLen + get16(&inBuf[7]);
            if (inBuf.size() >= full) {
                takeFrame(full);
                continue;
            }
            if (dataIdle) {
                takeFrame(inBuf.size());
                continue;
            }
            return;
        }
    }

    // ---------------------------------------------------------------------
    // The line (I/O thread)

    // Bytes that arrived on the line at now.
    void receive(const uint8_t *bytes, size_t count, Clock::time_point now) {
        // All bytes from one read share one arrival time.
        inBuf.insert(inBuf.end(), bytes, bytes + count);
        inTimes.insert(inTimes.end(), count, now);
        lastRx = now;
    }

    // Cuts what has arrived into frames and answers those whose time has
    // come; the replies wait in out until they are due.
    void pump(Clock::time_point now) {
        // frame() runs without mu; answering takes it because it changes the report and flash.
        frame(now);
        std::unique_lock<std::mutex> lock(mu);
        while (!pending.empty() && pending.front().processAt <= now && !unplugPending) {
            answer(pending.front().bytes, now);
            pending.pop_front();
        }
        // Frames that arrive after the unplug trigger are neither answered nor counted.
        if (unplugPending) {
            pending.clear();
        }
    }

    // Once the reply to a reset has left, the upgrade is over.
    void noteSent() {
        // resetDone waits for out to be fully empty, which includes any late tail or chatter
        // queued behind the reply.
        if (resetFlushPending && out.empty()) {
            resetFlushPending = false;
            std::lock_guard<std::mutex> lock(mu);
            resetDone = true;
        }
    }

    // Fresh flash and report for a start; the reason on bad options.
    std::string resetModel() {
        // Called by both start() and startDetached(). The vectors are reallocated to the size in
        // the options, and the report starts over with its reason already set to no reset.
        const std::string bad = validateOptions(opt);
        if (!bad.empty()) {
            return bad;
        }
        std::lock_guard<std::mutex> lock(mu);
        flash.assign(opt.flashSize, kUnerasedFill);
        written.assign(opt.flashSize, 0);
        erased.assign(opt.flashSize / ota::kSectorSize, 0);
        rep = SimReport();
        rep.baseAddress = opt.baseAddress;
        rep.flashSize = opt.flashSize;
        rep.version = opt.version;
        rep.reason = "no reset command received";
        return {};
    }

    // The detached line: bytes arrive now, then silence for the given time,
    // in which frames end, are answered and replies fall due, as the thread
    // would see them on a real line.
    std::vector<uint8_t> feedDetached(const uint8_t *bytes, size_t count, Nanos silence) {
        // Once unplugged, nothing more is accepted. Each pass answers due frames at the virtual
        // time and hands due chunks back whole, with no partial writes. It then jumps to the next
        // deadline until that lies beyond the silence. Example: with 100 ms of silence and a reply
        // due at +5 ms, the second pass returns it.
        std::vector<uint8_t> sent;
        if (rep.unplugged) {
            return sent;
        }
        if (count > 0) {
            receive(bytes, count, detachedNow);
        }
        const Clock::time_point until = detachedNow + silence;
        for (;;) {
            pump(detachedNow);
            while (!out.empty() && out.front().due <= detachedNow) {
                const Chunk &c = out.front();
                sent.insert(sent.end(), c.bytes.begin() + long(c.offset), c.bytes.end());
                out.pop_front();
            }
            noteSent();
            const Clock::time_point next = nextDeadline();
            // A deadline already past would not move time on: nothing more
            // can happen before the silence ends.
            if (next > until || next <= detachedNow) {
                break;
            }
            detachedNow = next;
        }
        // Time always ends at the end of the silence, so the next feed's bytes arrive after it.
        detachedNow = std::max(detachedNow, until);
        // Without a line there is no queue to drain, so the unplug completes as soon as out is
        // empty.
        if (unplugPending && out.empty()) {
            std::lock_guard<std::mutex> lock(mu);
            rep.unplugged = true;
        }
        return sent;
    }

    // master is non-blocking, so the loop reads until EAGAIN. A read of 0 also ends it.
    void readLine() {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                receive(buf, size_t(n), Clock::now());
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;  // EAGAIN, or nothing more
        }
    }

    // A partial write keeps the chunk at its new offset. EAGAIN sets waitingWritable so run()
    // polls for POLLOUT. Any other error drops the chunk.
    void flush(Clock::time_point now) {
        while (!out.empty() && out.front().due <= now) {
            Chunk &c = out.front();
            const ssize_t n = ::write(master, c.bytes.data() + c.offset, c.bytes.size() - c.offset);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    waitingWritable = true;
                    return;
                }
                out.pop_front();  // the line refuses the bytes: nothing to be done
                continue;
            }
            // lastTx feeds readyToUnplug's settle and drain-limit timing.
            lastTx = now;
            c.offset += size_t(n);
            if (c.offset == c.bytes.size()) {
                out.pop_front();
            }
        }
    }

    // Setting each descriptor to -1 makes a repeated call do nothing; run() and stop() both call
    // this with mu held.
    void closeLine() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
        if (slave >= 0) {
            ::close(slave);
            slave = -1;
        }
        removeLink();
    }

    void removeLink() {
        if (!linkMade) {
            return;
        }
        linkMade = false;
        // Only our own link goes: someone may have put another thing there.
        char target[4096];
        // readlink does not add a terminator, so its returned length builds the string; the size
        // minus one keeps the result within the buffer.
        const ssize_t n = ::readlink(opt.linkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, size_t(n)) == slaveName) {
            ::unlink(opt.linkPath.c_str());
        }
    }

    // When the thread must wake next without news from the line; max() for never.
    Clock::time_point nextDeadline() const {
        // Wakes include a frame's line time, a reply falling due, a partial frame's silence limit,
        // and the unplug poll. The limit is dataIdleMs once a data header is complete and
        // staleFrameMs otherwise.
        Clock::time_point next = Clock::time_point::max();
        if (!out.empty() && !waitingWritable) {
            next = std::min(next, out.front().due);
        }
        if (!pending.empty()) {
            next = std::min(next, pending.front().processAt);
        }
        if (!inBuf.empty()) {
            const bool data =
                inBuf[0] == OTA_CMD_DATA && inBuf.size() >= size_t(ota::kDataHeaderLen);
            next = std::min(
                next, lastRx + std::chrono::milliseconds(data ? opt.dataIdleMs : opt.staleFrameMs));
        }
        if (unplugPending && out.empty() && !detached) {
            next = std::min(next, Clock::now() + kUnplugPoll);
        }
        if (opt.chatterMs > 0) {
            next = std::min(next, nextChatter);
        }
        return next;
    }

    // A pulled cable takes with it whatever the tool has not read yet. The
    // close waits until the tool has taken the last reply (the bytes have
    // left the slave's input queue), or gives up on a tool that reads nothing.
    bool readyToUnplug(Clock::time_point now) const {
        // TIOCINQ on the slave gives the bytes not yet read by the tool. Example: with a reply
        // written at t, the line closes at t+10 ms if the queue is empty, or at t+500 ms if the
        // tool never reads.
        if (now - lastTx >= kUnplugDrainLimit) {
            return true;
        }
        int queued = 0;
        return now - lastTx >= kUnplugSettle && ::ioctl(slave, TIOCINQ, &queued) == 0 &&
               queued == 0;
    }

    // A deadline already past leaves the timeout zero, so ppoll returns at once; no deadline at
    // all passes a null timeout, and ppoll blocks until the line or the wake pipe has news.
    void run() {
        while (!stopRequested.load()) {
            const Clock::time_point before = Clock::now();
            const Clock::time_point deadline = nextDeadline();
            timespec wait{};
            if (deadline != Clock::time_point::max() && deadline > before) {
                const auto ns = std::chrono::duration_cast<Nanos>(deadline - before).count();
                wait.tv_sec = time_t(ns / 1000000000);
                wait.tv_nsec = long(ns % 1000000000);
            }
            pollfd fds[2] = {};
            fds[0].fd = master;
            // POLLOUT is requested only while a write is blocked; otherwise a writable pty would
            // wake the loop endlessly.
            fds[0].events = POLLIN | (waitingWritable ? POLLOUT : 0);
            fds[1].fd = wakeRead;
            fds[1].events = POLLIN;
            const int rc =
                ::ppoll(fds, 2, deadline == Clock::time_point::max() ? nullptr : &wait, nullptr);
            if (rc < 0 && errno != EINTR) {
                break;
            }
            if (stopRequested.load()) {
                break;
            }
            if (fds[0].revents & POLLIN) {
                readLine();
            }
            if (fds[0].revents & POLLOUT) {
                waitingWritable = false;
            }
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
                // Cannot happen while our own slave descriptor is open; do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }

            const Clock::time_point now = Clock::now();
            // nextChatter starts at the clock's epoch, so the first line goes out on the first
            // pass, then one every chatterMs.
            if (opt.chatterMs > 0 && now >= nextChatter) {
                const std::string text = "app running\r\n";
                out.push_back({now, std::vector<uint8_t>(text.begin(), text.end())});
                nextChatter = now + std::chrono::milliseconds(opt.chatterMs);
            }
            // pump before flush lets a reply due now go out in the same pass; noteSent follows, so
            // it sees what flush emptied.
            pump(now);
            flush(now);
            noteSent();
            // The line is closed under mu so readers see unplugged only together with the closed
            // line. Returning ends the thread, and stop() still joins it.
            if (unplugPending && out.empty() && readyToUnplug(now)) {
                std::lock_guard<std::mutex> lock(mu);
                closeLine();
                rep.unplugged = true;
                cv.notify_all();
                return;
            }
            // Each pass wakes the waitFor calls so they re-check their conditions.
            cv.notify_all();
        }
    }
};

// Neither a line nor a thread exists until start() or startDetached() is called.
DeviceSimulator::DeviceSimulator(SimOptions options) : d(new Impl(std::move(options))) {}

// Stops and joins the thread before the state it uses goes away.
DeviceSimulator::~DeviceSimulator() {
    stop();
}

const SimOptions &DeviceSimulator::options() const {
    return d->opt;
}

bool DeviceSimulator::start(std::string *error) {
    // Undoes whatever was set up so far: the pty, our link, and the wake pipe.
    const auto fail = [&](const std::string &what) {
        if (error) {
            *error = what;
        }
        d->closeLine();
        for (int *fd : {&d->wakeRead, &d->wakeWrite}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        return false;
    };
    // A second start is refused, as is a start after startDetached(); stop() does not clear
    // detached.
    if (d->thread.joinable() || d->master >= 0 || d->detached) {
        return fail("already started");
    }
    const std::string bad = d->resetModel();
    if (!bad.empty()) {
        return fail(bad);
    }

    char name[256] = {};
    if (::openpty(&d->master, &d->slave, name, nullptr, nullptr) != 0) {
        return fail(std::string("openpty: ") + std::strerror(errno));
    }
    d->slaveName = name;
    // Marked close-on-exec so processes started later do not inherit the pty.
    for (int fd : {d->master, d->slave}) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    termios tio{};
    // Raw mode passes bytes unchanged, with no echo and no line editing.
    if (::tcgetattr(d->master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(d->master, TCSANOW, &tio);
    }
    ::fcntl(d->master, F_SETFL, ::fcntl(d->master, F_GETFL) | O_NONBLOCK);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    d->wakeRead = wake[0];
    d->wakeWrite = wake[1];

    // An existing symbolic link at the path is replaced; anything else there makes the start fail.
    if (!d->opt.linkPath.empty()) {
        struct stat st {};
        if (::lstat(d->opt.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                return fail(d->opt.linkPath + " exists and is not a symbolic link");
            }
            ::unlink(d->opt.linkPath.c_str());
        }
        if (::symlink(d->slaveName.c_str(), d->opt.linkPath.c_str()) != 0) {
            return fail("symlink " + d->opt.linkPath + ": " + std::strerror(errno));
        }
        d->linkMade = true;
    }

    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->rep.slavePath = d->slaveName;
    }
    d->stopRequested = false;
    // The thread starts last, after every descriptor it polls is set.
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// Callable more than once and without a start. In detached mode there is no thread to join, and
// the close finds nothing open.
void DeviceSimulator::stop() {
    if (d->thread.joinable()) {
        d->stopRequested = true;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(d->wakeWrite, &byte, 1);
        d->thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->closeLine();
    }
    for (int *fd : {&d->wakeRead, &d->wakeWrite}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    d->cv.notify_all();
}

// No pty and no thread: time starts at zero and moves only through feed().
bool DeviceSimulator::startDetached(std::string *error) {
    if (d->thread.joinable() || d->master >= 0 || d->detached) {
        if (error) {
            *error = "already started";
        }
        return false;
    }
    const std::string bad = d->resetModel();
    if (!bad.empty()) {
        if (error) {
            *error = bad;
        }
        return false;
    }
    d->detached = true;
    d->detachedNow = Clock::time_point();
    return true;
}

// Returns nothing unless detached; a negative silence counts as none.
std::vector<uint8_t> DeviceSimulator::feed(const uint8_t *bytes, size_t count, int silenceMs) {
    if (!d->detached) {
        return {};
    }
    return d->feedDetached(bytes, count, std::chrono::milliseconds(std::max(silenceMs, 0)));
}

std::string DeviceSimulator::slavePath() const {
    return d->slaveName;
}

// Without a reset the reason is worked out fresh: the first error if there was one, else the
// absence of a reset.
SimReport DeviceSimulator::report() const {
    std::lock_guard<std::mutex> lock(d->mu);
    SimReport r = d->rep;
    if (!r.resetReceived) {
        r.reason = r.errorCount > 0 ? r.firstError : "no reset command received";
    }
    return r;
}

// After a reset, the image is the reset's length capped at the flash size. Before one, it runs to
// the end of the last written range. It is empty if the model was never set up.
std::vector<uint8_t> DeviceSimulator::image() const {
    std::lock_guard<std::mutex> lock(d->mu);
    uint32_t len = 0;
    if (d->rep.resetReceived) {
        len = std::min(d->rep.imageLength, d->opt.flashSize);
    } else if (!d->sessionRanges.empty()) {
        len = d->sessionRanges.rbegin()->second;
    }
    if (d->flash.empty()) {
        return {};
    }
    return std::vector<uint8_t>(d->flash.begin(), d->flash.begin() + len);
}

// The stream is checked only after close, so a failure to open or to write both end here.
bool DeviceSimulator::saveImage(const std::string &path, std::string *error) const {
    const std::vector<uint8_t> bytes = image();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    f.close();
    if (!f) {
        if (error) {
            *error = "cannot write " + path;
        }
        return false;
    }
    return true;
}

// The keys are emitted in a fixed order, with the strings escaped by jsonString.
std::string DeviceSimulator::reportJson() const {
    const SimReport r = report();
    std::ostringstream j;
    j << "{\n";
    j << "  \"slave\": " << jsonString(r.slavePath) << ",\n";
    j << "  \"base_address\": " << r.baseAddress << ",\n";
    j << "  \"flash_size\": " << r.flashSize << ",\n";
    j << "  \"version\": " << r.version << ",\n";
    j << "  \"commands_total\": " << r.commandsTotal << ",\n";
    j << "  \"commands\": {";
    bool first = true;
    for (const auto &[code, count] : r.commandCounts) {
        j << (first ? "" : ", ") << "\"" << code << "\": " << count;
        first = false;
    }
    j << "},\n";
    j << "  \"noise_bytes\": " << r.noiseBytes << ",\n";
    j << "  \"replies_sent\": " << r.repliesSent << ",\n";
    j << "  \"replies_withheld\": " << r.repliesWithheld << ",\n";
    j << "  \"unplugged\": " << (r.unplugged ? "true" : "false") << ",\n";
    j << "  \"sessions\": " << r.sessions << ",\n";
    j << "  \"erase_count\": " << r.eraseCount << ",\n";
    j << "  \"data_packets\": " << r.dataPackets << ",\n";
    j << "  \"bytes_written\": " << r.bytesWritten << ",\n";
    j << "  \"error_count\": " << r.errorCount << ",\n";
    j << "  \"first_error\": " << jsonString(r.firstError) << ",\n";
    j << "  \"reset_received\": " << (r.resetReceived ? "true" : "false") << ",\n";
    j << "  \"image_length\": " << r.imageLength << ",\n";
    j << "  \"check_received\": " << r.checkReceived << ",\n";
    j << "  \"check_computed\": " << r.checkComputed << ",\n";
    j << "  \"verified\": " << (r.verified ? "true" : "false") << ",\n";
    j << "  \"reason\": " << jsonString(r.reason) << "\n";
    j << "}\n";
    return j.str();
}

bool DeviceSimulator::writeReport(const std::string &path, std::string *error) const {
    const std::string text = reportJson();
    std::ofstream f(path, std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        if (error) {
            *error = "cannot write " + path;
        }
        return false;
    }
    return true;
}

// The same report as reportJson, as lines for a person; the reason line shows whether the image
// was verified.
std::string DeviceSimulator::summary() const {
    const SimReport r = report();
    std::ostringstream s;
    s << "device simulator on " << r.slavePath << (r.unplugged ? " (unplugged)" : "") << "\n";
    s << "  commands: " << r.commandsTotal;
    for (const auto &[code, count] : r.commandCounts) {
        s << "  [" << code << "]x" << count;
    }
    s << "\n  noise bytes: " << r.noiseBytes << ", replies sent: " << r.repliesSent
      << ", withheld: " << r.repliesWithheld << "\n";
    s << "  base address " << hex32(r.baseAddress) << ", sessions " << r.sessions << ", erases "
      << r.eraseCount << ", data packets " << r.dataPackets << ", bytes written " << r.bytesWritten
      << "\n";
    if (r.resetReceived) {
        s << "  image length " << r.imageLength << ", check value received "
          << hex32(r.checkReceived) << ", computed " << hex32(r.checkComputed) << "\n";
    }
    if (r.verified) {
        s << "  result: image verified\n";
    } else {
        s << "  result: NOT verified: " << r.reason << "\n";
    }
    return s.str();
}

// True once at least count commands have been counted; false on timeout. The I/O thread's
// notifications after each pass make the check run again.
bool DeviceSimulator::waitForCommands(uint64_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(d->mu);
    return d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return d->rep.commandsTotal >= count; });
}

// True once the reset's reply has fully left the line; false on timeout.
bool DeviceSimulator::waitForReset(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(d->mu);
    return d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->resetDone; });
}

// True once the line has been closed by the unplug fault; false on timeout.
bool DeviceSimulator::waitForUnplug(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(d->mu);
    return d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return d->rep.unplugged; });
}

}  // namespace devsim
