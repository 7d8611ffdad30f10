#!/usr/bin/env bash
# Installs fenwarp into a scratch prefix and builds its Debian package, as a
# new user would, and checks what comes out: the installed files, the man page
# (rendered with every warning on), the package's contents and dependencies,
# lintian's verdict, the service unit (verified, hardening scored, and its
# command line and stop signal tried on the packaged binary).
#
# Usage: test-packaging.sh [BUILD_DIR]
# With a build dir (CTest passes its own), only the missing targets are built;
# without one, the tree is configured and built in a scratch dir.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fenwarp-packaging.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; }
have() { command -v "$1" >/dev/null 2>&1; }

# Runs a command with its output in a log that is shown only if it fails.
quiet() {
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "$*"; }
}

# Build.
if [ $# -ge 1 ]; then
  build=$1
else
  build=$work/build
  quiet cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFENWARP_BUILD_TESTS=OFF
fi
quiet cmake --build "$build" --target fenwarp fenwarp_man -j "$(nproc)"

# Install into a prefix.
prefix=$work/prefix
quiet cmake --install "$build" --prefix "$prefix"
for f in bin/fenwarp share/doc/fenwarp/README.md share/doc/fenwarp/copyright \
         lib/systemd/system/fenwarp.service etc/default/fenwarp; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
[ -x "$prefix/bin/fenwarp" ] || fail "bin/fenwarp is not executable"
man_pages=("$prefix"/share/man/man1/fenwarp.1*)
[ ${#man_pages[@]} -eq 1 ] && [ -f "${man_pages[0]}" ] || fail "no single share/man/man1/fenwarp.1(.gz): ${man_pages[*]}"
page=${man_pages[0]}
echo "installed: bin/fenwarp, ${page#"$prefix"/}, share/doc/fenwarp/README.md, the unit and its settings"

# The installed page is the source page, and renders without a warning.
if [[ $page == *.gz ]]; then zcat "$page" >"$work/fenwarp.1"; else cp "$page" "$work/fenwarp.1"; fi
cmp -s "$work/fenwarp.1" "$src/doc/fenwarp.1" || fail "installed man page differs from doc/fenwarp.1"
have groff || fail "groff is missing (scripts/setup installs it)"
warnings=$(groff -ww -man -z "$work/fenwarp.1" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns about the man page: $warnings"
if have man; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
  [ -z "$warnings" ] || fail "man warns about the man page: $warnings"
else
  skip "man --warnings (man-db not installed)"
fi

# The installed unit runs the installed binary and reads the installed settings.
unit=$prefix/lib/systemd/system/fenwarp.service
grep -qx "ExecStart=$prefix/bin/fenwarp -p \${FENWARP_PORT}" "$unit" || fail "installed unit does not start $prefix/bin/fenwarp"
grep -qx "EnvironmentFile=-$prefix/etc/default/fenwarp" "$unit" || fail "installed unit does not read $prefix/etc/default/fenwarp"
if have systemd-analyze; then
  # MANPATH lets the check of Documentation=man:fenwarp(1) find the installed page.
  out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify complains: $out"
  # Exposure is scored in tenths: 20 allows at most 2.0, where the unit now sits at 1.5.
  systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1 ||
    fail "unit hardening weakened: $(tail -1 "$work/security")"
  echo "unit: verified, $(grep -o 'exposure level.*' "$work/security")"
else
  skip "systemd-analyze verify (systemd not installed)"
fi

# Debian package.
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg"
debs=("$work"/pkg/fenwarp_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single fenwarp_*.deb"
deb=${debs[0]}
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/fenwarp ./usr/share/man/man1/fenwarp.1.gz ./usr/share/doc/fenwarp/README.md \
         ./usr/share/doc/fenwarp/copyright ./lib/systemd/system/fenwarp.service ./etc/default/fenwarp; do
  grep -qx -- "$f" "$work/contents" || fail "package lacks $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = fenwarp ] || fail "package name is not fenwarp"
[ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "package section is not net"
grep -qx /etc/default/fenwarp <<<"$(dpkg-deb -I "$deb" conffiles)" || fail "/etc/default/fenwarp is not a conffile"

# The package is for the architecture its binary was built for.
root=$work/root
dpkg-deb -x "$deb" "$root"
arch=$(dpkg-deb -f "$deb" Architecture)
machine=$(readelf -h "$root/usr/bin/fenwarp" | sed -n 's/^ *Machine: *//p')
case $machine in
  'Advanced Micro Devices X86-64') built_for=amd64 ;;
  AArch64) built_for=arm64 ;;
  *) fail "packaged binary for an unknown machine: $machine" ;;
esac
[ "$arch" = "$built_for" ] || fail "package architecture $arch, binary built for $built_for"

# Every shared library the packaged binary needs comes from a package it depends on: one
# installed here, or for another architecture, one of the packages that the cross build took
# its libraries from (FENWARP_SYSROOT, which CTest passes; scripts/cross-sysroot).
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "package has no Depends"
dep_names=$(sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
owner() {
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    { dpkg-query -S "*/$multiarch/$1" 2>/dev/null || true; } | head -1 | cut -d: -f1
  else
    { grep -lx "/.*/$multiarch/$1" "${FENWARP_SYSROOT:?}"/runtime/DEBIAN/*.list || true; } |
      head -1 | xargs -r basename -s .list
  fi
}
for so in $(readelf -d "$root/usr/bin/fenwarp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
  owner=$(owner "$so")
  [ -n "$owner" ] || fail "no $arch package provides $so"
  grep -qxF "$owner" <<<"$dep_names" || fail "Depends lacks $owner (for $so): $depends"
done
echo "depends ($arch): $depends"

if have lintian; then
  # lintian exits non-zero on errors; warnings are shown but pass.
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian reports errors"; }
  grep -v '^running with root privileges' "$work/lintian" || true
  echo "lintian: no errors"
else
  skip "lintian (not installed)"
fi

# Start the packaged binary as the packaged unit would, with the port set to 0
# as a user would set it in /etc/default/fenwarp, and stop it with the unit's
# KillSignal: the server must shut down cleanly.
punit=$root/lib/systemd/system/fenwarp.service
exec_start=$(sed -n 's/^ExecStart=//p' "$punit")
kill_signal=$(sed -n 's/^KillSignal=//p' "$punit")
[ -n "$exec_start" ] && [ -n "$kill_signal" ] || fail "packaged unit lacks ExecStart or KillSignal"
exec_start=${exec_start//'${FENWARP_PORT}'/0}
read -r -a cmd <<<"$exec_start"
cmd[0]=$root${cmd[0]}
[ -x "${cmd[0]}" ] || fail "packaged unit starts ${cmd[0]#"$root"}, which the package lacks"
# Job control, so that the background server does not start with SIGINT ignored.
set -m
"${cmd[@]}" </dev/null >/dev/null 2>"$work/server.log" &
server_pid=$!
set +m
for _ in $(seq 200); do
  grep -q 'listening on 0$' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'listening on 0$' "$work/server.log" || fail "packaged server did not start: $(cat "$work/server.log")"
sleep 0.5  # let it bind; a stop before that must work too, but this is the usual case
kill -s "${kill_signal#SIG}" "$server_pid"
for _ in $(seq 200); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$server_pid" 2>/dev/null && fail "server still running 20 s after $kill_signal"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "server exited with status $status after $kill_signal: $(cat "$work/server.log")"
grep -q ' shut down$' "$work/server.log" || fail "no \"shut down\" after $kill_signal: $(cat "$work/server.log")"
echo "unit: $kill_signal stops the packaged server cleanly"

echo "packaging: all checks passed"
