#pragma once
// The commissioning probe of plc_service: one PLC, one walk, one table, no server link.
#include <boost/asio/awaitable.hpp>
#include <string>

namespace apps {

// `target` is HOST or HOST:PORT (the port otherwise from the configuration). Opens a session to
// that PLC with the configuration's login as a device task does, walks its address space and
// reads every catalogued variable once. Prints the catalogue as an aligned table (NodeId,
// built-in type, display name, the value as a plcEvent would carry it or "not sent") and then
// the plcId of its plcSync; returns 0. On failure prints the device task's failure line and
// returns 1; a malformed target gives a usage line and 2.
boost::asio::awaitable<int> probe_plc(std::string target);

}  // namespace apps
