# Sourced by scripts/vm.sh and scripts/demo.sh: build_guest_image BUILD_DIR
# [--peers] builds the guest image with vm/build_image.sh and sets `image`
# to its directory. The builder runs in a process group of its own, which a
# SIGTERM, SIGINT or SIGHUP to the calling script's own process ends too, so
# that no builder, download or scratch directory outlives the script.
build_guest_image() {
  local out status=0 builder
  out=$(mktemp "${TMPDIR:-/tmp}/orvane-image.XXXXXX")
  setsid vm/build_image.sh "$@" >"$out" &
  builder=$!
  # shellcheck disable=SC2064 # the builder's id and the file, as they are now
  for sig in TERM:143 INT:130 HUP:129; do
    trap "kill -TERM -- -$builder 2>/dev/null; wait $builder || true; rm -f '$out'; exit ${sig#*:}" "${sig%%:*}"
  done
  wait "$builder" || status=$?
  trap - TERM INT HUP
  image=$(tail -1 "$out")
  rm -f "$out"
  return $status
}
