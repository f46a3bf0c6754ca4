#!/usr/bin/env bash
# Draws the rows of a tunnel benchmark run (scripts/bench-tunnel.sh) as one
# SVG bar chart beside its summary: one panel per row, one bar per contender
# (krel, wireguard-go, the bare veth where it has a figure of the same
# kind, and not on the TCP rows, where it would flatten the tunnels' bars;
# its figure is in the title there) at its median, the line through each bar spanning the repetitions'
# lowest to highest figure.
#
# Usage: scripts/plot-tunnel.sh <results-dir>   (reads tunnel.dat there)
# Prints the path of the SVG; exit status 1 when gnuplot (Debian
# gnuplot-nox) is missing or fails, 0 with nothing drawn when there is no
# figure.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <results-dir>" >&2
    exit 2
fi
dir=$1
data=$dir/tunnel.dat
svg=$dir/tunnel.svg
rm -f "$svg"
if [ ! -s "$data" ]; then
    echo "tunnel chart: no figures in $dir; nothing drawn" >&2
    exit 0
fi
if ! command -v gnuplot >/dev/null; then
    echo "tunnel chart: gnuplot missing (Debian gnuplot-nox); not drawn" >&2
    exit 1
fi

# One block per row, "# title" first, in the order of the table.
mapfile -t labels < <(sed -n 's/^# //p' "$data")
n=${#labels[@]}
cols=2
rows_=$(((n + cols - 1) / cols))
script=$(mktemp)
trap 'rm -f "$script"' EXIT
{
    echo "set terminal svg size 900,$((260 * rows_)) dynamic noenhanced font 'sans,11'"
    echo "set output '$svg'"
    echo "set multiplot layout $rows_,$cols"
    echo "set style fill solid 0.6 border -1"
    echo "set boxwidth 0.6"
    echo "set grid ytics"
    echo "set yrange [0:*]"
    echo "set xrange [-0.6:2.6]"
    echo "set xtics ('krel' 0, 'wireguard-go' 1, 'bare veth' 2)"
    echo "unset key"
    echo "x(c) = c eq 'krel' ? 0 : c eq 'wg' ? 1 : 2"
    echo "colour(c) = c eq 'krel' ? 0x2b7bba : c eq 'wg' ? 0xd95f02 : 0x7f7f7f"
    i=0
    for l in "${labels[@]}"; do
        echo "set title '${l//\'/}'"
        echo "plot '$data' index $i using (x(strcol(1))):2:(colour(strcol(1))) with boxes lc rgb variable, \\"
        echo "     '$data' index $i using (x(strcol(1))):2:3:4 with yerrorbars lc rgb 'black' pt 0"
        i=$((i + 1))
    done
    echo "unset multiplot"
} >"$script"
if ! gnuplot "$script" 2>"$dir/plot-tunnel.log"; then
    echo "tunnel chart: gnuplot failed; see $dir/plot-tunnel.log" >&2
    exit 1
fi
echo "$svg"
