// Starting and stopping the virtual PC around a program that runs the driver.
#pragma once

#include <string>

namespace vpc {

struct machine_settings;
class uart_model;
class wire;

// On the driver's thread, before the driver runs: machine settings, low memory and vector
// table, the CPU's interrupt delivery, the bus with its 8259 and UARTs and their wires.
void vpc_boot();
// Stops device threads and closes wires; called by pc_exit before the process ends.
void vpc_shutdown();

// For device tests and benchmarks: boots from explicit settings instead of the environment
// (shutting down a machine already running first). False, with error naming the setting, when
// a wire cannot be built; nothing is left running then.
bool vpc_boot_with(const machine_settings& settings, std::string& error);
const machine_settings& vpc_settings();  // of the running machine, base and IRQ filled in
uart_model* vpc_uart(int com);           // COM1..COM4; nullptr when not running
wire* vpc_wire(int com);                 // what is plugged into it (the fault wire if any)

}  // namespace vpc
