# shellcheck shell=bash
# Sourced (not run) by scripts/leave-together and scripts/tcp-users, which work in a build folder:
# starts a copy of a service program there on two simulated chips, with a configuration of its own.
#
# start_service_copy <work folder> <service program> <log> <port>
#   Copies the program into the work folder beside a copy of proxy/proxy_config.yaml whose socket
#   file is <work folder>/oxa.sock and whose TCP port is <port> (0: one of the system's choice), and
#   starts it there (it reads the configuration beside it; relative paths are the build folder's)
#   with its output in <log>, on two chips answering after OXA2SIM_LATENCY_US (2000 unless set, as
#   scripts/run has them), in the cgroup directory $service_cgroup when that is set (as a unit's
#   cgroup would hold it). OXA_SERVICE_KEYS adds lines to the configuration's proxy section (e.g.
#   "interface_max_unfinished_bytes: 67108864"). Sets service_pid and service_socket. Waits up to 60 s for the socket
#   file, and for a listener on <port> when that is not 0; returns 1 when the socket file did not
#   come (the service is then killed and service_pid empty).
start_service_copy() {
  local work=$1 program=$2 log=$3 port=$4
  service_socket=$work/oxa.sock
  rm -f "$service_socket"
  cp "$program" "$work/OxaProxyService"
  sed -e "s|^    - oxa_proxy.sock$|    - $service_socket|" -e "s|^    - 15000$|    - $port|" \
    proxy/proxy_config.yaml >"$work/proxy_config.yaml"
  if [ -n "${OXA_SERVICE_KEYS:-}" ]; then
    sed -i "s|^proxy:$|proxy:\n  ${OXA_SERVICE_KEYS}|" "$work/proxy_config.yaml"
  fi
  (
    if [ -n "${service_cgroup:-}" ]; then
      echo "$BASHPID" >"$service_cgroup/cgroup.procs" || exit 1
    fi
    OXA2SIM_CHIPS=2 OXA2SIM_LATENCY_US=${OXA2SIM_LATENCY_US:-2000} exec "$work/OxaProxyService"
  ) >"$log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 600); do
    if [ -S "$service_socket" ] && { [ "$port" = 0 ] || [ -n "$(ss -Htln "sport = :$port")" ]; }; then
      break
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -S "$service_socket" ] && return 0
  kill -KILL "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null
  service_pid=""
  return 1
}
