// The record shared with the game and the software interrupt it calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

// Binding layout: the game reads and writes it in place, little-endian.
struct zorlcom_record {
  uint32_t signature;        // 0x12345678
  int16_t interrupt_number;  // the game's software interrupt
  int16_t request;           // 1 send, 2 get
  int16_t get_result;        // 1 delivered, -1 nothing
  int16_t byte_count;        // 0..512
  int16_t preset_a;
  int16_t preset_b;
  int16_t extratics;
  uint8_t reserved1[10];
  int16_t player;
  int16_t preset_c;
  uint8_t reserved2[2];
  int16_t preset_d;
  uint8_t payload[512];
};
static_assert(sizeof(zorlcom_record) == 548);
static_assert(offsetof(zorlcom_record, interrupt_number) == 4);
static_assert(offsetof(zorlcom_record, request) == 6);
static_assert(offsetof(zorlcom_record, get_result) == 8);
static_assert(offsetof(zorlcom_record, byte_count) == 10);
static_assert(offsetof(zorlcom_record, preset_a) == 12);
static_assert(offsetof(zorlcom_record, preset_b) == 14);
static_assert(offsetof(zorlcom_record, extratics) == 16);
static_assert(offsetof(zorlcom_record, player) == 28);
static_assert(offsetof(zorlcom_record, preset_c) == 30);
static_assert(offsetof(zorlcom_record, preset_d) == 34);
static_assert(offsetof(zorlcom_record, payload) == 36);

extern zorlcom_record zorlcom;  // PC_SHARED_WITH_CHILD
extern far_ptr oldzorlvect;     // the game vector before the first hooking
extern int16_t vectorishooked;  // 1 once the game vector points at NetISR

void NetISR();
void hook_zorl_vector();    // saves the old vector once, points it at NetISR
void unhook_zorl_vector();  // puts the old vector back if it was hooked
// Start-up, once MODEM.CFG is read: from then on the record, not the setting, names the game
// vector (the launch hooks it by this field, the exit restores it by it).
void take_game_vector();
