# Start and stop the demo commerce service from a bash script. Source this file, then:
#   start_commerce BINARY [ARGS...]   sets COMMERCE_PID and COMMERCE_URL
#   stop_commerce                     stops it; returns its exit status (0 when it shut down cleanly)

COMMERCE_PID=
COMMERCE_URL=

start_commerce() {
  local bin=$1
  shift
  COMMERCE_OUT=$(mktemp)
  "$bin" --port 0 "$@" >"$COMMERCE_OUT" &
  COMMERCE_PID=$!
  # The first line names the port it picked; wait up to 60 s for it (a sanitizer build on a
  # busy machine can take seconds to start).
  local line= i
  for ((i = 0; i < 1200; i++)); do
    line=$(head -n 1 "$COMMERCE_OUT")
    [[ $line == "listening on 127.0.0.1:"* ]] && break
    if ! kill -0 "$COMMERCE_PID" 2>/dev/null; then
      echo "demo commerce service exited before listening" >&2
      COMMERCE_PID=
      return 1
    fi
    sleep 0.05
  done
  if [[ $line != "listening on 127.0.0.1:"* ]]; then
    echo "demo commerce service did not report its port" >&2
    stop_commerce
    return 1
  fi
  COMMERCE_URL="http://${line#listening on }"
}

stop_commerce() {
  local status=0
  if [[ -n $COMMERCE_PID ]]; then
    kill -TERM "$COMMERCE_PID" 2>/dev/null || true
    wait "$COMMERCE_PID" || status=$?
    COMMERCE_PID=
  fi
  [[ -n ${COMMERCE_OUT:-} ]] && rm -f "$COMMERCE_OUT"
  COMMERCE_OUT=
  return "$status"
}
