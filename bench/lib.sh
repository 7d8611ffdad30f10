# Helpers shared by the bench scripts (sourced, not run).

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)

# Prints the running script's leading comment, what it does and how to call it, to standard
# error without the comment marks.
usage() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2
}

started_pids=()
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/fenwarp-bench.XXXXXX")

# Waits up to 5 s for a signalled process to end, then kills it.
reap() {
  local pid=$1
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops every process this script started, gently first, and removes the run directory.
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    reap "$pid"
  done
  [ -n "${keep_run_dir:-}" ] || rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one started process (SIGINT, then SIGKILL after 5 s) and forgets it.
stop_pid() {
  local pid=$1
  kill -INT "$pid" 2>/dev/null || true
  reap "$pid"
  local kept=() p
  for p in "${started_pids[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  started_pids=("${kept[@]}")
}

# Waits up to 5 s for something to accept on 127.0.0.1:PORT.
wait_listening() {
  local port=$1
  for _ in $(seq 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.01
  done
  echo "bench: nothing listens on port $port" >&2
  return 1
}

# The process and its direct children (nginx's workers), one pid a line.
pid_tree() {
  echo "$1"
  cat "/proc/$1/task/"*/children 2>/dev/null | tr ' ' '\n' | grep . || true
}

# utime + stime of a process tree, in clock ticks.
cpu_ticks() {
  local total=0 pid fields
  for pid in $(pid_tree "$1"); do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # After the command name: field 3 is the state, so utime and stime are the 12th and 13th.
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# Resident memory of a process tree, in KiB.
rss_kib() {
  local total=0 pid v
  for pid in $(pid_tree "$1"); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Resident and anonymous resident memory of a process tree, in KiB: "VmRSS RssAnon".
mem_kib() {
  local rss=0 anon=0 pid r a
  for pid in $(pid_tree "$1"); do
    read -r r a < <(awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {print r + 0, a + 0}' \
      "/proc/$pid/status" 2>/dev/null) || continue
    rss=$((rss + r)) anon=$((anon + a))
  done
  echo "$rss $anon"
}

default_fenwarp="$repo_dir/build/release/cmd/fenwarp/fenwarp"
default_build="$repo_dir/build/release"

# Sets server_pin and client_pin: the taskset prefixes for $server_cpus and $client_cpus, or
# nothing where they are empty.
server_pin=() client_pin=()
set_pins() {
  server_pin=() client_pin=()
  [ -z "$server_cpus" ] || server_pin=(taskset -c "$server_cpus")
  [ -z "$client_cpus" ] || client_pin=(taskset -c "$client_cpus")
}

# The path of the bench helper $1 in $bench_build; exits with how to build it when it is missing.
need_helper() {
  local path="$bench_build/bench/$1"
  if [ ! -x "$path" ]; then
    echo "bench: $path is missing; build it with" >&2
    echo "  cmake -S $repo_dir -B $bench_build -DCMAKE_BUILD_TYPE=Release -DFENWARP_BUILD_BENCH=ON" >&2
    echo "  cmake --build $bench_build --target $1" >&2
    exit 2
  fi
  echo "$path"
}

# The servers under test, started the same way by every script. A script may set, before
# start_server or server_command:
#   fenwarp, baseline    the binaries of the servers "fenwarp" and "baseline" (an older build)
#   server_cpus          the CPUs every server is pinned to (set_pins); empty: no pinning
#   workers              the threads of nginx, the floor and the feed floor; empty: one per CPU
#                        the server may run on, as fenwarp starts one worker per such CPU
#   nginx_connections    each nginx worker's worker_connections; empty: render.sh's default
#   floor_close          non-empty: the floor answers each connection once and closes it
#   node_peer            the Node peer's script in bench/node (ws-server.js, http-server.js)

# The worker count of nginx, the floor and the feed floor.
server_workers() {
  if [ -n "${workers:-}" ]; then
    echo "$workers"
  else
    "${server_pin[@]}" nproc
  fi
}

# Sets server_cmd to the command line that runs server $1 on port $2 (not pinned).
server_command() {
  local name=$1 port=$2 helper
  case $name in
    fenwarp) server_cmd=("$fenwarp" -p "$port") ;;
    baseline) server_cmd=("$baseline" -p "$port") ;;
    nginx)
      # shellcheck disable=SC2207
      server_cmd=($("$bench_dir/nginx/render.sh" "$port" "$(server_workers)" "$run_dir/nginx" \
        ${nginx_connections:-}))
      ;;
    floor)
      helper=$(need_helper floor) || exit 2
      server_cmd=("$helper" "$port" "$(server_workers)" ${floor_close:+close})
      ;;
    feedfloor)
      helper=$(need_helper feedfloor) || exit 2
      server_cmd=("$helper" "$port" "$(server_workers)")
      ;;
    node) server_cmd=(node "$bench_dir/node/$node_peer" "$port") ;;
    *)
      echo "bench: unknown server $name" >&2
      exit 2
      ;;
  esac
}

# True when something accepts on 127.0.0.1:PORT. The servers all listen with SO_REUSEPORT, so
# a second one on a taken port would start, and share the load with a stranger.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Every process below $1, one pid a line.
descendants() {
  local child
  for child in $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# The server started as $1: the process below it whose command line is server_cmd, where a
# wrapper (heaptrack) runs the server as its child; else $1 itself.
server_in() {
  local want pid
  want=$(printf '%s\n' "${server_cmd[@]}")
  for pid in $(descendants "$1"); do
    if [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null)" = "$want" ]; then
      echo "$pid"
      return
    fi
  done
  echo "$1"
}

# Starts server $1 on port $2, pinned to $server_cpus, under the wrapper $3... if given
# (heaptrack, valgrind), its output in $run_dir/$1.log, and waits until it accepts. Sets
# server_job (what was started, stopped with the script) and server_pid (the server itself).
# Fails when the port is taken already or nothing accepts within 5 s; stop_server then.
start_server() {
  local name=$1 port=$2 wrapper=("${@:3}")
  server_job="" server_pid=""
  if port_taken "$port"; then
    echo "bench: something listens on port $port already; give other ports with --port" >&2
    return 1
  fi
  server_command "$name" "$port"
  "${server_pin[@]}" "${wrapper[@]}" "${server_cmd[@]}" >"$run_dir/$name.log" 2>&1 &
  server_job=$!
  started_pids+=("$server_job")
  wait_listening "$port" || return 1
  server_pid=$(server_in "$server_job")
}

# Stops the server start_server started: the server first, so that a wrapper sees it end and
# finishes its own work, then the wrapper.
stop_server() {
  [ -z "$server_pid" ] || kill -INT "$server_pid" 2>/dev/null || true
  [ -z "$server_job" ] || stop_pid "$server_job"
}

# The commit binary $1 was built from: the one checked out in the source tree its build
# directory was configured from, with "-dirty" where that tree has changes to the server's code;
# "unknown" where there is no such tree. Read when the script runs, so build before measuring.
build_commit() {
  local dir src commit git
  dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P) || { echo unknown; return; }
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null) || true
  # safe.directory: upgrade.sh runs as root inside its namespace, in a tree someone else owns.
  git=(git -c safe.directory="$src" -C "$src")
  if [ -z "$src" ] || ! commit=$("${git[@]}" rev-parse --short HEAD 2>/dev/null); then
    echo unknown
    return
  fi
  [ -z "$("${git[@]}" status --porcelain -- lib cmd CMakeLists.txt)" ] || commit+=-dirty
  echo "$commit"
}

# The head of a results file: "# commit SERVER COMMIT" for each fenwarp build among the servers
# $@ ("fenwarp", "baseline"), which the tables and bench/plot.py name.
results_header() {
  local s
  for s in "$@"; do
    case $s in
      fenwarp) echo "# commit fenwarp $(build_commit "$fenwarp")" ;;
      baseline) echo "# commit baseline $(build_commit "$baseline")" ;;
    esac
  done
}
