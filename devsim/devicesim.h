#pragma once
// A stand-in for the device at the far end of the serial line. It owns a
// pseudo-terminal, answers the upgrade dialogue from a thread of its own,
// models the device's flash and checks the image it was given. Faults of a
// misbehaving device can be switched on one by one, so the tool's handling
// of them can be tried without hardware.
//
// Sessions: every base-address command (code 1) begins a new upgrade
// session. The per-session figures of the report (erase count, packets,
// bytes written, errors, verification) start again at that point; the
// command counts, noise and reply figures cover the simulator's whole life.
// The flash itself keeps its contents across sessions, as a real one would.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace devsim {

struct SimOptions {
    // --- Device identity and flash ---
    uint32_t baseAddress = 0x00008000;      // answer to code 1; must be sector-aligned
    uint32_t version = 0x00010000;          // answer to code 2
    uint32_t flashSize = 4u * 1024 * 1024;  // bytes from baseAddress on; whole sectors

    // --- Line ---
    std::string linkPath;   // if set, a symlink to the slave is made here (and removed)
    int baud = 0;           // 0: no pacing; otherwise frames and replies take line time
    int bitsPerChar = 10;   // 8N1
    int dataIdleMs = 2;     // a data frame short of its capacity ends after this silence
    int staleFrameMs = 20;  // an incomplete frame of another kind is dropped as noise

    // --- Reply layout ---
    // Every regular reply is 8 bytes: replyLead, the code answered, a status
    // byte (0, or 1 when the command was found faulty or the image failed its
    // check), 0, and a little-endian 32-bit value: the base address (code 1),
    // the version (2), the address of the command (3 and 5), the check value
    // computed over the flash (9). The tool reads only bytes 1 and 4-7.
    uint8_t replyLead = 0xA5;

    // --- Faults. "Nth" counts every command received, 1-based; 0 disables. ---
    int noReplyNth = 0;               // no reply to the N-th command
    std::set<int> noReplyCodes;       // no reply to any command with these codes (9: silent reset)
    int replyDelayMs = 0;             // delay before replying ...
    int replyDelayNth = 0;            // ... to the N-th command only; 0: to every command
    int splitParts = 1;               // send each reply in this many parts ...
    int splitGapMs = 2;               // ... separated by this much silence (keep under 5)
    int extraBytes = 0;               // zero bytes appended to every full reply
    int lateTailBytes = 0;            // zero bytes sent after a reply, apart from it:
    int lateTailMs = 8;               // this long after its last part (over 5: a burst of its own),
    int lateTailNth = 0;              // after the N-th command's reply only; 0: after every reply
    int shortReplyNth = 0;            // reply with byte 0 alone to the N-th command ...
    bool shortReplyAll = false;       // ... or to every command
    int wrongCodeNth = 0;             // reply to the N-th command carries another code:
    int wrongCode = -1;               // this one, or the command's code + 1 when negative
    // A board still running its application, or a line at another rate:
    // commands go unheard and a line of text goes out this often (ms).
    int chatterMs = 0;
    int floodNth = 0;                 // send a flood of filler bytes for the N-th command,
    int floodBytes = 1500;            // this many,
    bool floodReplacesReply = false;  // in place of its reply (else right after it)
    // Close the line (and remove the link) once the N-th command has been
    // answered and the tool has read the reply (or half a second has passed).
    int unplugAfter = 0;
};

// The fill byte of a flood; it is no command code, so a flood sent in place of
// a reply carries no usable reply code.
constexpr uint8_t kFloodFill = 0xEE;
// Flash bytes that were never erased hold this (an older firmware, as far as
// the simulator cares); erased bytes hold 0xFF.
constexpr uint8_t kUnerasedFill = 0x00;

struct SimReport {
    std::string slavePath;
    uint32_t baseAddress = 0;
    uint32_t flashSize = 0;
    uint32_t version = 0;

    // Whole life of the simulator.
    uint64_t commandsTotal = 0;
    std::map<int, uint64_t> commandCounts;  // by command code
    uint64_t noiseBytes = 0;                // bytes that began no frame, or incomplete frames
    uint64_t repliesSent = 0;               // commands answered (with whatever fault applied)
    uint64_t repliesWithheld = 0;           // commands left unanswered on purpose
    uint64_t outsideFlash = 0;              // of them: erases and writes that addressed no flash
    bool unplugged = false;

    // Current session (since the last code 1).
    uint32_t sessions = 0;
    uint32_t eraseCount = 0;
    uint32_t dataPackets = 0;
    uint64_t bytesWritten = 0;
    uint32_t errorCount = 0;
    std::string firstError;  // empty when no command of the session was faulty
    bool resetReceived = false;
    uint32_t imageLength = 0;    // from the reset command
    uint32_t checkReceived = 0;  // from the reset command
    uint32_t checkComputed = 0;  // over the flash from the base on, imageLength bytes
    bool verified = false;
    std::string reason;  // why not verified; empty when verified

    uint64_t commandCount(int code) const {
        const auto it = commandCounts.find(code);
        return it == commandCounts.end() ? 0 : it->second;
    }
};

class DeviceSimulator {
public:
    explicit DeviceSimulator(SimOptions options = SimOptions());
    ~DeviceSimulator();  // stops the thread, closes the line, removes the link
    DeviceSimulator(const DeviceSimulator &) = delete;
    DeviceSimulator &operator=(const DeviceSimulator &) = delete;

    // Opens the pseudo-terminal, makes the link and starts the thread. False
    // (with a message) on bad options or a failing system call.
    bool start(std::string *error = nullptr);
    // Stops the thread and closes the line; the report stays readable.
    void stop();

    // The device without its line, for tests and fuzzing: no pseudo-terminal
    // and no thread, the same framing, device model and faults. Time stands
    // still but for the silences given to feed(). Not to be mixed with start().
    bool startDetached(std::string *error = nullptr);
    // Bytes arriving on the line at once, then silenceMs of silence; returns
    // what the device sends meanwhile. Empty unless started detached.
    std::vector<uint8_t> feed(const uint8_t *bytes, size_t count, int silenceMs);

    const SimOptions &options() const;
    std::string slavePath() const;  // the port a tool opens; empty before start

    // Thread-safe views of what the simulator has seen so far.
    SimReport report() const;
    // The flash from the base address on: imageLength bytes once a reset
    // command arrived, else up to the highest byte written in the session.
    std::vector<uint8_t> image() const;
    bool saveImage(const std::string &path, std::string *error = nullptr) const;
    std::string reportJson() const;
    bool writeReport(const std::string &path, std::string *error = nullptr) const;
    std::string summary() const;  // several human-readable lines

    // Block until the condition holds or the time runs out; true if it holds.
    bool waitForCommands(uint64_t count, int timeoutMs) const;
    bool waitForReset(int timeoutMs) const;  // reset handled and its reply written
    bool waitForUnplug(int timeoutMs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace devsim
