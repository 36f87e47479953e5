#!/bin/sh
# Takes the per-cell median of several benchmark TSV files (dadeze_bench --tsv), writes it as a TSV
# for plot_results.sh and prints it as a Markdown table with each peer's time as a multiple of ours.
# Usage: bench/summarize_results.sh MEDIAN.tsv RUN1.tsv RUN2.tsv ...
set -eu
out=$1
shift
awk -F '\t' -v OFS='\t' -v out="$out" '
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return a[int((n + 1) / 2)]
    }
    FNR == 1 { header = $0; next }
    /^#/ { base[$1] = base[$1] " " $2; next }
    {
        if (!($1 in seen)) { seen[$1] = 1; order[++rows] = $1 }
        for (c = 2; c <= 7; ++c) cell[$1, c] = cell[$1, c] " " $c
    }
    END {
        print header > out
        printf "| case | UCS-2 to set, ns | glibc | ICU | set to UCS-2, ns | glibc | ICU |\n|---|---|---|---|---|---|---|\n"
        for (r = 1; r <= rows; ++r) {
            k = order[r]
            for (c = 2; c <= 7; ++c) m[c] = median(cell[k, c])
            print k, m[2], m[3], m[4], m[5], m[6], m[7] > out
            printf "| %s | %s | %s (%.1fx) | %s (%.1fx) | %s | %s (%.1fx) | %s (%.1fx) |\n", k,
                m[2], m[3], m[3] / m[2], m[4], m[4] / m[2], m[5], m[6], m[6] / m[5], m[7], m[7] / m[5]
        }
        for (b in base) printf "\n%s %s ns per character", substr(b, 3), median(base[b])
        printf "\n"
    }' "$@"
