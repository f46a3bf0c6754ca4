#!/usr/bin/env bash
# Draws the scale curves of a benchmark run as one SVG beside summary.json:
# for every group of scale/<group>/<variant>/<N> cases (the cost of an INIT
# request with N connections, the cost per stored packet with N stored...),
# one panel with the cost per operation against N, one line per variant
# (ours beside its references). krel_bench_summary leaves the figures in
# <results-dir>/scale.dat; whatever groups and variants are there are drawn,
# and a run without any draws nothing and says so.
#
# Usage: scripts/plot-scale.sh <results-dir>
# Prints the path of the SVG on standard output. Exit status 0 also when
# there is nothing to draw; 1 when gnuplot (Debian gnuplot-nox) is missing
# or fails.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <results-dir>" >&2
    exit 2
fi
dir=$1
data=$dir/scale.dat
svg=$dir/scale.svg
rm -f "$svg"

if [ ! -s "$data" ]; then
    echo "scale curves: no scale/<group>/<variant>/<N> cases in $dir; nothing drawn" >&2
    exit 0
fi
if ! command -v gnuplot >/dev/null; then
    echo "scale curves: gnuplot missing (Debian gnuplot-nox); not drawn" >&2
    exit 1
fi

mapfile -t groups < <(awk '{print $1}' "$data" | sort -u)
script=$(mktemp)
trap 'rm -f "$script"' EXIT
{
    echo "set terminal svg size 640,$((360 * ${#groups[@]})) dynamic noenhanced font 'sans,11'"
    echo "set output '$svg'"
    echo "set multiplot layout ${#groups[@]},1"
    echo "set logscale x"
    echo "set xlabel 'N (peers or stored packets)'"
    echo "set ylabel 'cost per operation (µs)'"
    echo "set key top left"
    echo "set grid"
    echo "set yrange [0:*]"
    echo "set rmargin 6"
    for g in "${groups[@]}"; do
        mapfile -t variants < <(awk -v g="$g" '$1 == g {print $2}' "$data" | sort -u)
        echo "set title 'scale/$g'"
        plot="plot"
        sep=" "
        for v in "${variants[@]}"; do
            plot+="$sep'$data' using (strcol(1) eq '$g' && strcol(2) eq '$v' ? \$3 : NaN):(\$4 / 1000.0)"
            plot+=" with linespoints title '$v'"
            sep=", "
        done
        echo "$plot"
    done
    echo "unset multiplot"
} >"$script"

if ! gnuplot "$script" 2>"$dir/plot-scale.log"; then
    echo "scale curves: gnuplot failed; see $dir/plot-scale.log" >&2
    exit 1
fi
echo "$svg"
