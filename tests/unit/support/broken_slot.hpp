// Breaks a slot the way a holder that fails while holding it does, for the tests of every
// "Process state is unavailable" path.
#pragma once

#include <stdexcept>

#include "core/slot.hpp"

namespace xelvo::testing {

template <class T>
void break_slot(Slot<T>& slot) {
  try {
    auto guard = slot.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace xelvo::testing
