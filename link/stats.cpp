// The statistics screen: when the last game started and how long it ran, then the figures of
// the read side, the write side and the UART's line errors. It returns at once; the menu prompt
// that follows is printed below it.
//
// The UART handlers may raise their counters while this prints. Each counter is read once as
// one 32-bit unit; a count and the average printed beside it may come from slightly different
// moments, which is good enough for a screen.
#include "link/stats.h"

#include <cstdint>

#include "link/counters.h"
#include "platform/pc.h"

namespace {

constexpr uint32_t NO_PACKET_YET = 0xFFFFFFFFu;  // a smallest-packet counter before any packet
constexpr int32_t SECONDS_PER_HOUR = 3600;
constexpr int32_t SECONDS_PER_MINUTE = 60;

// Bytes per minute of play; 0.0 before any game and for a game that lasted no second.
double per_minute(uint32_t total_bytes) {
  if (starttime == 0 || playtime == 0) return 0.0;
  return double(total_bytes) / (double(playtime) / 60.0);
}

double per_interrupt(uint32_t total_bytes, uint32_t interrupts) {
  if (interrupts == 0) return 0.0;
  return double(total_bytes) / double(interrupts);
}

// The five lines that the read and the write block share.
void show_block(const char* heading, uint32_t& smallest, uint32_t largest, uint32_t oversize,
                uint32_t largest_oversize, uint32_t packets, uint32_t overruns, uint32_t bytes,
                bool receive_side, uint32_t interrupts) {
  // No packet yet: show 0 and keep it, so the screen never shows the marker itself.
  if (smallest == NO_PACKET_YET) smallest = 0;
  pc_printf("%s", heading);
  pc_printf("%9lu Largest packet      %9lu Smallest packet\n", (unsigned long)largest,
            (unsigned long)smallest);
  pc_printf("%9lu Oversize packets    %9lu Largest oversize packet\n", (unsigned long)oversize,
            (unsigned long)largest_oversize);
  pc_printf("%9lu Total packets       %9lu Buffer overruns\n", (unsigned long)packets,
            (unsigned long)overruns);
  pc_printf("%9lu Total bytes         %9.1f Average bytes/minute\n", (unsigned long)bytes,
            per_minute(bytes));
  if (receive_side)
    pc_printf("%9lu Receive interrupts  %9.1f Average bytes/interrupt\n", (unsigned long)interrupts,
              per_interrupt(bytes, interrupts));
  else
    pc_printf("%9lu Transmit interrupts %9.1f Average bytes/interrupt\n", (unsigned long)interrupts,
              per_interrupt(bytes, interrupts));
  pc_printf("\n");
}

}  // namespace

void stats() {
  pc_clrscr();
  if (starttime != 0) {
    // The calendar text ends in its own line feed.
    pc_printf("Start Time:    %s", pc_ctime(starttime));
    playtime = endtime - starttime;
    // Truncating division on purpose: a clock set back shows as negative minutes and seconds
    // rather than as a huge figure.
    int32_t hours = playtime / SECONDS_PER_HOUR;
    int32_t rest = playtime - hours * SECONDS_PER_HOUR;
    int32_t minutes = rest / SECONDS_PER_MINUTE;
    int32_t seconds = rest - minutes * SECONDS_PER_MINUTE;
    pc_printf("Playing Time:  %d:%02d:%02d\n\n", int(int16_t(hours)), int(int16_t(minutes)),
              int(int16_t(seconds)));
  }
  showReadStats();
  showWriteStats();
  showUartErrors();
  pc_printf("\n");
}

void showReadStats() {
  show_block("Read statistics:\n", smallestReadPacket, largestReadPacket, oversizeReadPackets,
             largestOversizeReadPacket, packetsRead, readBufferOverruns, totalReadPacketBytes, true,
             numRxInterrupts.load(std::memory_order_relaxed));
}

void showWriteStats() {
  show_block("Write statistics:\n", smallestWritePacket, largestWritePacket, oversizeWritePackets,
             largestOversizeWritePacket, packetsWrite, writeBufferOverruns, totalWritePacketBytes,
             false, numTxInterrupts.load(std::memory_order_relaxed));
}

void showUartErrors() {
  pc_puts("UART line status");
  pc_printf("%9lu Breaks detected     %9lu Framing errors\n",
            (unsigned long)numBreak.load(std::memory_order_relaxed),
            (unsigned long)numFramingError.load(std::memory_order_relaxed));
  pc_printf("%9lu Parity errors       %9lu Overrun errors\n",
            (unsigned long)numParityError.load(std::memory_order_relaxed),
            (unsigned long)numOverrunError.load(std::memory_order_relaxed));
}
