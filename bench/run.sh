#!/usr/bin/env bash
# The benchmark: veskor against a synced copy of the same listing (dd
# conv=fsync) and against awk and Perl versions of the same conversion, on
# seeded listings from bench/make_listing.py.
#
# usage: bench/run.sh [SIZE_MIB]      (default 200)
#   RUNS=5                            rounds on the main listing
#   SWEEP="0.0625 1 10 1024"          further listing sizes in MiB, for the figure
#                                     (SWEEP= for the main listing alone, and no figure)
#   SWEEP_RUNS=3                      rounds on each of those from 100 MiB on
#                                     (RUNS on the smaller ones, which are quick)
#
# Every round runs each command once, in turn, each on a fresh copy of the
# listing after a sync, so that a machine whose speed drifts during the run
# moves all of them alike; the tables give medians over the rounds and, for
# the ratios, the median of each round's own ratio as well. Wall time is
# the shell's clock around the command, peak memory the largest that
# /usr/bin/time saw. After every run the converted listing is compared with
# veskor's bytes, awk's and Perl's included. The figures are also written as
# CSV to build/bench/ (main.csv and sweep.csv every run, sizes.csv the
# medians), and bench/performance.gp draws docs/performance.svg from them
# when gnuplot is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-200}
runs=${RUNS:-5}
sweep=${SWEEP-0.0625 1 10 1024}
sweep_runs=${SWEEP_RUNS:-3}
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

# What each command is; each runs in the directory run/, which holds a copy
# of the listing as DIR1. echo.ref is veskor's console output for the
# listing, for the plain copy that stands for veskor's console file.
declare -A commands=(
  [veskor]="$veskor DIR1 > /dev/null"
  [veskor-file]="$veskor DIR1 > ../echo.txt"
  [dd-fsync]="dd if=DIR1 of=COPY bs=64K conv=fsync status=none"
  [dd-fsync+echo]="dd if=DIR1 of=COPY bs=64K conv=fsync status=none && dd if=../echo.ref of=../echo.txt bs=64K status=none"
  [awk]="awk -f $root/bench/convert.awk DIR1 > DIR1.new && mv DIR1 DIR1.BAK && mv DIR1.new DIR1"
  [perl]="perl -i.BAK $root/bench/convert.pl DIR1"
)
# The file each command leaves that must hold veskor's bytes.
declare -A result=([veskor]=DIR1 [veskor-file]=DIR1 [dd-fsync]=COPY [dd-fsync+echo]=COPY [awk]=DIR1 [perl]=DIR1)

fresh() {  # fresh LISTING: a new copy as run/DIR1, no console file, all on disk
  rm -rf run echo.txt && mkdir run && cp "$1" run/DIR1
  sync
}

# The bytes every run must leave: veskor's conversion (for dd, the listing
# itself), and veskor's console output.
prepare() {  # prepare LISTING
  fresh "$1"
  (cd run && "$veskor" DIR1 >../echo.ref)
  cp run/DIR1 expected
}

once() {  # once NAME LISTING: prints "seconds peak-KiB" of one run, checked
  fresh "$2"
  local start=$EPOCHREALTIME
  (cd run && /usr/bin/time -f "%M" -o ../time.txt sh -c "${commands[$1]}")
  local end=$EPOCHREALTIME
  local want=expected
  [[ $1 == dd-* ]] && want=$2
  cmp -s "run/${result[$1]}" "$want" || { echo "$1 did not leave the expected bytes" >&2; exit 1; }
  if [[ $1 == *-file || $1 == *+echo ]]; then
    cmp -s echo.txt echo.ref || { echo "$1 did not leave veskor's console output" >&2; exit 1; }
  fi
  printf '%s %s\n' "$(echo "$end - $start" | bc -l)" "$(tail -1 time.txt)"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# measure LISTING ROUNDS NAME...: rounds of every named command in turn;
# appends "round name seconds peak" to rounds.txt
measure() {
  local source=$1 rounds=$2
  shift 2
  : >rounds.txt
  for name in "$@"; do once "$name" "$source" >/dev/null; done  # warm-up
  for ((round = 1; round <= rounds; round++)); do
    for name in "$@"; do
      read -r seconds peak < <(once "$name" "$source")
      echo "$round $name $seconds $peak" >>rounds.txt
    done
  done
}

wall() { awk -v n="$1" '$2 == n {print $3}' rounds.txt | median; }
peak() { awk -v n="$1" '$2 == n {print $4}' rounds.txt | sort -n | tail -1; }
# The median over the rounds of A's time over B's in the same round.
pair_ratio() {
  awk -v a="$1" -v b="$2" '$2 == a {t[$1] = $3} $2 == b {u[$1] = $3} END {for (r in t) print t[r] / u[r]}' rounds.txt | median
}
ratio() { echo "$1 / $2" | bc -l; }

source=$(listing "$size")
bytes=$(stat -c %s "$source")
prepare "$source"
main=(veskor dd-fsync veskor-file dd-fsync+echo awk perl)
measure "$source" "$runs" "${main[@]}"
cp rounds.txt main.csv.tmp
{
  echo "round,command,seconds,peak_kib"
  tr ' ' ',' <main.csv.tmp
} >main.csv
rm main.csv.tmp

echo "Listing: $size MiB ($bytes bytes, console output $(stat -c %s echo.ref) bytes), $runs rounds after a warm-up"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/^Mem:/ {print $2}') GiB," \
  "Linux $(uname -r), $(df -T . | awk 'NR == 2 {print $2 " on " $1}')"
echo
echo "| command | wall time (s) | peak memory (KiB) |"
echo "|---|---|---|"
for name in "${main[@]}"; do
  printf '| %s | %.3f | %s |\n' "$name" "$(wall "$name")" "$(peak "$name")"
done
echo
echo "| ratio | of medians | median of the rounds' |"
echo "|---|---|---|"
for pair in "veskor dd-fsync" "veskor-file dd-fsync+echo" "awk veskor" "perl veskor"; do
  read -r a b <<<"$pair"
  printf '| %s / %s | %.2f | %.2f |\n' "$a" "$b" "$(ratio "$(wall "$a")" "$(wall "$b")")" "$(pair_ratio "$a" "$b")"
done

# The figure: wall time against listing size.
{
  echo "listing_bytes,veskor,dd_fsync,awk,perl"
  printf '%s,%s,%s,%s,%s\n' "$bytes" "$(wall veskor)" "$(wall dd-fsync)" "$(wall awk)" "$(wall perl)"
} >sizes.csv
memory=("$size $(peak veskor)")
echo "listing_bytes,round,command,seconds,peak_kib" >sweep.csv
for other in $sweep; do
  other_source=$(listing "$other")
  other_bytes=$(stat -c %s "$other_source")
  other_runs=$sweep_runs
  ((other_bytes < 100 << 20)) && other_runs=$runs
  prepare "$other_source"
  measure "$other_source" "$other_runs" veskor dd-fsync awk perl
  printf '%s,%s,%s,%s,%s\n' "$other_bytes" "$(wall veskor)" "$(wall dd-fsync)" "$(wall awk)" "$(wall perl)" >>sizes.csv
  tr ' ' ',' <rounds.txt | sed "s/^/$other_bytes,/" >>sweep.csv
  memory+=("$other $(peak veskor)")
done
{
  head -1 sizes.csv
  tail -n +2 sizes.csv | sort -t, -k1 -n
} >sizes.sorted && mv sizes.sorted sizes.csv
rm -rf run expected echo.ref echo.txt time.txt rounds.txt

echo
echo "| listing (bytes) | veskor (s) | dd conv=fsync (s) | awk (s) | perl (s) |"
echo "|---|---|---|---|---|"
tail -n +2 sizes.csv | while IFS=, read -r b v d a p; do
  printf '| %s | %.4f | %.4f | %.4f | %.4f |\n' "$b" "$v" "$d" "$a" "$p"
done
echo
echo "| listing (MiB) | veskor peak memory (KiB) |"
echo "|---|---|"
printf '%s\n' "${memory[@]}" | sort -g | while read -r mib kib; do echo "| $mib | $kib |"; done

if [ -n "$sweep" ] && command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$work/sizes.csv'; out='$root/docs/performance.svg'" "$root/bench/performance.gp"
  echo
  echo "Figure: docs/performance.svg"
fi
