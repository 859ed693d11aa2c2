#!/bin/bash
# The container image, made as deploy/container/Containerfile.local makes it
# from this build's programs, in storage of the test's own: its
# configuration, what its root holds, and its reflectord run from its root
# as the DaemonSet runs it (its user, a read-only root, the probes' command
# and volume), in a network namespace of the test's own. Containers cannot
# run on these machines, so a chroot stands in for the runtime.
#
#   container_image_test.sh SOURCE_DIR VERSION REFLECT REFLECTORD REFLECT-STATS [REFLECT-XDP]
#
# Needs root, and buildah or podman; skips (77) without them.
set -euo pipefail

skip() {
  echo "SKIPPED: $*"
  exit 77
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect WHAT ACTUAL EXPECTED
expect() {
  [[ $2 == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# The part run as the container would be, in a mount and network namespace
# of its own: ROOT IMAGE_PATH REFLECT ENTRYPOINT PROBE_VOLUME PROBE...
# where each PROBE is one command, its words separated by tabs.
if [[ ${1:-} == --inside ]]; then
  shift
  root=$1 image_path=$2 reflect=$3 entrypoint=$4 probe_volume=$5
  shift 5
  ip link set lo up
  # The runtime's view: a read-only root, its own /proc, and the pod's
  # emptyDir (a tmpfs every user may write to) at the probes' mount path.
  mount --bind "$root" "$root"
  mount -o remount,bind,ro "$root"
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=0777,size=1m check-state "$root$probe_volume"

  # as_user UID COMMAND...: COMMAND in the image's root as UID, with the
  # image's PATH and nothing else of this environment.
  as_user() {
    local uid=$1
    shift
    env -i PATH="$image_path" chroot --userspec="$uid:$uid" --groups="$uid" "$root" "$@"
  }

  # Started directly, not through as_user, so that $! is the service's own
  # process, which SIGTERM must reach.
  env -i PATH="$image_path" chroot --userspec=10213:10213 --groups=10213 "$root" "$entrypoint" &
  service=$!
  trap 'kill -KILL "$service" 2>/dev/null || true' EXIT

  # Each family's QUERY is answered with the client's own address.
  for server in 127.0.0.1 ::1; do
    answer=
    for _ in $(seq 50); do
      answer=$("$reflect" query --tries 1 --timeout 0.1 "$server" 2>&1) && break
      answer="no answer: $answer"
      sleep 0.1
    done
    if [[ $server == *:* ]]; then pattern="^\\[$server\\]:[0-9]+$"; else pattern="^$server:[0-9]+$"; fi
    [[ $answer =~ $pattern ]] || fail "QUERY to $server: '$answer'"
  done

  # Each probe as the kubelet runs it in the service's container: the first
  # check records the drop counts, the second compares with them.
  for probe in "$@"; do
    IFS=$'\t' read -r -a command <<<"$probe"
    for expected in "first check" "no datagrams dropped since the last check"; do
      if ! output=$(as_user 10213 "${command[@]}" 2>&1); then
        fail "probe '${command[*]}' failed: $output"
      elif [[ $output != *"$expected"* ]]; then
        fail "probe '${command[*]}': '$output', expected '$expected'"
      fi
    done
  done

  # The exporter's user sees the service as the service's: its uid is
  # named reflectord in the image.
  exported=$(as_user 10214 reflect-stats --prometheus 2>&1) || fail "reflect-stats as the exporter's user: $exported"
  [[ $exported == *$'\nreflector_up 1\n'* ]] || fail "the exporter's user does not see the service up:"$'\n'"$exported"

  kill -TERM "$service"
  status=0
  wait "$service" || status=$?
  trap - EXIT
  expect "reflectord's status after SIGTERM" "$status" 0
  exit $((failures > 0))
fi

(($# == 5 || $# == 6)) || {
  echo "usage: $0 SOURCE_DIR VERSION REFLECT REFLECTORD REFLECT-STATS [REFLECT-XDP]" >&2
  exit 1
}
source_dir=$1 version=$2 reflect=$3
shift 3
programs=("$@")
container_dir=$source_dir/deploy/container
daemonset=$source_dir/deploy/kubernetes/base/reflectord/reflectord.yaml

[[ $(id -u) == 0 ]] || skip "needs root: image storage, a chroot and a network namespace"
if command -v buildah >/dev/null; then
  tool=buildah config=.OCIv1.Config
elif command -v podman >/dev/null; then
  tool=podman config=.Config
else
  skip "neither buildah nor podman is installed (Debian: buildah)"
fi
python3 -c 'import yaml' 2>/dev/null || skip "python3 with its YAML module is not installed (Debian: python3-yaml)"

# The two Containerfiles make one image: their final stages differ only in
# where the files come from.
final_stage() { sed -n '/^FROM scratch$/,$p' "$1" | grep -v '^COPY '; }
diff <(final_stage "$container_dir/Containerfile") <(final_stage "$container_dir/Containerfile.local") ||
  fail "the final stages of Containerfile and Containerfile.local differ"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/container-image.XXXXXX")
storage=(--root "$scratch/storage" --runroot "$scratch/run" --storage-driver vfs)
image=localhost/reflector-image-test:$version
container=
cleanup() {
  [[ -z $container ]] || "$tool" "${storage[@]}" rm "$container" >/dev/null 2>&1 || true
  "$tool" "${storage[@]}" rmi -f "$image" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

collect=$source_dir/deploy/container/collect-runtime
# What collect-runtime refuses: a destination holding files (they would
# end up in the image), programs out of order (each would land at the
# other's path), and a missing program.
mkdir -p "$scratch/refused/used" && touch "$scratch/refused/used/stale"
while IFS='|' read -r what arguments; do
  read -r -a words <<<"$arguments"
  if "$collect" "${words[@]}" >/dev/null 2>&1; then fail "collect-runtime accepted $what"; fi
done <<EOF
a destination holding files|$scratch/refused/used ${programs[0]} ${programs[1]}
programs out of order|$scratch/refused/swapped ${programs[1]} ${programs[0]}
no reflect-stats|$scratch/refused/alone ${programs[0]}
EOF

"$collect" "$scratch/staging" "${programs[@]}"
"$tool" "${storage[@]}" build --isolation chroot -q -f "$container_dir/Containerfile.local" -t "$image" \
  "$scratch/staging" >/dev/null

# The image's configuration.
inspect() {
  if [[ $tool == buildah ]]; then
    buildah "${storage[@]}" inspect --type image --format "$1" "$image"
  else
    podman "${storage[@]}" image inspect --format "$1" "$image"
  fi
}
label() { inspect "{{index $config.Labels \"org.opencontainers.image.$1\"}}"; }
licence=$(sed -n 's/^License: //p' "$source_dir/deploy/debian/copyright" | head -1)
while read -r what actual expected; do
  expect "$what" "$actual" "$expected"
done <<EOF
user $(inspect "{{$config.User}}") 10213:10213
entrypoint $(inspect "{{$config.Entrypoint}}") [/usr/sbin/reflectord]
version-label $(label version) $version
licence-label $(label licenses) $licence
EOF
for name in title description source; do
  [[ -n $(label "$name") ]] || fail "no org.opencontainers.image.$name label"
done
image_path=$(inspect "{{range $config.Env}}{{println .}}{{end}}" | sed -n 's/^PATH=//p')
[[ :$image_path: == *:/usr/bin:* ]] || fail "the image's PATH ('$image_path') leaves out /usr/bin, where the probes find reflect-stats"

if [[ $tool == buildah ]]; then
  container=$(buildah "${storage[@]}" from -q "$image")
else
  container=$(podman "${storage[@]}" create -q "$image")
fi
root=$("$tool" "${storage[@]}" mount "$container")

# What the root holds: the programs, their libraries and the user database,
# and nothing else (no shell, no package manager).
allowed=(/etc/passwd /etc/group /usr/sbin/reflectord /usr/bin/reflect-stats)
((${#programs[@]} == 3)) && allowed+=(/usr/sbin/reflect-xdp)
while read -r file; do
  [[ " ${allowed[*]} " == *" $file "* ]] && continue
  [[ $file =~ ^/lib(64)?/([a-z0-9_-]+/)?(lib|ld-)[^/]*\.so\.[0-9.]+$ ]] && continue
  fail "the image holds $file"
done < <(cd "$root" && find . -not -type d -printf '/%P\n')
for file in "${allowed[@]}"; do
  [[ -f $root$file ]] || fail "the image lacks $file"
done
for shell in sh bash dash ash busybox zsh; do
  found=$(find "$root" -name "$shell" -printf '/%P ')
  [[ -z $found ]] || fail "the image holds a shell: $found"
done
size=$(du -sb "$root" | cut -f1)
echo "image root: $size bytes"
((size < 9 * 1024 * 1024)) || fail "the image's root is $size bytes, more than 9 MiB"

# The probes, as the DaemonSet gives them, tab-separated, and the path of
# the emptyDir they keep their state on.
mapfile -t probes < <(python3 - "$daemonset" <<'EOF'
import sys, yaml
for document in yaml.safe_load_all(open(sys.argv[1])):
    pod = document['spec']['template']['spec']
    empty = {v['name'] for v in pod.get('volumes', []) if 'emptyDir' in v}
    container = pod['containers'][0]
    for mount in container.get('volumeMounts', []):
        if mount['name'] in empty:
            print(mount['mountPath'])
    for probe in ('livenessProbe', 'readinessProbe'):
        print('\t'.join(container[probe]['exec']['command']))
EOF
)
((${#probes[@]} == 3)) || fail "expected one emptyDir and two probes in $daemonset, found: ${probes[*]}"
probe_volume=${probes[0]}
mkdir -p "$root/proc" "$root$probe_volume"

entrypoint=$(inspect "{{index $config.Entrypoint 0}}")
unshare --mount --net -- "$0" --inside "$root" "$image_path" "$reflect" "$entrypoint" "$probe_volume" \
  "${probes[@]:1}" || failures=$((failures + 1))

((failures == 0)) || {
  echo "$failures check(s) failed"
  exit 1
}
echo "the image passed"
