// Which modifier item an open refused: the module answers EINVAL for the whole "@..." text, and a
// user needs the item that is wrong.
#pragma once

#include <string>

#include "host/host_loader.h"

namespace dadeze::host {

// For modifiers ("k=v,k=v", without "@") that `table` refuses: "the modifier 'ITEM' ..." naming
// the first item the table refuses on its own, or "the key 'KEY' is given twice"; empty when
// neither explains the refusal (the items refuse only together).
std::string refused_modifier(const loaded_module &module, const std::string &table, const std::string &modifiers,
                             const char *from_name);

}  // namespace dadeze::host
