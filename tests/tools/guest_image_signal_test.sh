#!/usr/bin/env bash
# build_guest_image (scripts/guest_image.bash) under a caller's set -e, sent
# SIGTERM, SIGINT or SIGHUP while its builder runs: the caller exits with
# the signal's own status (143, 130, 129), the builder's process group is
# gone, and nothing of it is left in $TMPDIR. The builder here is a stand-in
# that only waits, so the check needs no network and no root.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-image-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/vm" "$work/tmp"
cat >"$work/tree/vm/build_image.sh" <<'STUB'
#!/usr/bin/env bash
echo $$ >"$BUILDER_PID"
exec sleep 300
STUB
chmod +x "$work/tree/vm/build_image.sh"
status=0
for case in TERM:143 INT:130 HUP:129; do
  sig=${case%%:*} want=${case#*:}
  rm -f "$work/builder"
  (
    cd "$work/tree" && set -e && export TMPDIR="$work/tmp" BUILDER_PID="$work/builder"
    # shellcheck source=scripts/guest_image.bash
    . "$src/scripts/guest_image.bash"
    build_guest_image x
  ) &
  caller=$!
  for _ in $(seq 500); do [ -s "$work/builder" ] && break; sleep 0.01; done
  builder=$(cat "$work/builder" 2>/dev/null || echo 0)
  kill -"$sig" "$caller"
  wait "$caller"
  got=$?
  left=$(ls -A "$work/tmp")
  if [ "$got" -ne "$want" ] || [ -n "$left" ] || { [ "$builder" -gt 0 ] && kill -0 "$builder" 2>/dev/null; }; then
    echo "FAIL SIG$sig: status $got (want $want), left in TMPDIR: '${left}', builder $builder $(kill -0 "$builder" 2>/dev/null && echo alive || echo gone)"
    status=1
    [ "$builder" -gt 0 ] && kill "$builder" 2>/dev/null
  else
    echo "ok   SIG$sig: status $got, nothing left, the builder gone"
  fi
done
exit $status
