#!/usr/bin/env bash
# A Slurm cluster of one node for tests and benchmarks: munged, slurmctld and
# slurmd with their configuration, state, logs, sockets and pid files all in
# one folder of the caller's, on ports of their own, so several can run side
# by side and nothing of the machine's own Slurm or MUNGE is touched. Where
# that folder's path is too long for a socket's, the sockets go to a short
# folder in /tmp that DIR/run links to and stop removes.
#
#   slurm_cluster.sh start DIR   starts the daemons and returns once the node
#                                takes jobs; prints "export SLURM_CONF=..."
#   slurm_cluster.sh stop DIR    cancels its jobs, stops exactly the daemons
#                                started in DIR, and ends what outlived them
#                                (job steps) holding a file or folder in DIR
#   slurm_cluster.sh check       exits 77 with the reason when Slurm cannot
#                                start here
#
# Exit 77 (the tests' "skipped") with the reason where Slurm cannot start:
# not installed, not root. CLUSTER_TASK_PLUGIN picks the node's task plugin
# (default task/none; task/affinity holds each task to its cores).
set -euo pipefail

sbin_for() {
  local name="$1"
  for d in /usr/sbin /usr/bin /sbin; do [ -x "$d/$name" ] && { echo "$d/$name"; return 0; }; done
  command -v "$name" 2>/dev/null
}

check() {
  local missing=()
  for t in munged slurmctld slurmd sbatch squeue sinfo scontrol scancel /usr/bin/python3; do
    [ -n "$(sbin_for "$t")" ] || missing+=("$t")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Slurm cannot start here: ${missing[*]} not installed (Debian's slurm-wlm, munge and python3; scripts/setup.sh installs them)" >&2
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Slurm cannot start here: slurmd runs jobs as their users and must run as root (this is uid $(id -u))" >&2
    exit 77
  fi
}

free_ports() {
  # Ports the kernel hands out as free now; the daemons bind them moments later.
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# Waits until a command succeeds, checking that the daemon whose pid file is
# given still lives; fails with its log otherwise. The limit only ends a wait
# for a daemon that is stuck.
wait_for() {
  local what="$1" pidfile="$2" log="$3"; shift 3
  local tries=0
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pidfile" ] && { [ ! -s "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; } && [ $tries -gt 20 ]; then
      echo "slurm_cluster: $what did not start; the end of $log:" >&2
      tail -n 30 "$log" >&2 || true
      return 1
    fi
    tries=$((tries + 1))
    if [ $tries -gt 1200 ]; then
      echo "slurm_cluster: gave up waiting for $what; the end of $log:" >&2
      tail -n 30 "$log" >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

node_idle() {
  local state
  state="$(sinfo -h -n "$node" -o '%t' 2>/dev/null | head -n1)"
  [ "$state" = "idle" ]
}

start() {
  check
  local dir
  dir="$(mkdir -p "$1" && cd "$1" && pwd)"
  mkdir -p "$dir/munge" "$dir/state" "$dir/log"
  chmod 0700 "$dir/munge"
  host="$(hostname -s)"
  node="$host"
  # A socket's path holds 108 bytes at most; slurmstepd names its sockets
  # NODE_JOB.STEP in the spool folder.
  local run="$dir/run"
  if [ $(( ${#run} + ${#node} + 40 )) -gt 100 ]; then
    [ -L "$run" ] && rm -f "$run"
    ln -s "$(mktemp -d /tmp/crn-slurm-XXXXXX)" "$run"
    run="$(readlink "$run")"
  fi
  mkdir -p "$run/spool"
  chmod 0700 "$run"
  local munged slurmctld slurmd
  munged="$(sbin_for munged)"; slurmctld="$(sbin_for slurmctld)"; slurmd="$(sbin_for slurmd)"

  # MUNGE with a key and socket of its own: the machine's munged (if any) and
  # its key stay out of it.
  local socket="$run/munge.socket"
  if [ ! -s "$dir/munge/munge.key" ]; then
    head -c 1024 /dev/urandom >"$dir/munge/munge.key"
    chmod 0400 "$dir/munge/munge.key"
  fi
  "$munged" --force --socket="$socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/munged.seed" >"$dir/log/munged.out" 2>&1 || {
      echo "slurm_cluster: munged did not start:" >&2; cat "$dir/log/munged.out" "$dir/log/munged.log" >&2 2>/dev/null || true; return 1; }
  wait_for munged "$dir/munge/munged.pid" "$dir/log/munged.log" test -S "$socket"

  local ports ctld_port slurmd_port
  ports="$(free_ports 2)"; ctld_port="${ports% *}"; slurmd_port="${ports#* }"
  # The node as slurmd finds it, so it registers without being drained for
  # fewer CPUs or less memory than configured.
  local hw
  hw="$("$slurmd" -C | head -n1 | sed -e "s/^NodeName=[^ ]*//")"
  cat >"$dir/slurm.conf" <<CONF
ClusterName=corvanel-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$run/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=${CLUSTER_TASK_PLUGIN:-task/none}
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
LaunchParameters=use_interactive_step
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmdTimeout=60
InactiveLimit=0
KillWait=10
MinJobAge=300
MaxArraySize=10001
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$host $hw State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
CONF
  export SLURM_CONF="$dir/slurm.conf"
  # -c: no state from an earlier run of this folder.
  "$slurmctld" -c -f "$SLURM_CONF" >"$dir/log/slurmctld.out" 2>&1 || {
    echo "slurm_cluster: slurmctld did not start:" >&2; cat "$dir/log/slurmctld.out" >&2; tail -n 30 "$dir/log/slurmctld.log" >&2 2>/dev/null || true; return 1; }
  wait_for slurmctld "$dir/slurmctld.pid" "$dir/log/slurmctld.log" scontrol ping
  "$slurmd" -f "$SLURM_CONF" -N "$node" >"$dir/log/slurmd.out" 2>&1 || {
    echo "slurm_cluster: slurmd did not start:" >&2; cat "$dir/log/slurmd.out" >&2; tail -n 30 "$dir/log/slurmd.log" >&2 2>/dev/null || true; return 1; }
  wait_for "the node $node" "$dir/slurmd.pid" "$dir/log/slurmd.log" node_idle
  echo "export SLURM_CONF=$SLURM_CONF"
}

stop_pidfile() {
  local pidfile="$1" name="$2"
  [ -s "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile")"
  # Only a process that is still the daemon named: a pid reused since is left alone.
  if kill -0 "$pid" 2>/dev/null && grep -q "$name" "/proc/$pid/comm" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# Ends every process (but this shell and its callers) whose working folder
# or an open file lies in DIR (or the other folders given), or that runs
# with DIR's configuration: job
# steps that slurmd leaves running when it stops. One pass in one process:
# a fork for each open file of the machine takes minutes on a busy one.
sweep() {
  /usr/bin/python3 - "$@" <<'PY'
import os, signal, sys
folders = sys.argv[1:]
conf = f"SLURM_CONF={folders[0]}/slurm.conf".encode()
keep, pid = set(), os.getpid()
while pid > 1:
    keep.add(pid)
    try:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        break
def inside(path):
    return any(path == f or path.startswith(f + "/") for f in folders)
def holds(p):
    try:
        with open(f"{p}/environ", "rb") as f:
            if conf in f.read().split(b"\0"):
                return True
    except OSError:
        pass
    links = [f"{p}/cwd"]
    try:
        links += [f"{p}/fd/{fd}" for fd in os.listdir(f"{p}/fd")]
    except OSError:
        pass
    for link in links:
        try:
            if inside(os.readlink(link)):
                return True
        except OSError:
            pass
    return False
for name in os.listdir("/proc"):
    if name.isdigit() and int(name) not in keep and holds(f"/proc/{name}"):
        try:
            os.kill(int(name), signal.SIGKILL)
        except OSError:
            pass
PY
}

stop() {
  local dir
  dir="$(cd "$1" 2>/dev/null && pwd)" || return 0
  if [ -s "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
    # Jobs first, so their steps end with them.
    SLURM_CONF="$dir/slurm.conf" scancel --partition=test >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do
      [ -z "$(SLURM_CONF="$dir/slurm.conf" squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  stop_pidfile "$dir/slurmd.pid" slurmd
  stop_pidfile "$dir/slurmctld.pid" slurmctld
  stop_pidfile "$dir/munge/munged.pid" munged
  local run=""
  [ -L "$dir/run" ] && run="$(readlink "$dir/run")"
  sweep "$dir" ${run:+"$run"}
  case "$run" in
    /tmp/crn-slurm-*) rm -rf "$run"; rm -f "$dir/run" ;;
  esac
}

case "${1:-}" in
  start) [ $# -eq 2 ] || { echo "usage: $0 start DIR" >&2; exit 2; }; start "$2" ;;
  stop) [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }; stop "$2" ;;
  # The reason on standard output, where a skipped test says it.
  check) check 2>&1 ;;
  *) echo "usage: $0 start DIR | stop DIR | check" >&2; exit 2 ;;
esac
