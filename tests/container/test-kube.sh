#!/usr/bin/env bash
# contrib/kubernetes/fenwarp.yaml played by podman with the image that scripts/image wrote: every
# replica's pod answers the routes, under the security context the manifest asks for, and stops
# cleanly. The pods get no network but their own loopback; the test enters each to talk to it.
#
# usage: test-kube.sh ARCHIVE
source "$(dirname "$0")/lib.sh"
archive=$1
manifest=$src/contrib/kubernetes/fenwarp.yaml
version=$(project_version)

grep -q "^ *image: localhost/fenwarp:$version$" "$manifest" ||
  fail "the manifest's image is not localhost/fenwarp:$version, the project version"
replicas=$(sed -n 's/^  replicas: *//p' "$manifest")

load_image "$archive"
pm kube play --network none "$manifest" >"$work/play.log" 2>&1 ||
  { cat "$work/play.log" >&2; fail "podman kube play"; }
mapfile -t containers < <(pm ps --format '{{.Names}}' | grep -- '-fenwarp$' | sort)
[ "${#containers[@]}" -eq "$replicas" ] ||
  fail "${#containers[@]} fenwarp containers running, wanted $replicas: ${containers[*]}"

for c in "${containers[@]}"; do
  wait_listening "$c"
  pid=$(main_pid "$c")
  check_unprivileged "$pid"
  grep -Eq '^CapEff:\s+0+$' "/proc/$pid/status" ||
    fail "$c has capabilities: $(grep ^CapEff "/proc/$pid/status")"
  grep -Eq '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "$c may gain privileges"
  [ "$(pm inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$c")" = true ] || fail "$c has a writable root"
  check_routes "$pid"
  echo "$c answered"
done

for c in "${containers[@]}"; do
  pm pod stop -t 10 "${c%-fenwarp}" >/dev/null 2>>"$work/podman.log" || fail "podman pod stop ${c%-fenwarp}"
  check_clean_stop "$c"
done
echo "$replicas pods stopped: shut down, exit status 0"
pm kube down "$manifest" >/dev/null 2>>"$work/podman.log" || fail "podman kube down"
