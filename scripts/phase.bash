# Sourced by scripts/test and .ci/run: `phase NAME COMMAND...` runs a command
# as one phase of a run and notes its wall and CPU seconds (of the command
# and everything it waited for). The line is printed when the phase ends and
# appended to $VORN_PHASE_LOG when that is set. The phase's exit status is
# the command's.

# Writes the user plus system seconds of this shell's finished children so
# far into the file $1 (`times` must run in this shell, not in a subshell).
vorn_children_cpu() {
  times > "$1"
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.1f", u[1] * 60 + u[2] + s[1] * 60 + s[2]
  }' "$1" > "$1.sum"
}

phase() {
  local name=$1
  shift
  local started=$EPOCHREALTIME cpu_before cpu_after status=0 line scratch
  scratch=$(mktemp)
  vorn_children_cpu "$scratch"
  cpu_before=$(cat "$scratch.sum")
  "$@" || status=$?
  vorn_children_cpu "$scratch"
  cpu_after=$(cat "$scratch.sum")
  rm -f "$scratch" "$scratch.sum"
  line=$(awk -v name="$name" -v t0="$started" -v t1="$EPOCHREALTIME" -v c0="$cpu_before" -v c1="$cpu_after" \
    -v status="$status" -v cores="$(nproc)" 'BEGIN {
      printf "%-18s %7.1f s wall %8.1f s cpu  %d cores%s", name, t1 - t0, c1 - c0, cores,
        status == 0 ? "" : "  (failed)"
    }')
  echo "phase: $line"
  if [ -n "${VORN_PHASE_LOG:-}" ]; then echo "$line" >> "$VORN_PHASE_LOG"; fi
  return $status
}
