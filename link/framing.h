// Packet framing onto the byte stream: escape 0x70, terminator 0x70 0x00.
#pragma once

#include <cstdint>

constexpr int16_t MAX_PACKET = 512;
constexpr uint8_t FRAME_ESCAPE = 0x70;
constexpr int FRAMED_MAX = 2 * MAX_PACKET + 2;

extern uint8_t packet[MAX_PACKET];
extern int16_t packetlen;
extern int16_t newpacket;
extern int16_t inescape;
extern int16_t cutpacket;  // passing over the rest of a packet a refusal cut

void WritePacket(const void* data, int16_t length);
void write_buffer(const void* bytes, uint16_t count);
int16_t ReadPacket();
