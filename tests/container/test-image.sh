#!/usr/bin/env bash
# The image that scripts/image wrote: its size, its tags and settings, and the server in it under
# podman: the routes answered, an unprivileged process, and `podman stop` ending it cleanly.
#
# usage: test-image.sh ARCHIVE ARCH
source "$(dirname "$0")/lib.sh"
archive=$1
arch=$2
version=$(project_version)

size=$(stat -c %s "$archive")
[ "$size" -lt $((10 * 1024 * 1024)) ] || fail "$archive is $size bytes, over 10 MiB"
echo "archive: $size bytes"

# Both formats' indexes name both tags: index.json for OCI loaders, manifest.json for older docker.
/usr/bin/python3 - "$archive" "$version" <<'PY' || fail "the archive's indexes do not name both tags"
import json, sys, tarfile
archive, version = sys.argv[1:3]
tags = {f"localhost/fenwarp:{version}", "localhost/fenwarp:latest"}
with tarfile.open(archive) as t:
    index = json.load(t.extractfile("./index.json"))
    manifest = json.load(t.extractfile("./manifest.json"))
assert {m["annotations"]["io.containerd.image.name"] for m in index["manifests"]} == tags, index
assert set(manifest[0]["RepoTags"]) == tags, manifest
PY

load_image "$archive"
image=localhost/fenwarp:$version
got=$(pm inspect --format '{{.Config.User}}|{{.Config.StopSignal}}|{{json .Config.Entrypoint}}|
{{- json .Config.Cmd}}|{{json .Config.ExposedPorts}}' "$image")
want='65534:65534|SIGINT|["/usr/bin/fenwarp"]|["-p","8080"]|{"8080/tcp":{}}'
[ "$got" = "$want" ] || fail "image config '$got', wanted '$want'"
got=$(pm inspect --format '{{.Os}}/{{.Architecture}}' "$image")
[ "$got" = "linux/$arch" ] || fail "image platform $got, wanted linux/$arch"
for label in "version=$version" licenses=MIT; do
  got=$(pm inspect --format "{{index .Config.Labels \"org.opencontainers.image.${label%%=*}\"}}" "$image")
  [ "$got" = "${label#*=}" ] || fail "label ${label%%=*} is '$got'"
done

pm run -d --name fenwarp --network none "$image" >/dev/null || fail "podman run $image"
wait_listening fenwarp
pid=$(main_pid fenwarp)
check_unprivileged "$pid"
check_routes "$pid"
echo "routes answered by $image"

pm stop -t 30 fenwarp >/dev/null || fail "podman stop"
check_clean_stop fenwarp
echo "podman stop: shut down, exit status 0"
