# A Redis for the queue benchmarks, for bench/run_worker*.sh (sourced):
# start_redis PORT runs redis-server without persistence on 127.0.0.1:PORT,
# its files in $dir and its pid in pids (the caller's cleanup stops it),
# waits until it answers, and sets rport, R (redis-cli for it) and redis
# (its URL).
start_redis() {
  rport=$1
  redis-server --port "$rport" --bind 127.0.0.1 --dir "$dir" --save '' --appendonly no --logfile "$dir/redis.log" &
  pids+=($!)
  R=(redis-cli -p "$rport")
  for _ in $(seq 100); do [ "$("${R[@]}" ping 2>/dev/null)" = PONG ] && break; sleep 0.05; done
  redis="redis://127.0.0.1:$rport/0"
}
