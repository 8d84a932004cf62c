# Sourced by run.sh and bench.sh: start_xvfb starts an X server on a free display, exports
# DISPLAY and sets XVFB_PID. The caller stops it.
start_xvfb() {
  local display_number
  exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r _ XVFB_PID <&3
  read -r display_number <&3
  exec 3<&-
  export DISPLAY=":$display_number"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
}
