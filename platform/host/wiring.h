// What the start-up plugs into a COM port: the wire a VPC_COMn setting names, and for tests
// the wires of the running machine.
#pragma once

#include <memory>
#include <string>

#include "platform/host/wires/wire.h"

namespace vpc {

class fault_wire;

// Builds the wire a VPC_COMn setting names; nullptr with error filled for a bad spec.
std::unique_ptr<wire> make_wire(const std::string& spec, int com, std::string& error);
// The modem wire inside the state reporter the factory puts around it (w itself otherwise).
wire* modem_inside(wire* w);
// The fault wire on COMn of the running machine, nullptr when that port has none.
fault_wire* com_fault_wire(int com);

}  // namespace vpc
