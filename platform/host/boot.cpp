#include "platform/host/boot.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/host/board/bus.h"
#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/board/lowmem.h"
#include "platform/host/board/machine.h"
#include "platform/host/board/trace.h"
#include "platform/host/console/terminal.h"
#include "platform/host/devices/irq_lines.h"
#include "platform/host/devices/pic.h"
#include "platform/host/devices/uart_model.h"
#include "platform/host/wires/wire_fault.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"
#include "platform/host/wiring.h"

namespace vpc {

namespace {

machine_settings running_settings;
std::unique_ptr<uart_model> uarts[4];
bool running = false;

// An AT's second 8259: vectors 0x70..0x77, its output on the master's line 2.
constexpr uint8_t MASTER_PIC_VECTORS = 0x08, SECOND_PIC_VECTORS = 0x70;
constexpr int CASCADE_LINE = 2;

// Threads that wires start from here inherit a mask with the interrupt signal blocked.
class interrupt_signal_blocked {
 public:
  interrupt_signal_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, INTERRUPT_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~interrupt_signal_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

std::string com_name(int com) { return "VPC_COM" + std::to_string(com); }

}  // namespace

// The machine's one timeline, over every UART. Lock held except in flush.
uint64_t next_uart_event(bool& strict, bool in_batch) {
  uint64_t t = NEVER_NS;
  strict = false;
  for (auto& u : uarts) {
    if (!u) continue;
    bool s;
    uint64_t e = u->next_event(s, in_batch);
    if (e < t) {
      t = e;
      strict = s;
    }
  }
  return t;
}

void advance_uarts(uint64_t at) {
  for (auto& u : uarts)
    if (u) u->advance_to(at);
}

void flush_uarts(uint64_t horizon) {
  for (auto& u : uarts)
    if (u) u->flush(horizon);
}

// Paced, the machine runs up to this far ahead of real time: as far as a run for the wire may
// start early (uart_line.cpp).
constexpr uint64_t LOOKAHEAD_NS = 2000000;
device_timeline timeline = {next_uart_event, advance_uarts, flush_uarts, 0};

bool vpc_boot_with(const machine_settings& settings, std::string& error) {
  if (running) vpc_shutdown();
  running_settings = settings;
  for (int i = 0; i < 4; i++) {
    com_setting& c = running_settings.com[i];
    // Settings that leave base and IRQ 0 take the bus's places.
    if (c.base == 0) c.base = default_com(running_settings.bus, i).base;
    if (c.irq == 0) c.irq = default_com(running_settings.bus, i).irq;
    if (c.irq > 15) {
      error = com_name(i + 1) + "_IRQ: " + std::to_string(c.irq) + " is on neither 8259 (0..15)";
      return false;
    }
    for (int j = 0; j < i; j++) {
      const com_setting& other = running_settings.com[j];
      if (c.base < other.base + 8 && other.base < c.base + 8) {
        error = com_name(i + 1) + "_PORT: 0x" +
                [](unsigned v) {
                  char b[8];
                  std::snprintf(b, sizeof b, "%X", v);
                  return std::string(b);
                }(c.base) +
                " overlaps COM" + std::to_string(j + 1);
        return false;
      }
    }
  }

  wire_state_reset();
  // Sleeps that end on time: the default slack of 50 us, inherited by every device thread
  // started below, would make each timed wake late by a good part of a character at 115200.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  cpu_init();
  lowmem_init_with(running_settings);
  std::string trace_error;
  if (!trace_open(running_settings.trace, trace_error)) {
    error = "VPC_TRACE: " + trace_error;
    return false;
  }
  {
    machine_guard guard;
    irq_lines_reset(running_settings.bus);
    // A Micro Channel BIOS sets both controllers level-triggered, for the shared lines.
    bool level = running_settings.bus == bus_kind::mca;
    master_pic().reset(MASTER_PIC_VECTORS, level);
    second_pic().reset(SECOND_PIC_VECTORS, level);
    master_pic().cascade(&second_pic(), CASCADE_LINE);
    cpu_attach_controller(&master_pic());
  }
  bus_attach(0x20, 2, &master_pic());
  bus_attach(0xA0, 2, &second_pic());

  interrupt_signal_blocked blocked;
  for (int i = 0; i < 4; i++) {
    const com_setting& c = running_settings.com[i];
    if (!c.present) continue;  // nothing on the bus there: its ports read 0xFF
    std::string wire_error;
    std::unique_ptr<wire> line = make_wire(c.wire, i + 1, wire_error);
    if (!line) {
      error = com_name(i + 1) + ": " + wire_error;
      vpc_shutdown();
      return false;
    }
    if (!c.fault.empty()) {
      line = make_fault_wire(std::move(line), c.fault, wire_error);
      if (!line) {
        error = com_name(i + 1) + "_FAULT: " + wire_error;
        vpc_shutdown();
        return false;
      }
    }
    uart_config config;
    config.com = i + 1;
    config.chip = c.chip;
    config.base = c.base;
    config.irq = c.irq;
    config.pacing = running_settings.pacing;
    config.run_ahead = running_settings.run_ahead;
    uarts[i] = std::make_unique<uart_model>(config, std::move(line));
    bus_attach(c.base, 8, uarts[i].get());
    uarts[i]->start();
  }
  timeline.lookahead_ns = running_settings.pacing && running_settings.run_ahead ? LOOKAHEAD_NS : 0;
  cpu_set_timeline(&timeline);
  running = true;
  return true;
}

void vpc_boot() {
  std::string error;
  if (!vpc_boot_with(machine(), error)) {
    std::fprintf(stderr, "kivo: %s\n", error.c_str());
    std::exit(1);
  }
  terminal_on_restore([] {
    wire_state_restore_title();
    pty_links_remove();
  });
  wire_state_announce();
}

void vpc_shutdown() {
  cpu_set_timeline(nullptr);
  for (auto& u : uarts) {
    if (!u) continue;
    bus_detach(u.get());
    u.reset();  // its wire leaves the loop
  }
  bus_detach(&second_pic());
  bus_detach(&master_pic());
  {
    machine_guard guard;
    irq_lines_reset(running_settings.bus);
    second_pic().reset(SECOND_PIC_VECTORS);
    master_pic().reset();
  }
  trace_close();
  running = false;
}

const machine_settings& vpc_settings() { return running_settings; }

uart_model* vpc_uart(int com) {
  if (com < 1 || com > 4) return nullptr;
  return uarts[com - 1].get();
}

wire* vpc_wire(int com) {
  uart_model* u = vpc_uart(com);
  return u ? u->line() : nullptr;
}

}  // namespace vpc
