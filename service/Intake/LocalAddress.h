#pragma once

#include <string>

namespace kelv {

// The dotted IPv4 text of the last address this host's own name resolves to;
// empty when the lookup fails.
std::string LocalAddress();

}  // namespace kelv
