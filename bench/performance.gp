# Draws the benchmark's figure: wall time against listing size, log-log,
# for veskor, the floor under its job (bench/floor.c, one thread and a
# writer thread) and a synced copy (dd conv=fsync) on the disk, veskor and a
# plain copy (dd bs=64K) on a tmpfs, and awk and Perl.
# usage: gnuplot -e "csv='build/bench/sizes.csv'; out='docs/performance.svg'" bench/performance.gp
set terminal svg size 720,480 dynamic font "sans,13" background "white"
set output out
set datafile separator ","
set key top left box opaque
set logscale xy
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set xlabel "listing size"
set ylabel "wall time (s)"
set format y "%g"
set xtics ("64 KiB" 65536, "1 MiB" 1048576, "16 MiB" 16777216, "200 MiB" 209715200)
set title "One run on a fresh copy of the listing (median of the rounds)"
plot csv using 1:2 skip 1 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "veskor on disk (synced, echo to /dev/null)", \
     csv using 1:11 skip 1 with linespoints lw 2 pt 13 lc rgb "#9467bd" title "floor, one thread, on disk", \
     csv using 1:12 skip 1 with linespoints lw 2 pt 15 dt 3 lc rgb "#9467bd" title "floor, writer thread, on disk", \
     csv using 1:3 skip 1 with linespoints lw 2 pt 5 lc rgb "#7f7f7f" title "dd bs=64K conv=fsync on disk", \
     csv using 1:8 skip 1 with linespoints lw 2 pt 6 dt 2 lc rgb "#1f77b4" title "veskor on tmpfs", \
     csv using 1:9 skip 1 with linespoints lw 2 pt 4 dt 2 lc rgb "#7f7f7f" title "dd bs=64K on tmpfs", \
     csv using 1:6 skip 1 with linespoints lw 2 pt 9 lc rgb "#ff7f0e" title "awk (mawk), no sync", \
     csv using 1:7 skip 1 with linespoints lw 2 pt 11 lc rgb "#2ca02c" title "perl -i, no sync"
