#!/usr/bin/env bash
# A real one-node Slurm cluster on this machine, from Debian's packages, to try
# `lumora-cli batch` as a job array without a cluster (and for the `slurm` test).
#
#   slurm-cluster.sh start DIR        start it with its state in DIR (created; must
#                                     be empty or missing); prints the SLURM_CONF line
#   slurm-cluster.sh stop DIR         wait for running jobs' steps, shut it down
#   slurm-cluster.sh status DIR       0 when the controller answers and the node is up
#   slurm-cluster.sh run DIR CMD...   start, run CMD with SLURM_CONF set, always stop;
#                                     exits with CMD's status, showing the daemons'
#                                     logs when it fails. DIR "-" is a new
#                                     temporary folder, removed afterwards
#
# Everything lives in DIR: configuration, state, spool, logs and pid files; the
# ports are picked free at start, so two clusters on one machine do not meet. It
# runs as root (SlurmUser=root) with no authentication between the daemons
# (auth/none), which is only fit for a machine of one's own. Every wait is for an
# event (the node up, the queue empty, a daemon gone), bounded only to catch a hang:
# on a slow or busy machine each simply takes longer.
set -euo pipefail

usage() {
    sed -n '5,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -ge 2 ] || usage
action="$1"
dir="$2"
shift 2

conf() { echo "$dir/slurm.conf"; }

ctl() {
    SLURM_CONF="$(conf)" "$@"
}

pid_of() {
    local file="$dir/$1.pid"
    [ -s "$file" ] && cat "$file" 2>/dev/null || true
}

alive() {
    local pid
    pid="$(pid_of "$1")"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# wait_for SECONDS CMD...: runs CMD until it succeeds; false if SECONDS pass first.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# A daemon is dead once it has written its pid file and that process is gone; before
# that it is still starting.
died() {
    [ -s "$dir/$1.pid" ] && ! alive "$1"
}

queue_empty() {
    [ -z "$(ctl squeue -h 2>/dev/null)" ]
}

daemons_gone() {
    local pid
    for pid in "$@"; do
        ! kill -0 "$pid" 2>/dev/null || return 1
    done
}

port_free() {
    ! ss -Htan 2>/dev/null | awk '{print $4}' | grep -Eq "[:.]$1\$"
}

node_up() {
    local state
    ctl scontrol ping 2>/dev/null | grep -q 'is UP' || return 1
    state="$(ctl sinfo -h -N -o '%T' 2>/dev/null | head -n 1)"
    [[ "$state" == idle* || "$state" == mixed* || "$state" == alloc* ]]
}

write_conf() {
    local host node_line ctl_port base
    host="$(hostname -s)"
    # The node as slurmd sees it: a RealMemory above what it detects leaves the node
    # INVAL, so the line is taken from slurmd itself.
    node_line="$(slurmd -C | head -n 1 | sed "s/^NodeName=[^ ]*/NodeName=$host/")"
    for _ in $(seq 1 50); do
        base=$((20000 + RANDOM % 20000))
        if port_free "$base" && port_free $((base + 1)); then
            ctl_port="$base"
            break
        fi
    done
    [ -n "${ctl_port:-}" ] || { echo "slurm-cluster: no free port pair found" >&2; return 1; }
    mkdir -p "$dir/state" "$dir/spool"
    cat > "$(conf)" <<CONF
ClusterName=lumora$ctl_port
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctl_port
SlurmdPort=$((ctl_port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/none
CredType=cred/none
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
# Finished jobs (each task of an array among them) stay known for a day: sbatch
# --wait takes its exit status from the tasks' records, and a task that ended early
# must still be there when the slowest one ends, however slow the machine.
MinJobAge=86400
# A busy machine answers late; these only catch a daemon that no longer answers.
MessageTimeout=60
BatchStartTimeout=300
# Each finished job, for sacct -c and for a failed test to show.
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.log
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=lumora Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
}

stop_cluster() {
    [ -f "$(conf)" ] || return 0
    # Let running jobs end, so no step daemon is left behind; what still runs after
    # that (a hung job) is cancelled.
    if alive slurmctld && ! wait_for 300 queue_empty; then
        ctl scancel --full $(ctl squeue -h -o %A 2>/dev/null) >/dev/null 2>&1 || true
        wait_for 120 queue_empty || true
    fi
    if alive slurmctld; then
        ctl scontrol shutdown >/dev/null 2>&1 || true
    fi
    local pids=() name pid
    for name in slurmctld slurmd; do
        pid="$(pid_of "$name")"
        [ -n "$pid" ] && pids+=("$pid")
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    wait_for 120 daemons_gone "${pids[@]}" && return 0
    # Still there: stop our own daemons by their recorded ids.
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait_for 60 daemons_gone "${pids[@]}" && return 0
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}

start_cluster() {
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
        echo "slurm-cluster: $dir is not empty; give a new folder" >&2
        return 2
    fi
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    write_conf
    slurmctld -f "$(conf)"
    slurmd -f "$(conf)" -N "$(hostname -s)"
    local deadline=$((SECONDS + 300))
    until node_up; do
        if died slurmctld || died slurmd || [ "$SECONDS" -ge "$deadline" ]; then
            echo "slurm-cluster: the cluster did not come up; logs in $dir:" >&2
            show_logs
            return 1
        fi
        sleep 0.2
    done
    echo "export SLURM_CONF=$(conf)"
}

show_logs() {
    local log
    for log in "$dir"/slurmctld.log "$dir"/slurmd.log; do
        echo "----- $log" >&2
        cat "$log" >&2 2>/dev/null || echo "(none)" >&2
    done
}

case "$action" in
start)
    # Whatever fails stops what was started.
    trap 'status=$?; if [ $status -ne 0 ]; then stop_cluster; fi' EXIT
    start_cluster
    trap - EXIT
    ;;
stop)
    dir="$(cd "$dir" 2>/dev/null && pwd)" || exit 0
    stop_cluster
    ;;
status)
    node_up
    ;;
run)
    [ $# -ge 1 ] || usage
    temporary=""
    if [ "$dir" = "-" ]; then
        dir="$(mktemp -d "${TMPDIR:-/tmp}/lumora-slurm.XXXXXX")"
        temporary="$dir"
    fi
    trap 'stop_cluster; if [ -n "$temporary" ]; then rm -rf "$temporary"; fi' EXIT
    start_cluster >/dev/null
    set +e
    SLURM_CONF="$(conf)" "$@"
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
        echo "slurm-cluster: $1 failed with status $status; the cluster's logs follow" >&2
        show_logs
    fi
    exit "$status"
    ;;
*)
    usage
    ;;
esac
