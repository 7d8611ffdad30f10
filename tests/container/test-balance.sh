#!/usr/bin/env bash
# Three fenwarp instances in network namespaces of their own behind a kernel balancer (nftables
# DNAT, round robin, on a virtual address), and then behind HAProxy with the example
# configuration: every request answered, feeds spread evenly, and an instance that stops
# survived: its feeds end, the others go on, and once the health check has dropped it every new
# request is answered again.
#
# usage: test-balance.sh FENWARP
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=$(realpath "$1")

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: the balanced set needs root (network namespaces)"; exit 77; }
for tool in ip nft curl haproxy; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

source "$src/bench/netset.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/fenwarp-balance.XXXXXX")
haproxy_pid=
cleanup() {
  if [ -n "$haproxy_pid" ]; then
    kill -KILL "$haproxy_pid" 2>/dev/null || true
    wait "$haproxy_pid" 2>/dev/null || true
  fi
  netset_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netset_up 3
for i in 1 2 3; do
  netset_start "$i" "$bin" "$work/fenwarp.$i.log"
done
netset_balance 1 2 3

# Sends $1 requests for / to $2 from the client, one connection each, and checks each reply.
requests() {
  local n=$1 to=$2 k code
  for ((k = 0; k < n; k++)); do
    code=$(netset_in "$netset_client" curl -sS --max-time 5 -o /dev/null -w '%{http_code}' "http://$to/") ||
      fail "request $k to $to: no reply"
    [ "$code" = 500 ] || fail "request $k to $to: status $code"
  done
}

# Each instance logs one line per request for /; prints instance $1's count of them.
logged() {
  grep -c ' / // not impl static$' "$work/fenwarp.$1.log" || true
}

requests 30 "$netset_vip:8080"
for i in 1 2 3; do
  [ "$(logged "$i")" = 10 ] || fail "instance $i answered $(logged "$i") of 30 requests, wanted 10"
done
echo "nftables: 30 requests answered, 10 by each instance"

# 30 feeds, 10 on each instance; instance 2 stops: its feeds end, the 20 others go on.
instances=()
for i in 1 2 3; do instances+=(--instance "$(netset_instance_ns "$i")"); done
netset_in "$netset_client" /usr/bin/python3 "$here/feeds.py" "${instances[@]}" \
  --url "ws://$netset_vip:8080/ws/page/a" --feeds 30 --stop 2 --stop-pid "${netset_pids[2]}" ||
  fail "the feeds through nftables"
netset_stop 2
[ "$netset_status" = 0 ] || fail "instance 2 ended with status $netset_status on SIGINT"

mapfile -t healthy < <(netset_healthy)
[ "${healthy[*]}" = "1 3" ] || fail "health check found '${healthy[*]}' up, wanted '1 3'"
netset_balance "${healthy[@]}"
requests 30 "$netset_vip:8080"
[ "$(logged 1)" = 25 ] && [ "$(logged 3)" = 25 ] ||
  fail "after the stop: $(logged 1) and $(logged 3) requests, wanted 15 more each"
echo "nftables: instance 2 stopped; 30 new requests answered by 1 and 3"

# HAProxy with the example configuration, its servers moved to these instances, its frontend
# to the virtual address (port 8081), its maxconn within this machine's 20,000 descriptors, and
# a stats socket to read the checks from.
netset_start 2 "$bin" "$work/fenwarp.2.log"
sed -e 's/^\(\s*maxconn\) 57000$/\1 9000/' \
  -e 's/192\.0\.2\.1\([0-9]\):8080/10.212.1.1\1:8080/' \
  -e "s/^\(\s*bind\s\+\):8080/\1$netset_vip:8081/" \
  "$src/contrib/haproxy/haproxy.cfg" >"$work/haproxy.cfg"
printf 'global\n    stats socket %s level admin\n' "$work/haproxy.sock" >>"$work/haproxy.cfg"
grep -q "bind $netset_vip:8081" "$work/haproxy.cfg" && grep -q 'maxconn 9000' "$work/haproxy.cfg" ||
  fail "the example's bind or global maxconn line changed; this test edits them"
netset_in "$netset_balancer" ip addr add "$netset_vip/32" dev lo
netset_in "$netset_balancer" haproxy -c -q -f "$work/haproxy.cfg" ||
  fail "haproxy rejects the example configuration"
ip netns exec "$netset_balancer" haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
haproxy_pid=$!

# Waits up to 10 s for HAProxy's servers fenwarp1, 2 and 3 to have the states $1, $2 and $3
# ("status check_status check_code").
wait_servers() {
  local want got
  want=$(printf 'fenwarp%s %s\n' 1 "$1" 2 "$2" 3 "$3")
  for _ in $(seq 100); do
    got=$(/usr/bin/python3 "$here/haproxy_stats.py" "$work/haproxy.sock" 2>&1 | cut -d' ' -f1-4) || true
    [ "$got" != "$want" ] || return 0
    sleep 0.1
  done
  cat "$work/haproxy.log" >&2
  fail "HAProxy's servers: $got; wanted $want"
}
up='UP L7OK 200'
wait_servers "$up" "$up" "$up"
echo "haproxy: OPTIONS * checks pass on all three"

requests 30 "$netset_vip:8081"
netset_in "$netset_client" /usr/bin/python3 "$here/feeds.py" "${instances[@]}" \
  --url "ws://$netset_vip:8081/ws/page/a" --feeds 30 --stop 1 --stop-pid "${netset_pids[1]}" \
  --haproxy "$work/haproxy.sock" ||
  fail "the feeds through HAProxy"
netset_stop 1
[ "$netset_status" = 0 ] || fail "instance 1 ended with status $netset_status on SIGINT"
wait_servers "DOWN L4CON -" "$up" "$up"
requests 30 "$netset_vip:8081"
echo "haproxy: instance 1 stopped and marked down; 30 new requests answered"
