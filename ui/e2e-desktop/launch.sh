#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the program: runs $TESSORA_E2E_PROGRAM with the driver's
# arguments and keeps its standard output, standard error, pid and exit status in $TESSORA_E2E_RECORD.
# TERM and INT are passed on to the program.
set -u
record=$TESSORA_E2E_RECORD
"$TESSORA_E2E_PROGRAM" "$@" >"$record/stdout" 2>"$record/stderr" &
child=$!
echo "$child" >"$record/pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
while kill -0 "$child" 2>/dev/null; do
  wait "$child"
done
wait "$child"
status=$?
echo "$status" >"$record/status.part"
mv "$record/status.part" "$record/status"
exit "$status"
