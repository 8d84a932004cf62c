#include "operations.h"

#include "services/archive.h"
#include "services/exec.h"
#include "services/files.h"
#include "services/http.h"

namespace tolvex {

void registerOperations(Host& host) {
  registerShellOperations(host);
  registerExecOperations(host);
  registerFilesOperations(host);
  registerArchiveOperations(host);
  registerHttpOperations(host);
}

}  // namespace tolvex
