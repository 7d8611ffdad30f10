#!/usr/bin/env bash
# The two-architecture archive that scripts/image writes: one OCI image index under both tags,
# holding one image per architecture, each the very image of that architecture's own archive.
# Pulled from it, podman takes the machine's own image, or the one --arch names; each image's
# server answers the routes and stops cleanly. It runs in the arm64 build, whose suite runs under
# scripts/emulate, so the arm64 image runs here too; the amd64 image is made from a host fenwarp
# that the test builds first.
#
# usage: test-multiarch.sh ARM64_BINARY DIR
# DIR keeps the host build between runs (a rerun builds only what changed) and the archives.
source "$(dirname "$0")/lib.sh"
arm64_binary=$1
dir=$2
version=$(project_version)
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the archive of both needs an amd64 host build"

host=$dir/host-build
{
  cmake -S "$src" -B "$host" -DCMAKE_BUILD_TYPE=Release -DFENWARP_BUILD_TESTS=OFF &&
    cmake --build "$host" --target fenwarp -j "$(nproc)"
} >"$work/host.log" 2>&1 || { cat "$work/host.log" >&2; fail "building the host's fenwarp"; }
"$src/scripts/image" --binary "$host/cmd/fenwarp/fenwarp" --binary "$arm64_binary" --out "$dir/image" \
  >"$work/image.log" 2>&1 || { cat "$work/image.log" >&2; fail "scripts/image with both binaries"; }
archive=$dir/image/fenwarp.oci.tar
size=$(stat -c %s "$archive")
[ "$size" -lt $((20 * 1024 * 1024)) ] || fail "$archive is $size bytes, over 20 MiB"
echo "archive: $size bytes"

/usr/bin/python3 - "$dir/image" "$version" <<'PY' || fail "the archive is not one index of both images"
import json, sys, tarfile
out, version = sys.argv[1:3]

def read(archive, name):
    with tarfile.open(f"{out}/{archive}") as t:
        return json.load(t.extractfile(f"./{name}"))

index = read("fenwarp.oci.tar", "index.json")
names = {m["annotations"]["io.containerd.image.name"] for m in index["manifests"]}
assert names == {f"localhost/fenwarp:{version}", "localhost/fenwarp:latest"}, index
assert len({m["digest"] for m in index["manifests"]}) == 1, index
top = index["manifests"][0]
assert top["mediaType"] == "application/vnd.oci.image.index.v1+json", top
platforms = read("fenwarp.oci.tar", "blobs/sha256/" + top["digest"].split(":")[1])["manifests"]
found = {f'{p["platform"]["os"]}/{p["platform"]["architecture"]}': p["digest"] for p in platforms}
assert set(found) == {"linux/amd64", "linux/arm64"}, platforms
for arch in ("amd64", "arm64"):
    own = read(f"fenwarp-{arch}.oci.tar", "index.json")["manifests"][0]["digest"]
    assert found[f"linux/{arch}"] == own, f"{arch}: {found[f'linux/{arch}']} in the index, {own} alone"
print("index: linux/amd64 and linux/arm64 under both tags, each its own archive's image")
PY

# pull ARCH TAG: pulls TAG from the archive for ARCH, or with ARCH empty for the machine's own
# architecture; prints the image's ID.
pull() {
  local args=(-q)
  [ -z "$1" ] || args+=(--arch "$1")
  pm pull "${args[@]}" "oci-archive:$archive:$2" 2>>"$work/podman.log" | tail -1
}
# The machine's own image (amd64) under the version tag, the arm64 one under latest.
for arch in amd64 arm64; do
  if [ "$arch" = amd64 ]; then tag=$version id=$(pull "" "$version"); else tag=latest id=$(pull arm64 latest); fi
  [ -n "$id" ] || { cat "$work/podman.log" >&2; fail "podman pull of $tag for $arch"; }
  got=$(pm inspect --format '{{.Os}}/{{.Architecture}}' "$id")
  [ "$got" = "linux/$arch" ] || fail "pulled $got for $arch"
  pm image exists "localhost/fenwarp:$tag" || fail "no localhost/fenwarp:$tag after the pull"
  pm run -d --name "fenwarp-$arch" --network none "$id" >/dev/null 2>>"$work/podman.log" ||
    { cat "$work/podman.log" >&2; fail "podman run of the $arch image"; }
  wait_listening "fenwarp-$arch"
  check_unprivileged "$(main_pid "fenwarp-$arch")"
  check_routes "$(main_pid "fenwarp-$arch")"
  pm stop -t 30 "fenwarp-$arch" >/dev/null || fail "podman stop fenwarp-$arch"
  check_clean_stop "fenwarp-$arch"
  echo "$arch image (pulled as $tag): routes answered, shut down, exit status 0"
done
