#include "operations.h"

namespace tolvex {

void registerOperations(Host& host) {
  registerShellOperations(host);
}

}  // namespace tolvex
