#pragma once
// The image check value the device verifies after an upgrade. It uses the
// table of the reflected CRC-32 but an update step of its own, which must be
// reproduced bit for bit (sign rule included) or the device rejects the image.

#include <cstdint>

// In a namespace: a program that takes Kelmoro in often has a crc32_table of
// its own, and two such symbols would not link.
namespace ota {

extern const uint32_t crc32_table[256];

// Applies the byte step to len bytes starting from crc; len 0 returns crc.
uint32_t crc32_step(uint32_t crc, const uint8_t *data, uint32_t len);

}  // namespace ota
