/*
 * Makes two identifiers: a lock key that stays the same for the same application-data path, and a
 * UUID that is random at each call.
 */
#include "shell/single_instance.h"

#include <cstdio>

#include "shell/paths.h"

namespace tolvex {

std::string appDataLockKey() {
  // FNV-1a keeps a long folder path short enough for any lock name.
  unsigned long long hash = 1469598103934665603ull;
  for (unsigned char c : Paths::appData()) hash = (hash ^ c) * 1099511628211ull;
  // Sixteen digits and the terminating zero.
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", hash);
  return key;
}

std::string randomUuidV4() {
  std::string raw = randomBytes(16);
  auto* b = reinterpret_cast<unsigned char*>(raw.data());
  // The version goes into the high half of byte 6, so 0xab becomes 0x4b; byte 8 gets the variant
  // bits 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace tolvex
