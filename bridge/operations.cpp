#include "operations.h"

#include "services/http.h"

namespace tolvex {

void registerOperations(Host& host) {
  registerShellOperations(host);
  registerHttpOperations(host);
}

}  // namespace tolvex
