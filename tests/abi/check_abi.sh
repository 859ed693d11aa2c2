#!/bin/bash
# The C interface's ABI against the one recorded in the tree:
#   check_abi.sh check  LIBRARY HEADERS RECORDED   fails on an incompatible change
#   check_abi.sh record LIBRARY HEADERS RECORDED   writes RECORDED afresh
# LIBRARY is a libreflector.so built with debug information, HEADERS the
# directory of its public headers: only the functions and types they
# declare count, whatever else the objects hold.
#
# abidiff's status is a set of bits: 1 an error, 2 a usage error, 4 some
# change, 8 a change it knows to be incompatible (a function or symbol
# gone). It sets only 4 for a changed struct or function type, which breaks
# programs built against the old one as surely: so any function or
# variable its summary counts as removed or changed fails the check too, as
# does a new soname. Added functions alone pass and are shown: record them
# then, so that later builds are held to them.
#
# Exits 77 (skipped) without abigail-tools.
set -u
if (($# != 4)) || [[ $1 != check && $1 != record ]]; then
  echo "usage: $0 check|record LIBRARY HEADERS RECORDED" >&2
  exit 2
fi
mode=$1 library=$2 headers=$3 recorded=$4
for tool in abidw abidiff; do
  if ! command -v "$tool" >/dev/null; then
    echo "ABI check skipped: $tool is not installed (Debian: abigail-tools)"
    exit 77
  fi
done

# Without paths or source locations, so that the record does not change
# with the checkout's place or a moved line.
abi_of() {
  abidw --headers-dir "$headers" --drop-private-types --exported-interfaces-only \
        --no-corpus-path --no-comp-dir-path \
        --no-show-locs --type-id-style hash --out-file "$2" "$1"
}

if [[ $mode == record ]]; then
  abi_of "$library" "$recorded" || exit 1
  echo "recorded the ABI of $library in $recorded"
  exit 0
fi

if [[ ! -f $recorded ]]; then
  echo "no ABI recorded for $(basename "$library") at $recorded: a new soname needs one" \
       "(tests/abi/CMakeLists.txt says how)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
abi_of "$library" "$work/built.abi" || exit 1
report=$(abidiff "$recorded" "$work/built.abi" 2>&1)
status=$?
# "Functions changes summary: 0 Removed, 2 Changed (3 filtered out), 1 Added
# functions", and the like for variables and for symbols without debug
# information.
removed_or_changed=$(grep -E '^[A-Za-z ]+ changes summary:' <<<"$report" |
                       grep -oE '[0-9]+ (Removed|Changed)' | awk '{ sum += $1 } END { print sum + 0 }')
if ((status & (1 | 2 | 8))) || ((removed_or_changed > 0)) || grep -q 'SONAME changed' <<<"$report"; then
  echo "the library's ABI is incompatible with $recorded (abidiff status $status):"
  echo "$report"
  exit 1
fi
if ((status & 4)); then
  echo "compatible changes since $recorded (record them with 'record'):"
  echo "$report"
else
  echo "the library's ABI is the one recorded in $recorded"
fi
exit 0
