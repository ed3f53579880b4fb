#!/bin/sh
# A stand-in for corvalt in the panel's tests. It records its arguments and environment in
# $FAKE_WORKER_DIR and answers from canned files there:
#   quorvane / level_theme: <command>.stdout, <command>.stderr, <command>.status (exit status),
#                           <command>.delay (seconds to wait first)
#   level_inspector:        feed.jsonl (printed line by line, 0.05 s apart; a last line without
#                           its newline as it is), then feed.hold (if present, waits until
#                           terminated) and the end of the output.
dir=${FAKE_WORKER_DIR:?}
command=$1
# The feed and an action can run at the same time: each call's line goes out in one write (a
# printf per argument let two calls' arguments interleave within one line).
us=$(printf '\037')
line=
for arg in "$@"; do line="$line$arg$us"; done
printf '%s\n' "$line" >> "$dir/calls.log"
env > "$dir/$command.env"
pwd > "$dir/$command.cwd"
case "$command" in
  level_inspector)
    if [ -f "$dir/feed.jsonl" ]; then
      while IFS= read -r line; do
        printf '%s\n' "$line"
        sleep 0.05
      done < "$dir/feed.jsonl"
      # A last line without its newline goes out as it is: the worker has not finished it.
      [ -n "$line" ] && printf '%s' "$line"
    fi
    if [ -f "$dir/feed.hold" ]; then
      trap 'exit 0' TERM INT
      while :; do sleep 0.1; done
    fi
    exit 0
    ;;
  *)
    [ -f "$dir/$command.delay" ] && sleep "$(cat "$dir/$command.delay")"
    [ -f "$dir/$command.stderr" ] && cat "$dir/$command.stderr" >&2
    [ -f "$dir/$command.stdout" ] && cat "$dir/$command.stdout"
    status=0
    [ -f "$dir/$command.status" ] && status=$(cat "$dir/$command.status")
    exit "$status"
    ;;
esac
