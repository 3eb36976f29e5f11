#!/usr/bin/env bash
# The benchmark: veskor against the floor under its job (bench/floor.c,
# the same durable conversion without the DOS program's ways, on one
# thread and with a writer thread), against a synced copy of the same
# listing (dd conv=fsync), on the disk and on a tmpfs, and against awk and
# Perl versions of the same conversion, on seeded listings from
# bench/make_listing.py.
#
# usage: bench/run.sh [SIZE_MIB...]   (default 0.0625 1 16 200)
#   RUNS=7                            rounds on each listing
#   TMPFS=/dev/shm                    where the tmpfs round works (a tmpfs)
#
# Pinned to two processors, as on a small machine: taskset -c 0,1 bench/run.sh
#
# Two rounds for each listing, every command once in each, in turn, on a
# fresh copy of the listing after a sync, so that a machine whose speed
# drifts during the run moves all of them alike:
#   disk    veskor, veskor in lockstep (pinned to one processor, where it
#           starts no writer thread), the two floors and dd conv=fsync,
#           veskor with its console into a file and dd conv=fsync followed
#           by a copy of veskor's console bytes, awk and Perl; in
#           build/bench/, on the disk the build lies on
#   tmpfs   veskor, veskor in lockstep, the two floors and dd bs=64K, dd
#           not synced (a sync there does nothing): the disk is out of the
#           picture, and dd's time is that of reading and writing the bytes
#           through the page cache
# The tables give medians over the rounds and, for the ratios, the median
# of each round's own ratio. Wall time is the shell's clock around the
# command; processor time (user and system, the command's sh and
# /usr/bin/time included) bash's time; peak memory the largest that
# /usr/bin/time saw. After every
# run the converted listing is compared with veskor's bytes, awk's and
# Perl's included, and a console file with veskor's console output. Every
# run goes to build/bench/runs.csv, the medians to build/bench/sizes.csv,
# and with gnuplot installed bench/performance.gp draws
# docs/performance.svg from those.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
((${#sizes[@]} > 0)) || sizes=(0.0625 1 16 200)
runs=${RUNS:-7}
tmpfs=${TMPFS:-/dev/shm}
export LC_ALL=C

cmake --preset default >/dev/null
cmake --build --preset default --target veskor >/dev/null
veskor=$root/build/default/veskor
work=$root/build/bench
mkdir -p "$work"
floor=$work/floor
cc -O2 -pthread -o "$floor" "$root/bench/floor.c"
# Lockstep: the first processor this script may run on, alone.
one=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
[ "$(stat -f -c %T "$tmpfs")" = tmpfs ] || { echo "$tmpfs is not a tmpfs (TMPFS=...)" >&2; exit 1; }
memory=$(mktemp -d "$tmpfs/veskor-bench.XXXXXX")
trap 'rm -rf "$memory"' EXIT
cd "$work"

listing() {  # listing SIZE_MIB: the seeded listing of that size, made once
  [ -f "listing-$1" ] || python3 "$root/bench/make_listing.py" "$1" "listing-$1"
  echo "listing-$1"
}

# What each command is; each runs in a directory run/ that holds a copy of
# the listing as DIR1. echo.ref is veskor's console output for the
# listing, for the plain copy that stands for veskor's console file.
declare -A commands=(
  [veskor]="$veskor DIR1 > /dev/null"
  [lockstep]="taskset -c $one $veskor DIR1 > /dev/null"
  [floor]="$floor DIR1"
  [floor-t]="$floor -t DIR1"
  [veskor-file]="$veskor DIR1 > ../echo.txt"
  [dd-fsync]="dd if=DIR1 of=COPY bs=64K conv=fsync status=none"
  [dd-fsync+echo]="dd if=DIR1 of=COPY bs=64K conv=fsync status=none && dd if=../echo.ref of=../echo.txt bs=64K status=none"
  [awk]="awk -f $root/bench/convert.awk DIR1 > DIR1.new && mv DIR1 DIR1.BAK && mv DIR1.new DIR1"
  [perl]="perl -i.BAK $root/bench/convert.pl DIR1"
  [tmpfs-veskor]="$veskor DIR1 > /dev/null"
  [tmpfs-lockstep]="taskset -c $one $veskor DIR1 > /dev/null"
  [tmpfs-floor]="$floor DIR1"
  [tmpfs-floor-t]="$floor -t DIR1"
  [tmpfs-dd]="dd if=DIR1 of=COPY bs=64K status=none"
)
# The file each command leaves that must hold veskor's bytes (the
# floors' check against veskor's output), and where it runs.
declare -A result=([veskor]=DIR1 [veskor-file]=DIR1 [dd-fsync]=COPY [dd-fsync+echo]=COPY [awk]=DIR1 [perl]=DIR1
  [tmpfs-veskor]=DIR1 [tmpfs-dd]=COPY [lockstep]=DIR1 [floor]=DIR1 [floor-t]=DIR1 [tmpfs-lockstep]=DIR1
  [tmpfs-floor]=DIR1 [tmpfs-floor-t]=DIR1)
place() { [[ $1 == tmpfs-* ]] && echo "$memory" || echo "$work"; }
# The first eight in the order of sizes.csv's columns, which the figure reads.
names=(veskor dd-fsync veskor-file dd-fsync+echo awk perl tmpfs-veskor tmpfs-dd
  lockstep floor floor-t tmpfs-lockstep tmpfs-floor tmpfs-floor-t)

fresh() {  # fresh LISTING DIR: a new copy as DIR/run/DIR1, no console file, all of it synced
  rm -rf "$2/run" "$work/echo.txt" && mkdir "$2/run" && cp "$1" "$2/run/DIR1"
  sync
}

# The bytes every run must leave: veskor's conversion (for dd, the listing
# itself), and veskor's console output.
prepare() {  # prepare LISTING
  fresh "$1" "$work"
  (cd run && "$veskor" DIR1 >../echo.ref)
  cp run/DIR1 expected
}

once() {  # once NAME LISTING: prints "seconds peak-KiB processor-seconds" of one run, checked
  local dir TIMEFORMAT='%3U %3S'
  dir=$(place "$1")
  fresh "$work/$2" "$dir"
  local start=$EPOCHREALTIME
  { time (cd "$dir/run" && /usr/bin/time -f "%M" -o "$work/time.txt" sh -c "${commands[$1]}"); } 2>"$work/cpu.txt"
  local end=$EPOCHREALTIME
  local want=$work/expected
  [[ $1 == *dd* ]] && want=$work/$2
  cmp -s "$dir/run/${result[$1]}" "$want" || { echo "$1 did not leave the expected bytes" >&2; exit 1; }
  if [[ $1 == *-file || $1 == *+echo ]]; then
    cmp -s echo.txt echo.ref || { echo "$1 did not leave veskor's console output" >&2; exit 1; }
  fi
  rm -rf "$dir/run"
  printf '%s %s %s\n' "$(echo "$end - $start" | bc -l)" "$(tail -1 time.txt)" "$(tail -1 cpu.txt | awk '{print $1 + $2}')"
}

# The system calls of one run of COMMAND (veskor or the floor) on a fresh
# copy of LISTING, console to /dev/null, counted by strace -c; "-" without
# strace.
calls() {  # calls LISTING COMMAND...
  command -v strace >/dev/null || { echo -; return; }
  fresh "$1" "$work"
  shift
  (cd run && strace -f -qq -c -o ../calls.txt "$@" DIR1 >/dev/null)
  awk '$NF == "total" {print $4}' calls.txt
  rm -rf run calls.txt
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Over the rounds of one listing in rounds.txt ("round name seconds peak
# processor-seconds").
wall() { awk -v n="$1" '$2 == n {print $3}' rounds.txt | median; }
processor() { awk -v n="$1" '$2 == n {print $5}' rounds.txt | median; }
peak() { awk -v n="$1" '$2 == n {print $4}' rounds.txt | sort -n | tail -1; }
# The median over the rounds of A's time over B's in the same round: wall
# time, or with a third argument 5 processor time.
pair_ratio() {
  awk -v a="$1" -v b="$2" -v c="${3:-3}" '$2 == a {t[$1] = $c} $2 == b {u[$1] = $c}
    END {for (r in t) if (u[r] > 0) print t[r] / u[r]}' rounds.txt | median
}
ratio() { echo "$1 / $2" | bc -l; }

echo "Machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/^Mem:/ {print $2}') GiB," \
  "Linux $(uname -r); disk: $(df -T . | awk 'NR == 2 {print $2 " on " $1}'); tmpfs: $tmpfs"
echo "$runs rounds on each listing after a warm-up; wall times in seconds, medians of the rounds"
echo "round,listing_bytes,command,seconds,peak_kib,processor_seconds" >runs.csv
echo "listing_bytes ${names[*]}" | sed 's/ /,/g; s/[-+]/_/g' >sizes.csv
report=()
floors=()
for size in "${sizes[@]}"; do
  source=$(listing "$size")
  bytes=$(stat -c %s "$source")
  veskor_calls=$(calls "$source" "$veskor")
  floor_calls=$(calls "$source" "$floor")
  prepare "$source"
  : >rounds.txt
  for name in "${names[@]}"; do once "$name" "$source" >/dev/null; done  # warm-up
  for ((round = 1; round <= runs; round++)); do
    for name in "${names[@]}"; do
      read -r seconds peak cpu < <(once "$name" "$source")
      echo "$round $name $seconds $peak $cpu" >>rounds.txt
      echo "$round,$bytes,$name,$seconds,$peak,$cpu" >>runs.csv
    done
  done
  # Each command's median, worked out once.
  declare -A median=()
  row="$bytes"
  for name in "${names[@]}"; do
    median[$name]=$(wall "$name")
    row+=",${median[$name]}"
  done
  echo "$row" >>sizes.csv
  for where in "" tmpfs-; do
    floors+=("$(printf '| %s MiB | %s | %.4f | %.2f (%.4f) | %.2f (%.4f) | %.2f (%.4f) | %.4f | %.4f | %.2f | %s | %s (%s) |' \
      "$size" "$([ -z "$where" ] && echo disk || echo tmpfs)" "${median[${where}veskor]}" \
      "$(pair_ratio "${where}veskor" "${where}floor")" "${median[${where}floor]}" \
      "$(pair_ratio "${where}veskor" "${where}floor-t")" "${median[${where}floor-t]}" \
      "$(pair_ratio "${where}veskor" "$([ -z "$where" ] && echo dd-fsync || echo tmpfs-dd)")" \
      "${median[$([ -z "$where" ] && echo dd-fsync || echo tmpfs-dd)]}" \
      "$(processor "${where}veskor")" "$(processor "${where}lockstep")" \
      "$(pair_ratio "${where}veskor" "${where}lockstep" 5)" "$(peak "${where}veskor")" "$veskor_calls" "$floor_calls")")
  done
  report+=("$(printf '| %s MiB | %.4f | %.4f | %.2f (%.2f) | %.4f | %.4f | %.2f (%.2f) | %.4f | %.4f | %.2f (%.2f) | %.1f | %.1f | %s |' \
    "$size" "${median[veskor]}" "${median[dd-fsync]}" "$(ratio "${median[veskor]}" "${median[dd-fsync]}")" "$(pair_ratio veskor dd-fsync)" \
    "${median[veskor-file]}" "${median[dd-fsync+echo]}" "$(ratio "${median[veskor-file]}" "${median[dd-fsync+echo]}")" \
    "$(pair_ratio veskor-file dd-fsync+echo)" \
    "${median[tmpfs-veskor]}" "${median[tmpfs-dd]}" "$(ratio "${median[tmpfs-veskor]}" "${median[tmpfs-dd]}")" \
    "$(pair_ratio tmpfs-veskor tmpfs-dd)" \
    "$(ratio "${median[awk]}" "${median[veskor]}")" "$(ratio "${median[perl]}" "${median[veskor]}")" \
    "$(peak veskor)")")
  echo "Listing $size MiB: $bytes bytes, console output $(stat -c %s echo.ref) bytes" >&2
done
rm -f expected echo.ref echo.txt time.txt cpu.txt rounds.txt

echo
echo "Against the floors and dd: the rounds' ratios, each floor's own median time in brackets; processor times in seconds"
echo
echo "| listing | where | veskor | / floor, one thread (floor) | / floor, writer thread (floor) | / dd (dd) | veskor processor | lockstep processor | processor / lockstep's | veskor peak KiB | system calls (floor's) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${floors[@]}"
echo
echo "| listing | veskor | dd conv=fsync | ratio (rounds') | veskor, console to a file | dd conv=fsync + echo copy | ratio (rounds') | tmpfs: veskor | tmpfs: dd bs=64K | ratio (rounds') | awk / veskor | perl / veskor | veskor peak KiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${report[@]}"

if ((${#sizes[@]} > 1)) && command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$work/sizes.csv'; out='$root/docs/performance.svg'" "$root/bench/performance.gp"
  echo
  echo "Figure: docs/performance.svg"
fi
