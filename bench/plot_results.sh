#!/bin/sh
# Draws the benchmark's TSV output (dadeze_bench --tsv) as a bar chart PNG with gnuplot
# (Debian package gnuplot-nox).
# Usage: bench/plot_results.sh RESULTS.tsv OUTPUT.png [SUBTITLE, e.g. the machine and date]
set -eu
results=$1
output=$2
subtitle=${3:-}
command -v gnuplot >/dev/null || { echo "plot_results: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
gnuplot <<PLOT
set terminal pngcairo size 1700,800 font ",10"
set output "$output"
set datafile separator "\t"
set datafile columnheaders
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set yrange [0.01:*]
set ylabel "ns per character (log scale, lower is better)"
set title "dadeze against glibc iconv and ICU: 4 Mi characters, median of several runs\n$subtitle" noenhanced
set xtics rotate by 30 right noenhanced
set bmargin 12
set lmargin 10
set key top left horizontal
set grid ytics
plot "$results" using 2:xtic(1) title "dadeze from UCS-2" lc rgb "#1b7837", \
     "" using 3 title "glibc from UCS-2" lc rgb "#d6604d", \
     "" using 4 title "ICU from UCS-2" lc rgb "#4393c3", \
     "" using 5 title "dadeze to UCS-2" lc rgb "#5aae61", \
     "" using 6 title "glibc to UCS-2" lc rgb "#f4a582", \
     "" using 7 title "ICU to UCS-2" lc rgb "#92c5de"
PLOT
echo "wrote $output"
