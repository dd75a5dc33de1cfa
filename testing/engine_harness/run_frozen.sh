#!/usr/bin/env bash
# Runs a command while freezing it over and over, as a loaded machine does to a test:
# every 500 ms the process is stopped (SIGSTOP) for 300 ms, then let go on (SIGCONT), so
# the order of events between its threads and its timers shifts. Exits with the command's
# status.
#
# Usage: testing/engine_harness/run_frozen.sh <program> [arguments...]
set -u
"$@" &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.2
  kill -STOP "$pid" 2>/dev/null || break
  sleep 0.3
  kill -CONT "$pid" 2>/dev/null || break
done
wait "$pid"
