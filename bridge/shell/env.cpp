/*
 * Answers what the program was built for and what it runs on, and keeps the process-wide record of
 * it. The build mode, system and architecture are fixed by the preprocessor, while the processor
 * level is asked for at run time. The dev-mode rule works only on what it is given, so its result
 * still has to be stored through the shared instance, where readers on other threads take it from
 * the atomic.
 */
#include "shell/env.h"

namespace tolvex {

#ifndef TOLVEX_BUILD_MODE
#define TOLVEX_BUILD_MODE "production"
#endif

const char* buildMode() { return TOLVEX_BUILD_MODE; }

const char* targetOs() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* targetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Json envToJson(const EnvResult& env) {
  return Json{{"appName", env.appName}, {"basePath", env.basePath}, {"os", env.os},
              {"arch", env.arch},       {"x64Level", env.x64Level}, {"version", env.version},
              {"devMode", false}};
}

bool isDevFlag(const std::string& arg) { return arg == "--dev" || arg == "-dev"; }

bool checkDevMode(const std::string& buildModeText, const std::vector<std::string>& args,
                  const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (buildModeText == "development") return true;
  for (const auto& a : args)
    if (isDevFlag(a)) return true;
  // Reached only when neither the build nor an argument has decided; "yes" or "TRUE" leaves dev
  // mode off.
  auto v = getenv(kDevModeVariable);
  return v && (*v == "1" || *v == "true");
}

int detectX64Level() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
#if defined(__clang__) && __clang_major__ < 18
  // Older clang (the sanitizer build's) knows no level names: test the features that set the
  // levels apart, as far as it can name them.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return 4;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma")) return 3;
  if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("ssse3")) return 2;
#else
  // Highest first: a level 4 processor passes the lower tests too, so the reverse order would
  // answer 2.
  if (__builtin_cpu_supports("x86-64-v4")) return 4;
  if (__builtin_cpu_supports("x86-64-v3")) return 3;
  if (__builtin_cpu_supports("x86-64-v2")) return 2;
#endif
  return 1;
#else
  // initPlatformSpecific compares this with 3, so an unknown level on amd64 takes the legacy
  // build.
  return 0;
#endif
}

Environment& Environment::get() {
  static Environment instance;
  return instance;
}

void Environment::init(EnvResult env) {
  // Later setDevMode calls change only the atomic; record().devMode keeps the value given here.
  devMode_.store(env.devMode);
  env_ = std::move(env);
}

}  // namespace tolvex
