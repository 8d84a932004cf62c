/*
 * Passes the same Host by reference to each group's register function, in a fixed order and with
 * no result to check. A new group needs its header included here and its call added to the list,
 * or registerOperations leaves it out.
 */
#include "operations.h"

#include "api/service_api.h"
#include "services/archive.h"
#include "services/desktop.h"
#include "services/exec.h"
#include "services/files.h"
#include "services/geoip.h"
#include "services/http.h"
#include "services/local_server.h"
#include "services/scheduler.h"
#include "shell/tray.h"
#include "update/updater.h"

namespace tolvex {

void registerOperations(Host& host) {
  registerShellOperations(host);
  registerExecOperations(host);
  registerFilesOperations(host);
  registerArchiveOperations(host);
  registerHttpOperations(host);
  registerApiOperations(host);
  registerUpdateOperations(host);
  registerTrayOperations(host);
  registerGeoIpOperations(host);
  registerSchedulerOperations(host);
  registerLocalServerOperations(host);
  registerDesktopOperations(host);
}

}  // namespace tolvex
