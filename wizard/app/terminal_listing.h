// The attached terminals as --list and --json show them, read through the library's
// exports only, with the versions in the texts the wizard uses everywhere else.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pavo::wizard {

struct ListedTerminalInfo {
    std::string serial;
    std::string product;
    std::optional<std::string> firmware;  // "5.2.14"; nullopt when the terminal does not tell
    std::optional<std::string> loader;
    std::string road;  // "USB", "USB (DFU mode)", "COM3", "LAN"
    std::optional<unsigned> dfuAttributes;
};

// Every terminal the library lists now, in its order; empty when none is attached or the
// list cannot be read.
std::vector<ListedTerminalInfo> ListAttachedTerminals();

// The road by which a terminal is reached, from its CT-API terminal number (17920 is the
// network, another number below 0xFFFF a COM port, none USB) and whether it lists itself in
// DFU mode.
std::string AccessRoad(unsigned terminalNumber, bool dfuMode);

// One line per terminal with a header line; "No VELT terminal is attached." when none.
void PrintTerminalTable(std::ostream& out, const std::vector<ListedTerminalInfo>& terminals);

// {"terminals": [...]} on one line.
void PrintTerminalJson(std::ostream& out, const std::vector<ListedTerminalInfo>& terminals);

// A JSON text for `text`, in double quotes, with every control character escaped.
std::string JsonString(const std::string& text);

}  // namespace pavo::wizard
