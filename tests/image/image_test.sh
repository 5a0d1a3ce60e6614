#!/usr/bin/env bash
# The container image works without a container engine: build it with
# scripts/build-image.sh, export it as an OCI archive, unpack its layers
# into a directory and run the program inside with chroot: -version, then
# a dry run as the image's non-root user against the database HTTP
# interface stand-in on loopback, which writes its report in the user's
# home (the image's working directory). Skips where buildah or chroot is
# not permitted.
#
#   image_test.sh LORVANE_BINARY IRIS_REST_STANDIN REST_FIXTURES
set -euo pipefail
binary=$1
standin=$2
fixtures=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)

skip() {
  echo "SKIPPED: $*"
  exit 0
}
command -v buildah >/dev/null || skip "buildah is not installed (Debian package buildah)"
[[ $(id -u) -eq 0 ]] || skip "chroot needs root"
chroot / /bin/true 2>/dev/null || skip "chroot is not permitted here"

work=$(mktemp -d)
standin_pid=""
proc_mounted=""
cleanup() {
  set +e  # the test's own status stands
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  if [[ -n $proc_mounted ]] && ! umount "$proc_mounted"; then
    echo "cannot unmount $proc_mounted; leaving $work in place"
    return
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A private image store, so the test leaves nothing in the machine's.
export BUILDAH="buildah --root $work/store --runroot $work/run --storage-driver vfs"
if ! out=$(buildah --root "$work/store" --runroot "$work/run" --storage-driver vfs from scratch 2>&1); then
  skip "buildah cannot create containers here: $out"
fi
buildah --root "$work/store" --runroot "$work/run" --storage-driver vfs rm "$out" >/dev/null

"$repo/scripts/build-image.sh" -b "$binary" -t lorvane:test -o "$work/image.tar"

# Unpack the archive's layers in manifest order: the image's root file system.
mkdir -p "$work/oci" "$work/rootfs"
tar -xf "$work/image.tar" -C "$work/oci"
python3 - "$work/oci" "$work/rootfs" <<'PY'
import json, subprocess, sys
oci, rootfs = sys.argv[1], sys.argv[2]
blob = lambda d: f"{oci}/blobs/{d.replace(':', '/')}"
manifest = json.load(open(blob(json.load(open(f"{oci}/index.json"))["manifests"][0]["digest"])))
for layer in manifest["layers"]:
    subprocess.run(["tar", "-xf", blob(layer["digest"]), "-C", rootfs], check=True)
config = json.load(open(blob(manifest["config"]["digest"])))["config"]
assert config["Entrypoint"] == ["/usr/local/bin/lorvane"], config
assert config["User"] == "65532:65532", config
assert config["WorkingDir"] == "/home/lorvane", config
PY
home_owner=$(stat -c %u:%g "$work/rootfs/home/lorvane")
if [[ $home_owner != 65532:65532 ]]; then
  echo "FAIL: /home/lorvane in the image belongs to $home_owner, want the image's user 65532:65532"
  exit 1
fi

# A container runtime mounts /proc; so does this test (the sanitizers of a
# test build read their options and threads there).
mkdir -p "$work/rootfs/proc"
mount -t proc proc "$work/rootfs/proc" 2>/dev/null || skip "mounting /proc for the chroot is not permitted here"
proc_mounted="$work/rootfs/proc"
run_env=(env -i)
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [[ -n ${!v:-} ]] && run_env+=("$v=${!v}")
done
chroot=$(command -v chroot)
want=$("$binary" -version)
got=$("${run_env[@]}" "$chroot" --userspec=65532:65532 "$work/rootfs" /usr/local/bin/lorvane -version)
if [[ $got != "$want" ]]; then
  echo "FAIL: -version inside the image printed '$got', want '$want'"
  exit 1
fi

# The stand-in runs outside the image; loopback is shared with the chroot.
exec {ports}< <("$standin" --fixtures "$fixtures" --user _SYSTEM --password SYS --port 0)
standin_pid=$!
read -r -u "$ports" port
cat >"$work/rootfs/home/lorvane/config.yaml" <<YAML
jdbc:
  driver: rest
  host: 127.0.0.1
  port: $port
  namespace: USER
  user: _SYSTEM
  tables: [Sample.Person, Tricky]
sync:
  dry_run: true
YAML
status=0
log=$(cd / && "${run_env[@]}" IRIS_PASSWORD=SYS "$chroot" --userspec=65532:65532 "$work/rootfs" \
  /usr/local/bin/lorvane -config /home/lorvane/config.yaml -log-format json \
  -report /home/lorvane/report.json) || status=$?
echo "$log"
if [[ $status -ne 0 ]] || ! grep -q '"message":"lorvane sync complete","totalTables":2,"successfulTables":2,"failedTables":0,"totalRowsSynced":7,' <<<"$log"; then
  echo "FAIL: the dry run inside the image did not copy both tables (status $status)"
  exit 1
fi
report=$work/rootfs/home/lorvane/report.json
if [[ ! -f $report ]] || [[ $(stat -c %u "$report") != 65532 ]] || ! python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["status"] != "ok")' "$report"; then
  echo "FAIL: the image's user did not write its report in its home"
  exit 1
fi
echo "PASS"
