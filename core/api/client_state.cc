/*
 * Builds the process-wide context once, on first use.
 */
#include "core/api/client_state.h"

namespace miravo {

ClientContext* ClientContext::Process() {
  static ClientContext* const context = new ClientContext();
  return context;
}

}  // namespace miravo
