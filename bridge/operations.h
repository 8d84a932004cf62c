#pragma once
// Every group of host operations, registered on the host's App in one place, so that an
// operation's name leads to its group's file (`registerExecOperations` lives in services/exec.cpp).
#include "host.h"

namespace tolvex {

void registerOperations(Host& host);

}  // namespace tolvex
