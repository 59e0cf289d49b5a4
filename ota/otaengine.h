#pragma once
// The upgrade dialogue as pure steps over an OtaState: frame building, reply
// handling, the decision of each timer tick and the progress values. No
// widgets and no port: callers apply the results to whatever surface they
// drive (the window, or the command-line flasher) and write the frames.
// Every step writes the engine's debug lines itself, so each surface logs alike.

#include <QByteArray>
#include <cstdint>

#include "ota/otastate.h"

namespace ota {

// Payload bytes per data packet for a packet length.
inline int packet_capacity(int32_t packetLen) {
    return packetLen - kDataHeaderLen;
}

// Progress values; -1 means "leave the bar as it is": undefined (an empty
// image), above 100 for the erase bar, or a count beyond the image.
int erase_progress(uint32_t sectorsSent, int imageLen);
int write_progress(uint32_t packetsSent, int capacity, int imageLen);

// The check value of the first firmwareLength bytes of image, with its two log
// lines. A length beyond the image is cut to the image.
uint32_t image_check_value(const QByteArray &image, uint32_t firmwareLength);

struct SendResult {
    int length = 0;          // bytes of ota_send_buf to write; 0 writes nothing
    int eraseProgress = -1;  // new value of the erase bar, or -1
    int writeProgress = -1;  // new value of the write bar, or -1
};

// Builds the frame for command in s.ota_send_buf and advances the counter
// that belongs to it.
SendResult prepare_send(OtaState &s, int command);

// The reply code that answers the command of a step; 0 for steps that send none.
int expected_reply(uint8_t step);

// Bytes a reply with this code must hold before it can be read: the code
// alone, or the code and its 32-bit value for codes 1 and 2.
int min_reply_len(int code);

// Copies a received burst into s.ota_recv_buf, keeping at most its first
// kRecvBufSize bytes; returns the count kept.
uint16_t store_burst(OtaState &s, const QByteArray &burst);

struct ReplyResult {
    bool accepted = false;   // the reply moved the dialogue (or cleared the wait)
    bool eraseDone = false;  // the erase phase completed: erase bar to 100
    // Bytes that answer no command, where the step asks its question again.
    bool noise = false;
};

// Interprets len bytes at data as one reply.
ReplyResult handle_reply(OtaState &s, const uint8_t *data, uint16_t len);

// Sets the state for a new upgrade at step 1 (the caller starts its timer).
void start(OtaState &s);

enum class TickAction { None, Send, StopSuccess, StopFailure };
struct TickResult {
    TickAction action = TickAction::None;
    int command = 0;  // for Send
};

// One timer tick: counts a wait, or marks a reply awaited and names the step's
// command.
TickResult decide_tick(OtaState &s);

// Ends the upgrade in the state: step = status, not running.
void finish(OtaState &s, uint8_t status);

}  // namespace ota
