// The accessibility bus of the session (AT-SPI2): applications as the registry lists them, elements read live
// through their Accessible, Component and Action interfaces; invocation is an element's first action, focus
// its component's focus request.
//
// The bus is reached on first use (through the session bus or the X display); when it cannot be reached every
// primitive fails with that reason. Calls into the bus are serialised process-wide: the client library is not
// made for concurrent use.
#pragma once

#include <memory>

#include "platform/computer/accessibility_bus.hpp"

namespace platform::computer {

std::shared_ptr<Accessibility> open_atspi_accessibility();

}  // namespace platform::computer
