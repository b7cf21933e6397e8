// Starting and stopping the virtual PC around a program that runs the driver.
#pragma once

namespace vpc {

// On the driver's thread, before the driver runs: machine settings, low memory and vector
// table, the CPU's interrupt delivery, the bus with its 8259 and UARTs and their wires.
void vpc_boot();
// Stops device threads and closes wires; called by pc_exit before the process ends.
void vpc_shutdown();

}  // namespace vpc
