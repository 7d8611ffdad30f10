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
set_pins() {
  server_pin=() client_pin=()
  [ -z "$server_cpus" ] || server_pin=(taskset -c "$server_cpus")
  [ -z "$client_cpus" ] || client_pin=(taskset -c "$client_cpus")
}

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
