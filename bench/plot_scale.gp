# Phase time against targets, log-log.
#   gnuplot -e "in='scale.tsv'; out='scale.png'" bench/plot_scale.gp
set terminal pngcairo size 900,600 noenhanced
set output out
set logscale xy
set key top left
set grid
set format y "%g"
set xlabel "targets (1 round)"
set ylabel "seconds"
set title "sorvane: time of each phase of one run"
set datafile separator "\t"
plot in using 1:3 skip 1 with linespoints title "exchange (paced sending + 1.5 s)", \
     in using 1:5 skip 1 with linespoints title "exchange over nominal", \
     in using 1:2 skip 1 with linespoints title "prepare_targets", \
     in using 1:7 skip 1 with linespoints title "compute_statistics", \
     in using 1:9 skip 1 with linespoints title "rank_targets", \
     in using 1:6 skip 1 with linespoints title "new_probe_result", \
     in using 1:8 skip 1 with linespoints title "free_capture_array"
