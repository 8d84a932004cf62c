#!/usr/bin/env bash
# Smoke tests of the Windows companion programs under 64-bit wine: wine_smoke.sh <case>
#   setup             a fresh wine prefix and a wine server for the cases below
#   runner-exit-status  the shared command runner turns a non-zero exit status into an error
#                     (the watchdog's "listing failed" rule and the launcher's installer-failure
#                     branch rest on it) and a zero one into success
#   launcher-usage    one argument: the error line and exit code 1
#   launcher-update   a running old version ended, a signed stand-in installer run with /S in its
#                     own default window state, the updated program found through the uninstall
#                     key and started
#   launcher-refuses-changed-installer  an installer swapped for an unsigned or a changed file
#                     after the updater's check: refused, not run, the old version left running
#   launcher-holds-installer  while the launcher waits between its check and the installer's
#                     start, another program can neither overwrite, delete nor rename the
#                     installer, and the checked one runs
#   watchdog-usage    no argument: the error line and exit code 1
#   watchdog-cleanup  a stand-in host writes the programs and starts the watchdog; once the host
#                     has ended, the watchdog stops a running core and logs the clean-up
#   stop              ends the wine server and removes the prefix
# ctest sets WINE, WINESERVER, WINEPREFIX, WINDOWS_DIR (watchdog.exe, launcher.exe),
# HELPERS_DIR (helper.exe, fake_host.exe, run_probe.exe), SIGNED_DIR (signed.exe, unsigned.exe,
# tampered.exe: copies of helper.exe) and WORK_DIR.
#
# Wine's own tasklist, powershell and netsh print nothing and CTRL_BREAK never arrives, so these
# cases prove that the programs run and keep their order of steps; the decisions made on real
# Windows outputs are covered by the native tests.
set -euo pipefail
export WINEDEBUG=-all
# No Mono or Gecko installation offers while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

appdata() {
  local dir
  for dir in "$WINEPREFIX"/drive_c/users/*/AppData/Roaming; do
    [[ $dir == */users/Public/* ]] || { echo "$dir"; return; }
  done
  fail "no AppData folder in $WINEPREFIX"
}

# The Windows name of a Unix path (wine maps Z: to /).
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# The messages of a log, without their "yyyy/mm/dd hh:mm:ss " stamps; fails on a line that
# starts a message without one.
messages() {
  local log=$1
  [[ -f $log ]] || fail "no log $log"
  head -n 1 "$log" | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' ||
    fail "the first line of $log has no date and time: $(head -n 1 "$log")"
  sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$log"
}

# in_order <log> <message>...: each message is a whole line of the log, after the previous one.
in_order() {
  local log=$1 after=0 n message
  shift
  local text
  text=$(messages "$log")
  for message in "$@"; do
    n=$(grep -n -x -F -- "$message" <<<"$text" | cut -d: -f1 | awk -v a="$after" '$1 > a { print; exit }')
    [[ -n $n ]] || fail "$(basename "$log"): expected after line $after: $message
--- log ---
$text"
    after=$n
  done
}

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

alive() { kill -0 "$1" 2>/dev/null; }

# start_old_version <folder>: a running old Tolvex.exe in <folder>/old, its wine process in $old,
# ended when the case ends.
start_old_version() {
  mkdir -p "$1/old"
  cp "$HELPERS_DIR/helper.exe" "$1/old/Tolvex.exe"
  "$WINE" "$1/old/Tolvex.exe" wait </dev/null >/dev/null 2>&1 &
  old=$!
  trap 'alive $old && kill $old' EXIT
  wait_for 30 test -f "$1/old/running" || fail "the old version did not start"
}

case "${1:-}" in
setup)
  [[ -n $WINEPREFIX && $WINEPREFIX == */wine-prefix ]] || fail "unexpected WINEPREFIX: $WINEPREFIX"
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$WORK_DIR"
  mkdir -p "$WORK_DIR"
  # A server that outlives the gaps between the cases; "stop" ends it, and it ends by itself
  # a minute after its last client.
  "$WINE" wineboot --init </dev/null >/dev/null 2>&1 || fail "wineboot failed"
  "$WINESERVER" -p60 </dev/null >/dev/null 2>&1 || true
  appdata >/dev/null
  ;;

stop)
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$WORK_DIR"
  ;;

runner-exit-status)
  for pair in "3|error: exit status 3" "0|ok"; do
    code=${pair%%|*}
    want=${pair#*|}
    out=$("$WINE" "$HELPERS_DIR/run_probe.exe" cmd /c exit "$code" </dev/null 2>&1 | tr -d '\r') ||
      fail "run_probe failed: $out"
    [[ "$(head -n 1 <<<"$out")" == "$want" ]] || fail "cmd /c exit $code: expected \"$want\", got: $out"
  done
  ;;

launcher-usage)
  log="$(appdata)/Tolvex/logs/update_launcher.log"
  rm -f "$log"
  rc=0
  "$WINE" "$WINDOWS_DIR/launcher.exe" 'C:\Temp\setup.exe' </dev/null || rc=$?
  [[ $rc == 1 ]] || fail "exit code $rc, expected 1"
  [[ "$(messages "$log")" == "=== Лаунчер обновления запущен ===
Ошибка: требуются аргументы: [путь_к_установщику] [appName]" ]] || fail "unexpected log: $(cat "$log")"
  ;;

launcher-update)
  work="$WORK_DIR/launcher"
  installed="$WINEPREFIX/drive_c/Custom Place/Tolvex"
  log="$(appdata)/Tolvex/logs/update_launcher.log"
  rm -rf "$work" "$installed" "$log"
  start_old_version "$work"
  cp "$SIGNED_DIR/signed.exe" "$work/setup.exe"

  installer=$(winpath "$work/setup.exe")
  rc=0
  "$WINE" "$WINDOWS_DIR/launcher.exe" "$installer" Tolvex.exe </dev/null || rc=$?
  [[ $rc == 0 ]] || fail "exit code $rc, expected 0"

  wait_for 10 bash -c "! kill -0 $old 2>/dev/null" || fail "the running Tolvex.exe was not ended"
  [[ "$(cat "$work/setup.args")" == "/S" ]] || fail "installer arguments: $(cat "$work/setup.args")"
  [[ "$(cat "$work/setup.window")" == "show=default" ]] || fail "installer window state: $(cat "$work/setup.window")"
  wait_for 30 test -s "$installed/started.txt" || fail "the updated program was not started"
  [[ "$(cat "$installed/started.txt")" == 'args=0
cwd=C:\Custom Place\Tolvex' ]] || fail "the updated program ran as: $(cat "$installed/started.txt")"

  in_order "$log" \
    "=== Лаунчер обновления запущен ===" \
    "Путь к установщику: $installer" \
    "Имя приложения: Tolvex.exe" \
    "Подпись установщика проверена" \
    "Завершение текущего процесса приложения..." \
    "Запуск установщика: $installer" \
    "Установщик завершил работу: installed" \
    "Ожидание завершения установки..." \
    "Поиск и запуск обновленного приложения..." \
    'Проверка пути: C:\Program Files\Tolvex\Tolvex.exe' \
    'Проверка пути: F:\Program Files (x86)\Tolvex\Tolvex.exe' \
    'Проверка пути: C:\Custom Place\Tolvex\Tolvex.exe' \
    'Найден! Запуск: C:\Custom Place\Tolvex\Tolvex.exe' \
    'Приложение успешно запущено: C:\Custom Place\Tolvex\Tolvex.exe' \
    "=== Обновление успешно завершено, приложение запущено ==="
  grep -q "Результат завершения: " "$log" || fail "taskkill's answer is not logged"
  ;;

launcher-refuses-changed-installer)
  work="$WORK_DIR/refused"
  log="$(appdata)/Tolvex/logs/update_launcher.log"
  rm -rf "$work"
  start_old_version "$work"

  installer=$(winpath "$work/setup.exe")
  for pair in "unsigned.exe|файл не подписан" "tampered.exe|файл изменён после подписания"; do
    file=${pair%%|*}
    reason=${pair#*|}
    rm -f "$log" "$work/setup.args"
    cp "$SIGNED_DIR/$file" "$work/setup.exe"
    rc=0
    "$WINE" "$WINDOWS_DIR/launcher.exe" "$installer" Tolvex.exe </dev/null || rc=$?
    [[ $rc == 1 ]] || fail "$file: exit code $rc, expected 1"
    [[ "$(messages "$log")" == "=== Лаунчер обновления запущен ===
Путь к установщику: $installer
Имя приложения: Tolvex.exe
Ошибка: подпись установщика не подтверждена: $reason" ]] || fail "$file: unexpected log: $(cat "$log")"
    [[ ! -e $work/setup.args ]] || fail "$file: the installer ran"
    alive $old || fail "$file: the old version was ended"
  done
  ;;

launcher-holds-installer)
  work="$WORK_DIR/held"
  log="$(appdata)/Tolvex/logs/update_launcher.log"
  rm -rf "$work" "$log"
  mkdir -p "$work/bin"
  cp "$SIGNED_DIR/signed.exe" "$work/setup.exe"
  cp "$HELPERS_DIR/helper.exe" "$work/bin/taskkill.exe"
  cp "$HELPERS_DIR/helper.exe" "$work/replace.exe"
  # The stand-in taskkill comes first on the launcher's search path and keeps it waiting, after
  # its check and before the installer's start, until the hold file goes.
  touch "$work/bin/taskkill.hold"
  installer=$(winpath "$work/setup.exe")
  WINEPATH=$(winpath "$work/bin") "$WINE" "$WINDOWS_DIR/launcher.exe" "$installer" Tolvex.exe </dev/null &
  launcher=$!
  trap 'rm -f "$work/bin/taskkill.hold"; alive $launcher && kill $launcher' EXIT
  wait_for 60 test -s "$work/bin/taskkill.calls" || fail "the launcher did not reach taskkill: $(cat "$log")"

  out=$("$WINE" "$work/replace.exe" "$installer" "$(winpath "$SIGNED_DIR/unsigned.exe")" </dev/null 2>&1 | tr -d '\r')
  [[ $out == "overwrite: refused
delete: refused
rename: refused" ]] || fail "the held installer could be changed: $out"

  rm "$work/bin/taskkill.hold"
  rc=0
  wait $launcher || rc=$?
  [[ $rc == 0 ]] || fail "exit code $rc, expected 0"
  cmp -s "$work/setup.exe" "$SIGNED_DIR/signed.exe" || fail "the installer changed"
  [[ "$(cat "$work/setup.args")" == "/S" ]] || fail "the checked installer did not run"
  in_order "$log" \
    "Подпись установщика проверена" \
    "Завершение текущего процесса приложения..." \
    "Запуск установщика: $installer" \
    "Установщик завершил работу: installed"
  ;;

watchdog-usage)
  log="$(appdata)/Tolvex/logs/watchdog.log"
  rm -f "$log"
  rc=0
  "$WINE" "$WINDOWS_DIR/watchdog.exe" </dev/null || rc=$?
  [[ $rc == 1 ]] || fail "exit code $rc, expected 1"
  [[ "$(messages "$log")" == "Ошибка: нужен PID в качестве аргумента" ]] || fail "unexpected log: $(cat "$log")"
  ;;

watchdog-cleanup)
  work="$WORK_DIR/watchdog"
  tolvex="$(appdata)/Tolvex"
  rm -rf "$work" "$tolvex"
  mkdir -p "$work/bin" "$work/core"
  cp "$HELPERS_DIR/helper.exe" "$work/bin/tasklist.exe"
  cp "$HELPERS_DIR/helper.exe" "$work/core/sing-box.exe"

  "$WINE" "$work/core/sing-box.exe" </dev/null >/dev/null 2>&1 &
  core=$!
  trap 'alive $core && kill $core' EXIT
  wait_for 30 test -f "$work/core/running" || fail "the stand-in core did not start"

  # The stand-in tasklist comes first on the search path of the host and so of the watchdog.
  rc=0
  WINEPATH=$(winpath "$work/bin") "$WINE" "$HELPERS_DIR/fake_host.exe" 4000 </dev/null >"$work/host.out" || rc=$?
  [[ $rc == 0 ]] || fail "the stand-in host failed ($rc): $(cat "$work/host.out")"
  pid=$(sed -n 's/^pid: //p' "$work/host.out" | tr -d '\r')
  [[ -n $pid ]] || fail "no host id in: $(cat "$work/host.out")"

  cmp -s "$tolvex/watchdog/watchdog.exe" "$WINDOWS_DIR/watchdog.exe" || fail "watchdog.exe not written"
  cmp -s "$tolvex/launcher/launcher.exe" "$WINDOWS_DIR/launcher.exe" || fail "launcher.exe not written"
  [[ "$(cat "$tolvex/data/sing-box/sing-box.exe")" == "standard core fixture" ]] || fail "sing-box.exe not written"

  log="$tolvex/logs/watchdog.log"
  core_path=${tolvex#"$WINEPREFIX/drive_c"}
  core_path="C:${core_path//\//\\}\\data\\sing-box\\sing-box.exe"
  wait_for 90 grep -q "Watchdog завершает работу" "$log" 2>/dev/null ||
    fail "the watchdog did not finish: $(cat "$log" 2>/dev/null)"
  in_order "$log" \
    "Watchdog запущен для PID: $pid" \
    "Основной процесс $pid завершен, начинаем очистку" \
    "=== НАЧАЛО ОЧИСТКИ ===" \
    "Поиск всех процессов sing-box:" \
    "Попытка остановки sing-box.exe стандартными методами..." \
    "Поиск и завершение по командной строке, содержащей: $core_path" \
    "Поиск и завершение процессов по известным портам sing-box..." \
    "Агрессивная очистка всех связанных процессов..." \
    "Сброс настроек прокси..." \
    "Настройки прокси сброшены" \
    "Финальная проверка наличия sing-box процессов:" \
    "=== ОЧИСТКА ЗАВЕРШЕНА ===" \
    "Watchdog завершает работу"
  # It kept watching while the host lived: more than one pass asked about the host's id.
  passes=$(grep -c -x -F "/FI PID eq $pid /NH" "$work/bin/tasklist.calls" || true)
  ((passes >= 2)) || fail "only $passes watch passes: $(cat "$work/bin/tasklist.calls")"
  wait_for 10 bash -c "! kill -0 $core 2>/dev/null" || fail "the running sing-box.exe was not stopped"
  ;;

*)
  fail "unknown case: ${1:-}"
  ;;
esac
