# A balanced set of fenwarp instances, each in a network namespace of its own (sourced, not run;
# by bench/balance.sh and tests/container/test-balance.sh). Everything lives in namespaces that
# netset_up makes and netset_down removes; the host's own network is not touched.
#
#   client      10.212.0.2/24, and 10.212.0.(10 + k) as extra source addresses
#     | veth
#   balancer    10.212.0.1/24; bridge 10.212.1.1/24; forwards; nftables DNAT of the virtual
#     | bridge  address 10.212.2.1:8080, round robin over the live instances
#   instance i  10.212.1.(10 + i)/24, default route via the balancer, fenwarp -p 8080
#
# The caller defines fail (message; exits). Needs root, ip and nft.

netset_tag=fws$$
netset_vip=10.212.2.1
netset_ns=()   # every namespace made, for netset_down
netset_pids=() # instance i's server pid at index i

netset_client=$netset_tag-c
netset_balancer=$netset_tag-b

netset_instance_ns() { echo "$netset_tag-$1"; }
netset_instance_addr() { echo "10.212.1.$((10 + $1))"; }

# Runs a command in namespace $1.
netset_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

netset_add_ns() {
  ip netns add "$1" || fail "ip netns add $1"
  netset_ns+=("$1")
  netset_in "$1" ip link set lo up
}

# Makes the client, the balancer and N instance namespaces ($1), with SOURCES extra client
# addresses ($2, default 0).
netset_up() {
  local n=$1 sources=${2:-0} i k ns
  netset_add_ns "$netset_client"
  netset_add_ns "$netset_balancer"
  ip link add c0 netns "$netset_client" type veth peer name c0 netns "$netset_balancer" ||
    fail "veth to the client"
  netset_in "$netset_client" ip addr add 10.212.0.2/24 dev c0
  for ((k = 0; k < sources; k++)); do
    netset_in "$netset_client" ip addr add "10.212.0.$((10 + k))/24" dev c0
  done
  netset_in "$netset_client" ip link set c0 up
  netset_in "$netset_client" ip route add default via 10.212.0.1
  netset_in "$netset_balancer" ip addr add 10.212.0.1/24 dev c0
  netset_in "$netset_balancer" ip link set c0 up
  netset_in "$netset_balancer" ip link add br0 type bridge
  netset_in "$netset_balancer" ip addr add 10.212.1.1/24 dev br0
  netset_in "$netset_balancer" ip link set br0 up
  netset_in "$netset_balancer" sysctl -qw net.ipv4.ip_forward=1
  for ((i = 1; i <= n; i++)); do
    ns=$(netset_instance_ns "$i")
    netset_add_ns "$ns"
    ip link add "i$i" netns "$netset_balancer" type veth peer name eth0 netns "$ns" ||
      fail "veth to instance $i"
    netset_in "$netset_balancer" ip link set "i$i" master br0 up
    netset_in "$ns" ip addr add "$(netset_instance_addr "$i")/24" dev eth0
    netset_in "$ns" ip link set eth0 up
    netset_in "$ns" ip route add default via 10.212.1.1
  done
}

# Points the virtual address at the instances given by number, round robin, in one transaction.
netset_balance() {
  local map=() j=0 i
  for i in "$@"; do
    map+=("$j : $(netset_instance_addr "$i")")
    j=$((j + 1))
  done
  local IFS=,
  netset_in "$netset_balancer" nft -f - <<NFT || fail "nft: balancing over $*"
table ip fenwarp
flush table ip fenwarp
table ip fenwarp {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr $netset_vip tcp dport 8080 dnat to numgen inc mod $# map { ${map[*]} }
  }
}
NFT
}

# Prints the running instances that answer the health check, OPTIONS *, with a 200 within a
# second.
netset_healthy() {
  local i code
  for i in "${!netset_pids[@]}"; do
    [ -n "${netset_pids[i]}" ] || continue
    code=$(netset_in "$netset_balancer" curl -s -o /dev/null -w '%{http_code}' --max-time 1 \
      -X OPTIONS --request-target '*' "http://$(netset_instance_addr "$i"):8080") || true
    [ "$code" != 200 ] || echo "$i"
  done
}

# Starts fenwarp ($2) in instance $1's namespace with its standard error in $3, and waits up
# to 10 s for it to accept.
netset_start() {
  local i=$1 bin=$2 log=$3 addr
  addr=$(netset_instance_addr "$i")
  ip netns exec "$(netset_instance_ns "$i")" "$bin" -p 8080 2>"$log" &
  netset_pids[i]=$!
  for _ in $(seq 100); do
    if netset_in "$netset_balancer" bash -c "exec 3<>/dev/tcp/$addr/8080" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  fail "instance $i did not accept on $addr:8080 within 10 s"
}

# Stops instance $1 with SIGINT, waits up to 5 s, and sets netset_status to its exit status
# (137 after the SIGKILL that ends the wait).
netset_stop() {
  local pid=${netset_pids[$1]}
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  netset_status=0
  wait "$pid" || netset_status=$?
  netset_pids[$1]=
}

# Ends every instance still running and removes the namespaces, with the links, the bridge and
# the nftables table in them.
netset_down() {
  local i ns
  for i in "${!netset_pids[@]}"; do
    [ -z "${netset_pids[i]}" ] || netset_stop "$i"
  done
  for ns in "${netset_ns[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  netset_ns=()
}
