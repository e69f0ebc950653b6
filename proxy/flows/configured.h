// The service's configuration as the flows read it.
#pragma once

#include <exception>

#include "conf_mgmnt/proxy_config.h"

namespace vlt::zeu::proxy::flows {

// The loaded proxy configuration; the defaults while none is loaded (tests of the flows alone).
inline const conf_mgmnt::proxy::Proxy& configured() {
  try {
    return conf_mgmnt::proxy::get_proxy_config();
  } catch (const std::exception&) {
    static const conf_mgmnt::proxy::Proxy defaults;
    return defaults;
  }
}

}  // namespace vlt::zeu::proxy::flows
