# What the project's scripts share for their arguments, sourced before they
# install, build or write anything: --help from the script's own header,
# and refusals in the script's own name with its usage line.
# shellcheck shell=bash

# script_help SCRIPT: the header comment, from its second line to `set -`.
script_help() {
  sed -n '2,/^set -/p' "$1" | sed '$d; s/^# \{0,1\}//'
}

# takes_help SCRIPT ARGS...: prints the help and exits 0 when the first
# argument asks for it.
takes_help() {
  local script=$1
  shift
  case "${1:-}" in
    -h | --help)
      script_help "$script"
      exit 0
      ;;
  esac
}

# refuse_option NAME USAGE WHY: says why, in NAME's name, and exits 2.
refuse_option() {
  echo "$1: $3" >&2
  echo "usage: $2   ($1 --help says more)" >&2
  exit 2
}

# build_dir_option NAME USAGE DIR: refuses DIR unless it is a configured build.
build_dir_option() {
  if [ ! -f "$3/CMakeCache.txt" ]; then
    refuse_option "$1" "$2" "$3 is no build directory (no CMakeCache.txt); make one with cmake --preset default"
  fi
}

# whole_number_option NAME USAGE WHAT VALUE: refuses VALUE unless it is a
# whole number of at least 1.
whole_number_option() {
  case "$4" in
    '' | *[!0-9]* | 0*) refuse_option "$1" "$2" "$3 '$4' is not a whole number of at least 1" ;;
  esac
}
