#!/usr/bin/env bash
# The benchmark: veskor against a plain copy and against awk and Perl
# versions of the same conversion, on one seeded listing.
#
# usage: bench/run.sh [SIZE_MIB]     (default 200; RUNS=5 timed runs each)
# Prints a markdown table: median wall time, ratio to the dd copy, peak
# memory. Then veskor's peak memory on 10 MiB and 1 GiB listings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-200}
runs=${RUNS:-5}
export LC_ALL=C

cmake --preset default >/dev/null
cmake --build --preset default --target veskor >/dev/null
veskor=$root/build/default/veskor
work=$root/build/bench
mkdir -p "$work"
cd "$work"

listing() {  # listing SIZE_MIB: the seeded listing of that size, made once
  [ -f "listing-$1" ] || python3 "$root/bench/make_listing.py" "$1" "listing-$1"
  echo "listing-$1"
}

fresh() {  # a new copy of the listing as DIR1, nothing else around
  rm -rf run && mkdir run && cp "$1" run/DIR1
}

declare -A commands=(
  [veskor]="$veskor DIR1 > ../echo.txt"
  [dd]="dd if=DIR1 of=COPY bs=64K status=none"
  [dd-fsync]="dd if=DIR1 of=COPY bs=64K conv=fsync status=none"
  [awk]="awk -f $root/bench/convert.awk DIR1 > DIR1.new && mv DIR1 DIR1.BAK && mv DIR1.new DIR1"
  [perl]="perl -i.BAK $root/bench/convert.pl DIR1"
)
order=(veskor dd dd-fsync awk perl)

source=$(listing "$size")

# The scripts must convert exactly as veskor does.
fresh "$source"; (cd run && eval "${commands[veskor]}"); cp run/DIR1 expected
for script in awk perl; do
  fresh "$source"; (cd run && eval "${commands[$script]}")
  cmp -s run/DIR1 expected || { echo "$script converts differently from veskor" >&2; exit 1; }
done

measure() {  # measure NAME LISTING: "median-seconds peak-KiB"
  local times=() peak=0
  fresh "$2"; (cd run && eval "${commands[$1]}") >/dev/null 2>&1  # warm-up
  for ((i = 0; i < runs; i++)); do
    fresh "$2"
    sync
    local start=$EPOCHREALTIME
    (cd run && /usr/bin/time -f "%M" -o ../time.txt sh -c "${commands[$1]}")
    local end=$EPOCHREALTIME
    read -r kib < time.txt
    times+=("$(echo "$end - $start" | bc -l | sed 's/^\./0./' | cut -c1-5)")
    ((kib > peak)) && peak=$kib
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" "$peak"
}

declare -A wall memory
for name in "${order[@]}"; do
  read -r wall[$name] memory[$name] < <(measure "$name" "$source")
done

echo "Listing: $size MiB ($(stat -c %s "$source") bytes), median of $runs runs after a warm-up"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(df -h . | tail -1 | awk '{print $1}')"
echo
echo "| command | wall time (s) | vs dd | vs dd conv=fsync | peak memory (KiB) |"
echo "|---|---|---|---|---|"
for name in "${order[@]}"; do
  printf '| %s | %s | %.2f | %.2f | %s |\n' "$name" "${wall[$name]}" \
    "$(echo "${wall[$name]} / ${wall[dd]}" | bc -l)" "$(echo "${wall[$name]} / ${wall[dd-fsync]}" | bc -l)" \
    "${memory[$name]}"
done
printf '\nveskor is %.1f times as fast as awk and %.1f times as fast as Perl.\n' \
  "$(echo "${wall[awk]} / ${wall[veskor]}" | bc -l)" "$(echo "${wall[perl]} / ${wall[veskor]}" | bc -l)"

echo
echo "| listing | veskor peak memory (KiB) |"
echo "|---|---|"
for other in 10 1024; do
  other_source=$(listing "$other")
  fresh "$other_source"
  (cd run && /usr/bin/time -f "%M" -o ../time.txt sh -c "$veskor DIR1 > /dev/null")
  echo "| $other MiB | $(cat time.txt) |"
done
rm -rf run
