#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the installed tree as a user would:
#   1. the layout: the service under libexec/ with its configuration, linked from bin/; the chip
#      data; the data directory with log_info/; the libraries with their versions and SONAMEs; the
#      headers, CMake packages and pkg-config files;
#   2. the installed examples built outside the project, once with find_package and once with
#      pkg-config;
#   3. the installed service started from bin/ elsewhere than its data directory, the examples of
#      both builds run against it over the socket file and TCP, then SIGTERM (exit status 0);
#   4. `OxaProxyService install` writes the systemd unit, systemd-analyze verifies it, and its start
#      command, run in its working directory, serves a client and exits 0 on SIGTERM.
# Usage: install_tree_test.sh BUILD_DIR. Environment (set by CTest): CMAKE, CC, CXX and the
# install directories relative to the prefix (cmake/OxaInstallDirs.cmake): OXA_BINDIR, OXA_LIBDIR,
# OXA_INCLUDEDIR, OXA_SERVICE_DIR, OXA_SIM_DATA_DIR, OXA_SERVICE_DATA_DIR, OXA_DOC_DIR.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
prefix=$work/prefix
service_pid=
service_log=$work/service.log

cleanup() {
  if [ -n "$service_pid" ]; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() {
  echo "FAILED: $*"
  if [ -s "$service_log" ]; then
    echo "-- last lines of the service log"
    tail -n 30 "$service_log"
  fi
  exit 1
}
expect_file() { [ -f "$1" ] || fail "missing $1"; }
# Runs a command with its output kept in a file, shown only when it fails.
quiet() {
  local out=$work/command.out
  "$@" >"$out" 2>&1 || { cat "$out"; fail "$*"; }
}

step "cmake --install into $prefix"
quiet "$CMAKE" --install "$build" --prefix "$prefix"

step "installed layout"
service=$prefix/$OXA_SERVICE_DIR/OxaProxyService
config=$prefix/$OXA_SERVICE_DIR/proxy_config.yaml
sim_data=$prefix/$OXA_SIM_DATA_DIR
data_dir=$prefix/$OXA_SERVICE_DATA_DIR
# What OXA_PROGRAMDATA must name for the service to find its data directory.
program_data=${data_dir%/Veltro/OxaInstaller/Proxy}
libdir=$prefix/$OXA_LIBDIR
examples=$prefix/$OXA_DOC_DIR/examples
[ -x "$service" ] || fail "missing $service"
[ -L "$prefix/$OXA_BINDIR/OxaProxyService" ] || fail "bin/OxaProxyService is not a link"
[ "$(readlink -f "$prefix/$OXA_BINDIR/OxaProxyService")" = "$(readlink -f "$service")" ] ||
  fail "bin/OxaProxyService does not lead to $service"
expect_file "$config"
grep -qF "dm_firmware_path: \"$sim_data/fw\"" "$config" || fail "$config does not name $sim_data/fw"
grep -qF "cfg_bin: \"$sim_data/ddr/ddr_cfg.bin\"" "$config" || fail "$config does not name the DDR file"
for f in fw/hex ddr/ddr_cfg.bin log_info/GIT_COMMIT models/vision_pattern.blob models/llm_v2.bin \
         models/llm_v2_chat.bin models/embedded_wts_v2.bin; do
  expect_file "$sim_data/$f"
done
# The large embedding tables keep their holes.
qwen_table=$sim_data/models/embedded_wts_qwen.bin
expect_file "$qwen_table"
[ "$(stat -c %s "$qwen_table")" = "$(stat -c %s "$build/sim-data/models/embedded_wts_qwen.bin")" ] ||
  fail "$qwen_table differs in size from the build's"
[ "$(du -k "$qwen_table" | cut -f1)" -lt 65536 ] || fail "$qwen_table lost its holes"
expect_file "$data_dir/log_info/GIT_COMMIT"
expect_file "$data_dir/log_info/mcp0_lines.txt"
for header in oxa/zq_api.h oxa/zq_status.h oxa/zq_export.h veltro-llm/llm/api_interface.h \
              veltro-llm/llm/tokenizer_interface.h veltro-llm/llm/generation_params.h \
              veltro-llm/llm/performance_statistic.h veltro-llm/llm/veltro_llm_export.h; do
  expect_file "$prefix/$OXA_INCLUDEDIR/$header"
done
check_library() {  # name version soname
  local real=$libdir/$1.so.$2
  expect_file "$real"
  [ "$(readlink -f "$libdir/$1.so")" = "$real" ] || fail "$1.so does not lead to $real"
  [ "$(readlink -f "$libdir/$3")" = "$real" ] || fail "$3 does not lead to $real"
  grep -qE "SONAME +$3\$" <<<"$(objdump -p "$real")" || fail "$real has not the SONAME $3"
}
check_library liboxaclient 1.1.0.1 liboxaclient.so.1
check_library libveltro-llm 1.4.4 libveltro-llm.so.1
# shellcheck disable=SC2016  # $ORIGIN is the text to find
grep -qE 'RUNPATH +\$ORIGIN$' <<<"$(objdump -p "$libdir/libveltro-llm.so.1.4.4")" ||
  fail "libveltro-llm.so does not find liboxaclient.so beside it"
for package in oxaclient veltro-llm; do
  expect_file "$libdir/cmake/$package/$package-config.cmake"
  expect_file "$libdir/cmake/$package/$package-config-version.cmake"
  expect_file "$libdir/pkgconfig/$package.pc"
done
expect_file "$examples/CMakeLists.txt"
for f in oxa_demo.c llm_chat.cpp llm_chat.json; do
  expect_file "$examples/$f"
done
expect_file "$prefix/$OXA_DOC_DIR/service.md"

step "examples built with find_package"
quiet "$CMAKE" -S "$examples" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
quiet "$CMAKE" --build "$work/cmake-build"

step "examples built with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion oxaclient)" = 1.1.0.1 ] || fail "oxaclient.pc version"
[ "$(pkg-config --modversion veltro-llm)" = 1.4.4 ] || fail "veltro-llm.pc version"
grep -q -- -loxaclient <<<"$(pkg-config --libs veltro-llm)" || fail "veltro-llm.pc does not bring oxaclient"
mkdir -p "$work/pc-build"
rpath=-Wl,-rpath,$(pkg-config --variable=libdir oxaclient)
# shellcheck disable=SC2046  # the flags are words
quiet "$CC" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags oxaclient) "$examples/oxa_demo.c" \
  -o "$work/pc-build/oxa_demo" $(pkg-config --libs oxaclient) "$rpath"
# shellcheck disable=SC2046
quiet "$CXX" -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags veltro-llm) \
  "$examples/llm_chat.cpp" -o "$work/pc-build/llm_chat" $(pkg-config --libs veltro-llm) "$rpath"

# The installed configuration listens on 127.0.0.1:15000, which another program may hold: the
# test's copy takes a free port from the system instead and reads it back.
sed -i 's/^\(    - \)15000$/\10/' "$config"
grep -qE '^    - 0$' "$config" || fail "no TCP port in $config"

# start_service DIR COMMAND...: runs the service in DIR with its standard error in the log, waits
# (bounded) for its socket file in the data directory, and sets service_pid and service_port.
start_service() {
  local dir=$1
  shift
  : >"$service_log"
  (cd "$dir" && exec "$@" </dev/null 2>"$service_log" >>"$service_log") &
  service_pid=$!
  for _ in $(seq 1 1200); do
    [ -S "$data_dir/oxa_proxy.sock" ] && break
    kill -0 "$service_pid" 2>/dev/null || fail "the service ended at start"
    sleep 0.1
  done
  [ -S "$data_dir/oxa_proxy.sock" ] || fail "no socket file $data_dir/oxa_proxy.sock after 120 s"
  service_port=
  for _ in $(seq 1 100); do
    service_port=$(ss -Hltnp | awk -v pid="pid=$service_pid," \
      'index($0, pid) { n = split($4, a, ":"); print a[n]; exit }')
    [ -n "$service_port" ] && break
    sleep 0.1
  done
  [ -n "$service_port" ] || fail "the service listens on no TCP port"
}

# stop_service: SIGTERM, then the exit status must be 0 within 60 s.
stop_service() {
  kill -TERM "$service_pid"
  local status=0
  for _ in $(seq 1 600); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$service_pid" 2>/dev/null && fail "the service did not stop within 60 s of SIGTERM"
  wait "$service_pid" || status=$?
  service_pid=
  [ "$status" = 0 ] || fail "the service exited with status $status on SIGTERM"
}

run_example() {
  echo "-- $*"
  "$@" || fail "$* exited with status $?"
}

# Both examples against the running service: the C example over the socket file and over TCP,
# the LLM example with its installed configuration, which names the installed socket file and the
# installed chip data's scripted model.
vision_model=$sim_data/models/vision_pattern.blob
llm_config=$examples/llm_chat.json
grep -qF "\"interface_socket_file\": \"$data_dir/oxa_proxy.sock\"" "$llm_config" ||
  fail "$llm_config does not name the installed socket file"
grep -qF "\"model_dvm\": \"$sim_data/models/llm_v2_chat.bin\"" "$llm_config" ||
  fail "$llm_config does not name the installed model"
run_examples() {
  local dir=$1
  run_example "$dir/oxa_demo" "$data_dir/oxa_proxy.sock" "$vision_model" 2
  run_example "$dir/oxa_demo" "127.0.0.1:$service_port" "$vision_model" 1
  run_example "$dir/llm_chat" "$llm_config"
}

step "installed service started from bin/ with two simulated chips"
rm -f "$data_dir/oxa_proxy.sock"
start_service "$work" env OXA_PROGRAMDATA="$program_data" OXA2SIM_CHIPS=2 \
  "$prefix/$OXA_BINDIR/OxaProxyService"
for build_kind in cmake-build pc-build; do
  run_examples "$work/$build_kind"
done
stop_service

step "systemd unit"
units=$work/units
mkdir -p "$units"
install_out=$(OXA_SYSTEMD_UNIT_DIR=$units OXA_PROGRAMDATA=$program_data \
  "$prefix/$OXA_BINDIR/OxaProxyService" install)
echo "$install_out"
grep -q "Service installed successfully" <<<"$install_out" || fail "install did not write the unit"
unit=$units/OxaProxyService.service
expect_file "$unit"
[ -L "$units/multi-user.target.wants/OxaProxyService.service" ] || fail "the unit is not enabled"
if command -v systemd-analyze >/dev/null; then
  quiet systemd-analyze verify "$unit"
else
  echo "systemd-analyze is not installed (scripts/setup installs it): not verified"
fi
exec_start=$(sed -n 's/^ExecStart="\(.*\)"$/\1/p' "$unit")
working_dir=$(sed -n 's/^WorkingDirectory=-//p' "$unit")
[ "$exec_start" = "$(readlink -f "$service")" ] || fail "ExecStart \"$exec_start\" is not $service"
[ "$working_dir" = "$data_dir" ] || fail "WorkingDirectory $working_dir is not $data_dir"

step "the unit's start command in its working directory"
rm -f "$data_dir/oxa_proxy.sock"
# As systemd starts it: a clean environment, no terminal. Outside /usr the data directory is
# named by OXA_PROGRAMDATA (docs/service.md).
start_service "$working_dir" env -i PATH=/usr/bin:/bin OXA_PROGRAMDATA="$program_data" "$exec_start"
run_examples "$work/cmake-build"
stop_service
echo "install tree: all checks passed"
