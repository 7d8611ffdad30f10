#!/usr/bin/env bash
# A crowd of unfinished heads against the image under the memory limit of contrib/kubernetes.
# The container runs with --memory 256m and no swap beyond it, nofile 20,000 and nproc 4,096.
# 1,000 feeds of /ws/page/a (wsload, cookie uuid=abc) are held throughout; then --heads clients
# (headhold) each send a request head with a header line of --size bytes, never its end, hold it
# for --hold seconds once every head is sent, and close; --gap seconds later the run ends. A list
# of sizes makes one such wave after another, each as many clients. The clients run in the
# container's network namespace, on --client-cpus. Throughout: a PUT /v1/state/abc/party (cookie
# uuid=abc) every --put-every seconds; the container's memory cgroup (usage, its kernel part,
# times it met the limit) and fenwarp's VmRSS sampled twice a second; the kernel memory of the
# server's sockets (ss) once a second. Afterwards: whether the container still runs (else its
# exit code, and whether the kernel killed it for its memory), how each wave's heads ended (still
# held, refused with 431, closed with no reply) and the usage at the end of its hold and after
# its gap, the feeds' interval p50/p99/max and missing frames, and the server's "http: refused"
# lines. Prints a report; --out FILE appends a line to FILE.
#
# usage: bench/crowd.sh [--fenwarp BINARY | --image ARCHIVE] [--build DIR] [--feeds 1000]
#          [--heads N] [--size "1048576"] [--hold 30] [--gap 8] [--send-timeout 120]
#          [--memory 256m] [--concurrency 256] [--server-cpus 8-11] [--client-cpus 12-14]
#          [--put-every 5] [--label NAME] [--out FILE] [--keep DIR]
# --fenwarp takes a Release build and makes the image from it here (tests/container/
# build-image.sh); --image takes an archive that scripts/image wrote. --build is where wsload and
# headhold are (default build/release). --heads is by default as many as the container's
# open-files limit leaves beside the feeds: 20,000 less the feeds, less 100 for the server's own;
# --concurrency is how many of them connect or send at once. --keep copies the run's samples,
# the clients' reports and the server's log into DIR.
source "$(dirname "$0")/../tests/container/lib.sh"

fenwarp=$src/build/release/cmd/fenwarp/fenwarp
image="" bench_build=$src/build/release
feeds=1000 heads="" size=$((1024 * 1024)) hold=30 gap=8 send_timeout=120 memory=256m
concurrency=256 server_cpus=8-11 client_cpus=12-14 put_every=5 label="" out="" keep=""
nofile=20000

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --image) image=$2 ;;
    --build) bench_build=$2 ;;
    --feeds) feeds=$2 ;;
    --heads) heads=$2 ;;
    --size) size=$2 ;;
    --hold) hold=$2 ;;
    --gap) gap=$2 ;;
    --send-timeout) send_timeout=$2 ;;
    --memory) memory=$2 ;;
    --concurrency) concurrency=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --put-every) put_every=$2 ;;
    --label) label=$2 ;;
    --out) out=$(realpath -m "$2") ;;
    --keep) keep=$(realpath -m "$2") ;;
    *) sed -n '16,26p' "$0" >&2; exit 2 ;;
  esac
  shift 2
done
heads=${heads:-$((nofile - feeds - 100))}
wsload=$bench_build/bench/wsload
headhold=$bench_build/bench/headhold
for helper in "$wsload" "$headhold"; do
  [ -x "$helper" ] || fail "$helper is missing: cmake --build $bench_build --target wsload headhold"
done
if [ -n "$image" ]; then
  image=$(realpath "$image")
  commit="image $(basename "$image")"
else
  [ -x "$fenwarp" ] || fail "$fenwarp is missing: build it, or give --image"
  fenwarp=$(realpath "$fenwarp")
  # The commit of the build, as the other bench scripts name it (bench/lib.sh, in a shell of its
  # own: it has a cleanup of its own).
  commit=$(bash -c 'source "$1/bench/lib.sh"; build_commit "$2"' _ "$src" "$fenwarp")
fi
label=${label:-$commit}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Each client holds a descriptor per connection, up to the hard limit (they raise their soft
# limit to it).
ulimit -n "$(ulimit -Hn)"
for need in "$heads" "$feeds"; do
  [ "$((need + 64))" -le "$(ulimit -n)" ] ||
    fail "the open-files limit, $(ulimit -n), is too low for a client of $need connections"
done

# The clients and samplers run in the background: stopped with the script, whichever way it
# ends, before the container and the scratch dir go.
client_pids=()
stop_clients() {
  local p
  touch "$work/stop"
  for p in "${client_pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap 'stop_clients; cleanup' EXIT
# podman's monitor writes its "oom" file into its working directory: the scratch dir.
cd "$work"

if [ -z "$image" ]; then
  "$src/tests/container/build-image.sh" "$fenwarp" "$work/image" 2>/dev/null ||
    fail "building the image from $fenwarp"
  image=$(echo "$work"/image/fenwarp-*.oci.tar)  # the binary's own architecture
fi
load_image "$image"
cpuset=()
[ -z "$server_cpus" ] || cpuset=(--cpuset-cpus "$server_cpus")
pm run -d --name crowd --network none --memory "$memory" --memory-swap "$memory" \
  --ulimit "nofile=$nofile:$nofile" --ulimit nproc=4096:4096 "${cpuset[@]}" \
  localhost/fenwarp:latest >/dev/null || fail "podman run"
wait_listening crowd
pid=$(main_pid crowd)

# The network namespace, bound to a file in the scratch dir (which cleanup unmounts): the
# clients reach it by that name even after the server has gone.
touch "$work/netns"
mount --bind "/proc/$pid/ns/net" "$work/netns"
# A client's command prefix; what follows it is exec'd in turn, so that a signal to the pid
# of a client started in the background reaches the client itself.
client=(taskset -c "$client_cpus" nsenter --net="$work/netns")

# The container's memory cgroup, v1 or v2, and what to read there.
if cg=$(sed -n 's/^[0-9]*:memory:\(.*\)/\1/p' "/proc/$pid/cgroup") && [ -n "$cg" ]; then
  cg=/sys/fs/cgroup/memory$cg
  cg_usage=memory.usage_in_bytes cg_peak=memory.max_usage_in_bytes
else
  cg=/sys/fs/cgroup$(sed -n 's/^0::\(.*\)/\1/p' "/proc/$pid/cgroup")
  cg_usage=memory.current cg_peak=memory.peak
fi
[ -r "$cg/$cg_usage" ] || fail "no memory cgroup for the container at $cg"

# The kernel part of the cgroup's usage (v2: its kernel memory and socket buffers), bytes.
cg_kernel() {
  if [ -r "$cg/memory.kmem.usage_in_bytes" ]; then
    cat "$cg/memory.kmem.usage_in_bytes"
  else
    awk '$1 == "kernel" || $1 == "sock" { sum += $2 } END { print sum + 0 }' "$cg/memory.stat"
  fi
}

# How often the usage met the limit, and the processes killed for it: "HITS KILLS".
cg_events() {
  if [ -r "$cg/memory.failcnt" ]; then
    echo "$(cat "$cg/memory.failcnt") $(awk '$1 == "oom_kill" { print $2 }' "$cg/memory.oom_control")"
  else
    awk '$1 == "max" { m = $2 } $1 == "oom_kill" { k = $2 } END { print m + 0, k + 0 }' \
      "$cg/memory.events"
  fi
}

# Twice a second until told to stop or the container is gone: seconds, cgroup usage and its
# kernel part (bytes), fenwarp's VmRSS (KiB), "HITS KILLS".
sample_memory() {
  local t0=$EPOCHREALTIME usage rss
  while [ ! -e "$work/stop" ] && usage=$(cat "$cg/$cg_usage" 2>/dev/null); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || rss=0
    echo "$(seconds_since "$t0") $usage $(cg_kernel) ${rss:-0} $(cg_events)"
    sleep 0.5
  done 2>/dev/null
}

# Once a second: the kernel memory that the server's sockets hold (received and queued bytes
# and their forward allocation, ss's r + w + f), bytes, and the number of them. A v2 cgroup
# counts it in the container's usage; v1 does not.
sample_sockets() {
  while [ ! -e "$work/stop" ]; do
    "${client[@]}" ss -Htnm '( sport = :8080 )' 2>/dev/null |
      awk 'match($0, /skmem:\([^)]*\)/) {
             n++; s = substr($0, RSTART + 6, RLENGTH - 7); k = split(s, f, ",")
             for (i = 1; i <= k; i++) if (f[i] ~ /^(r|w|f)[0-9]/) sum += substr(f[i], 2)
           } END { print sum + 0, n + 0 }'
    sleep 1
  done
}

# "STATUS SECONDS" of a PUT, every --put-every seconds until told to stop (status 000 for none
# within 10 s, or a refused connection).
put_loop() {
  local got
  while [ ! -e "$work/stop-puts" ] && [ ! -e "$work/stop" ]; do
    got=$("${client[@]}" timeout 15 curl -s -o /dev/null -w '%{http_code} %{time_total}' \
      --max-time 10 -X PUT -b uuid=abc http://127.0.0.1:8080/v1/state/abc/party) || true
    echo "${got:-000 -}"
    sleep "$put_every"
  done
}

# Runs a command in the background, its output in the scratch dir's file $1.
background() {
  local log=$1
  shift
  "$@" >"$work/$log" 2>&1 &
  client_pids+=($!)
}

# Waits up to $2 s for the file $1 to have a line "ready".
wait_ready() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qx ready "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The value of "$1=" in the report $2.
value() {
  sed -n "s/^$1=//p" "$work/$2" | tail -1
}

# The value of "$1=" in every wave's report, "/" between them.
per_wave() {
  local w values=()
  for ((w = 1; w <= waves; w++)); do values+=("$(value "$1" "heads.$w.out")"); done
  (IFS=/; echo "${values[*]}")
}

# How the connections of wave $2 ended while $1 ("sending", "held"): "431:N,no_reply:M" or "-".
endings() {
  local list
  list=$(sed -n "s/^ended_while_$1_\([^=]*\)=\(.*\)/\1:\2/p" "$work/heads.$2.out" | paste -sd, -)
  echo "${list:--}"
}

seconds_since() {
  awk -v now="$EPOCHREALTIME" -v then="$1" 'BEGIN { printf "%.1f", now - then }'
}

# $2 where $1 is known, "unknown" where it is empty.
or_unknown() {
  if [ -n "$1" ]; then echo "$2"; else echo unknown; fi
}

mib() {
  awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'
}

# The cgroup's usage now, bytes ("-" once the container is gone).
usage_now() {
  cat "$cg/$cg_usage" 2>/dev/null || echo -
}

background memory.tsv sample_memory
background sockets.tsv sample_sockets
# The feeds: held until the crowd has gone (SIGUSR1), and bounded in time in any case.
read -ra sizes <<<"$size"
waves=${#sizes[@]}
ramp=$(((feeds + 999) / 1000))
feeds_cap=$((ramp + 3 + waves * (send_timeout + hold + gap) + 30))
background feeds.out "${client[@]}" "$wsload" --port 8080 --conns "$feeds" --threads 2 --rate 1000 \
  --hold "$feeds_cap" --cookie uuid=abc --src-first 201 --src-count 2 --pid "$pid"
feeds_pid=${client_pids[-1]}
feeds_start=$EPOCHREALTIME
sleep "$((ramp + 3))"
before=$(usage_now)
rss_before=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")

echo "crowd.sh: $label: waves of $heads heads of ${sizes[*]} bytes, $feeds feeds, --memory" \
  "$memory; server cpus ${server_cpus:-any}, client cpus $client_cpus; load $load_start" >&2
background puts.out put_loop
# Each wave: its heads sent, held --hold s, closed, and --gap s for the server to let them go.
held_usage=() left_usage=()
for ((w = 1; w <= waves; w++)); do
  background "heads.$w.out" "${client[@]}" "$headhold" --port 8080 --conns "$heads" \
    --size "${sizes[w - 1]}" --concurrency "$concurrency" --src-first 1 --src-count 16 \
    --timeout "$send_timeout" --hold "$((hold + 60))"
  heads_pid=${client_pids[-1]}
  wait_ready "$work/heads.$w.out" "$((send_timeout + 30))" ||
    echo "crowd.sh: wave $w: headhold never got ready" >&2
  sleep "$hold"
  held_usage+=("$(usage_now)")
  kill -USR1 "$heads_pid" 2>/dev/null || true
  wait "$heads_pid" || echo "crowd.sh: wave $w: headhold failed" >&2
  sleep "$gap"
  left_usage+=("$(usage_now)")
done
touch "$work/stop-puts"
kill -USR1 "$feeds_pid" 2>/dev/null || true
wait "$feeds_pid" || echo "crowd.sh: wsload failed" >&2
# The feeds' life: from the middle of their ramp to their end.
feeds_held=$(awk -v s="$(seconds_since "$feeds_start")" -v r="$ramp" 'BEGIN { printf "%.1f", s - r / 2 }')
sleep 1 # the last samples
touch "$work/stop"

read -r status exit_code oom_killed < <(pm inspect --format \
  '{{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}}' crowd)
# The kernel's word on a kill for memory (podman's OOMKilled does not always know): its lines
# that name the container's memory cgroup.
id=$(pm inspect --format '{{.Id}}' crowd)
oom_lines=$(dmesg 2>/dev/null | grep "oom_memcg=" | grep -c "$id" || true)
peak=$(cat "$cg/$cg_peak" 2>/dev/null) || peak=""
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || hwm=""
pm logs crowd 2>&1 | grep 'http: refused' >"$work/refused.log" || true
budget=$(sed -n 's/.*budget of \([0-9]*\) bytes$/\1/p' "$work/refused.log" | head -1)
refused_logged=$(sed -n 's/.* http: refused \([0-9]*\) request.*/\1/p' "$work/refused.log" |
  awk '{ n += $1 } END { print n + 0 }')
read -r used_max kernel_max rss_max hits kills < <(awk '
  { if ($2 > u) u = $2; if ($3 > k) k = $3; if ($4 > r) r = $4; h = $5; o = $6 }
  END { print u + 0, k + 0, r + 0, h + 0, o + 0 }' "$work/memory.tsv")
read -r sock_max sockets_max < <(awk '{ if ($1 > s) s = $1; if ($2 > n) n = $2 }
  END { print s + 0, n + 0 }' "$work/sockets.tsv")
read -r puts put_ok put_max < <(awk '{ n++; if ($1 == 200) { ok++; if ($2 > m) m = $2 } }
  END { printf "%d %d %.3f\n", n, ok, m }' "$work/puts.out")
made=$(value conns_made feeds.out)
per_feed_s=$(awk -v f="$(value frames feeds.out)" -v m="$made" -v s="$feeds_held" \
  'BEGIN { printf "%.3f", (m > 0 ? f / m / s : 0) }')
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
usage_list() {
  local u shown=()
  for u in "$@"; do [ "$u" = - ] && shown+=(gone) || shown+=("$(mib "$u") MiB"); done
  (IFS=/; echo "${shown[*]}")
}

echo "crowd: $label ($commit), --memory $memory, held-memory budget" \
  "${budget:-unknown (nothing refused)} bytes"
echo "  load average at start $load_start, at end $load_end"
for ((w = 1; w <= waves; w++)); do
  f=heads.$w.out
  echo "  heads, wave $w: $heads x ${sizes[w - 1]} bytes; sent whole $(value sent "$f") in" \
    "$(value send_phase_s "$f") s, stalled $(value stalled "$f"), not connected" \
    "$(value connect_failed "$f"); ended while sending: $(endings sending "$w")"
  echo "         after $hold s: still held $(value held "$f"), ended while held:" \
    "$(endings held "$w"); cgroup usage then $(usage_list "${held_usage[w - 1]}")," \
    "$gap s after they closed $(usage_list "${left_usage[w - 1]}")"
done
cat <<REPORT
  server's refusal lines: $(wc -l <"$work/refused.log"), $refused_logged refusals counted in them
  PUTs during the crowd: $put_ok of $puts answered 200, slowest $put_max s ($(cut -d' ' -f1 "$work/puts.out" | sort | uniq -c | awk '{ printf "%s%s x%s", s, $2, $1; s = ", " }'))
  feeds: $made of $feeds made, $(value connect_failed feeds.out) connects and $(value handshake_failed feeds.out) handshakes failed, $(value dropped feeds.out) dropped, $(value short_conns feeds.out) short of frames
         $(value frames feeds.out) frames over about $feeds_held s: $per_feed_s a feed a second, fewest on one feed $(value min_frames_per_conn feeds.out)
         interval p50 $(value gap_p50_ms feeds.out) ms, p99 $(value gap_p99_ms feeds.out) ms, max $(value gap_max_ms feeds.out) ms
  memory: cgroup usage before the crowd $(mib "$before") MiB, highest sampled $(mib "$used_max") MiB (kernel part up to $(mib "$kernel_max") MiB), peak $(or_unknown "$peak" "$(mib "$peak") MiB")
          fenwarp VmRSS before $((rss_before / 1024)) MiB, highest sampled $((rss_max / 1024)) MiB, VmHWM $(or_unknown "$hwm" "$((hwm / 1024)) MiB")
          server sockets' kernel memory up to $(mib "$sock_max") MiB (up to $sockets_max sockets; charged to a v2 cgroup, not to v1)
          usage met the limit $hits times, $kills processes killed for memory (last sample)
  container after the crowd: $status, exit code $exit_code, OOM-killed $oom_killed; kernel log lines of a kill for its memory: ${oom_lines:-unknown}
REPORT
head -3 "$work/refused.log" | sed 's/^/  log: /'
[ "$(wc -l <"$work/refused.log")" -le 3 ] || tail -1 "$work/refused.log" | sed 's/^/  log (last): /'

if [ -n "$out" ]; then
  fields=(label commit memory budget heads size hold feeds send_s sent held stalled failed
    ended_sending ended_held held_usage left_usage refused_logged puts put_ok put_max_s
    feeds_made dropped short_conns per_feed_s gap_p50_ms gap_p99_ms gap_max_ms cg_before cg_max
    cg_peak kernel_max rss_max_kib hwm_kib sock_max status exit oom_killed oom_lines load_start
    load_end)
  sending=() held_end=()
  for ((w = 1; w <= waves; w++)); do
    sending+=("$(endings sending "$w")") held_end+=("$(endings held "$w")")
  done
  row=("$label" "${commit// /_}" "$memory" "${budget:--}" "$heads" "${size// //}" "$hold"
    "$feeds" "$(per_wave send_phase_s)" "$(per_wave sent)" "$(per_wave held)"
    "$(per_wave stalled)" "$(per_wave connect_failed)" "$(IFS=/; echo "${sending[*]}")"
    "$(IFS=/; echo "${held_end[*]}")" "$(IFS=/; echo "${held_usage[*]}")"
    "$(IFS=/; echo "${left_usage[*]}")" "$refused_logged" "$puts" "$put_ok" "$put_max" "$made"
    "$(value dropped feeds.out)" "$(value short_conns feeds.out)" "$per_feed_s"
    "$(value gap_p50_ms feeds.out)" "$(value gap_p99_ms feeds.out)" "$(value gap_max_ms feeds.out)"
    "$before" "$used_max" "${peak:--}" "$kernel_max" "$rss_max" "${hwm:--}" "$sock_max"
    "$status" "$exit_code" "$oom_killed" "${oom_lines:--}" "${load_start// /,}"
    "${load_end// /,}")
  [ -s "$out" ] || (IFS=$'\t'; echo "${fields[*]}") >"$out"
  (IFS=$'\t'; echo "${row[*]}") >>"$out"
fi
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work"/{memory.tsv,sockets.tsv,puts.out,heads.*.out,feeds.out} "$keep/"
  pm logs crowd >"$keep/server.log" 2>&1 || true
fi
pm stop -t 10 crowd >/dev/null 2>&1 || true
