# Sourced by scripts that run loopback stand-ins. The caller sets $work (a
# folder for their output) and the array pids, and sets `trap stop_standins
# EXIT`, which stops every stand-in and removes $work.
#
#   start_standin NAME COMMAND [ARGS...]
# starts COMMAND in the background and sets $port to the first line it
# prints (the port it listens on). Not run in a subshell, so the pid reaches
# the caller's trap.
start_standin() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  port=""
  for _ in $(seq 600); do  # a large fixture takes a while to load
    port=$(head -n1 "$work/$name.out" 2>/dev/null || true)
    [[ -n $port ]] && break
    sleep 0.1
  done
  if [[ -z $port ]]; then
    echo "$name did not start:" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
}

stop_standins() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
