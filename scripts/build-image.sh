#!/usr/bin/env bash
# Builds the lorvane container image offline with buildah, from scratch:
# the release binary, exactly the shared libraries it loads, the CA
# certificates and a passwd entry for the non-root user that runs it.
#
#   scripts/build-image.sh [-b BINARY] [-o ARCHIVE.tar] [-t TAG]
#
#   -b BINARY   the program to put in the image (default: build/release's
#               lorvane, built first when missing)
#   -o ARCHIVE  also export the image as an OCI archive
#   -t TAG      image name (default: lorvane:<version the binary reports>)
#
# BUILDAH names the buildah command with any global options, for example
# BUILDAH="buildah --root /tmp/store --runroot /tmp/run --storage-driver vfs".
# Run as root, or as a user with subordinate ids: the script then runs
# itself again under `buildah unshare`.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=""
archive=""
tag=""
while getopts "b:o:t:" opt; do
  case $opt in
    b) binary=$OPTARG ;;
    o) archive=$OPTARG ;;
    t) tag=$OPTARG ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done

read -r -a buildah <<<"${BUILDAH:-buildah}"
if ! command -v "${buildah[0]}" >/dev/null; then
  echo "build-image.sh: ${buildah[0]} is not installed (Debian package buildah)" >&2
  exit 1
fi
if [[ $(id -u) -ne 0 && -z ${_LORVANE_IN_UNSHARE:-} ]]; then
  exec env _LORVANE_IN_UNSHARE=1 "${buildah[@]}" unshare "$0" "$@"
fi

if [[ -z $binary ]]; then
  binary=build/release/src/cli/lorvane
  if [[ ! -x $binary ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_TESTS=OFF >/dev/null
    cmake --build build/release -j "${JOBS:-2}" --target lorvane
  fi
fi
[[ -x $binary ]] || { echo "build-image.sh: no program at $binary" >&2; exit 1; }

# "lorvane version 1.0.0 (built 2026-08-02)"
version=$("$binary" -version | awk '{print $3}')
tag=${tag:-lorvane:$version}

root=$(mktemp -d)
container=""
cleanup() {
  [[ -n $container ]] && "${buildah[@]}" rm "$container" >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

# Every file keeps the path the dynamic loader found it at, so the loader
# inside the image finds it again without a cache.
copy_in() {
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
}
install -D -m 0755 "$binary" "$root/usr/local/bin/lorvane"
while read -r lib; do
  copy_in "$lib"
done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | sort -u)
copy_in /etc/ssl/certs/ca-certificates.crt

# The non-root user (uid 65532, as distroless images use) and a home to
# run in, which is also the working directory; /tmp for libraries that
# want one.
mkdir -p "$root/etc" "$root/home/lorvane" "$root/tmp"
chmod 1777 "$root/tmp"
printf 'root:x:0:0:root:/root:/sbin/nologin\nlorvane:x:65532:65532:lorvane:/home/lorvane:/sbin/nologin\n' \
  >"$root/etc/passwd"
printf 'root:x:0:\nlorvane:x:65532:\n' >"$root/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"

container=$("${buildah[@]}" from scratch)
"${buildah[@]}" copy --quiet "$container" "$root/" / >/dev/null
# buildah copy gives what it copies to root, whatever the source's owner
# was, and --chown applies to the copied entries only, never to the
# destination folder itself: copying /home's entries hands the home (and
# only it) to the user.
"${buildah[@]}" copy --quiet --chown 65532:65532 "$container" "$root/home/" /home >/dev/null
"${buildah[@]}" config \
  --entrypoint '["/usr/local/bin/lorvane"]' --cmd '[]' \
  --user 65532:65532 --workingdir /home/lorvane \
  --env SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt \
  --label org.opencontainers.image.title=lorvane \
  --label "org.opencontainers.image.version=$version" \
  "$container"
"${buildah[@]}" commit --quiet "$container" "$tag" >/dev/null
echo "built $tag"

if [[ -n $archive ]]; then
  rm -f "$archive"
  "${buildah[@]}" push --quiet "$tag" "oci-archive:$archive:$tag"
  echo "exported $archive"
fi
