#!/usr/bin/python3
"""Runs one command and measures what it costs; used by scripts/bench.sh.

    bench_probe.py OUTPUT_FILE COMMAND [ARGS...]

The command's standard output and error go to OUTPUT_FILE. Prints one line of
"key=value" pairs:

  status      exit status (128+N for a signal)
  wall        seconds from start to exit
  own_cpu     user+system seconds of the command's own process from its exec to
              its exit, children excluded (what the probe's own fork spent
              before the exec is not the command's)
  tree_cpu    user+system seconds of the command and every descendant it waited for
  own_rss     peak resident memory of the command's own process, KB
  tree_rss    the largest peak resident memory in the process tree, KB
  processes   processes started by the command and its descendants (threads excluded)
  alive       seconds during which at least one direct child of the command was alive
  sleep       seconds of the command's own sampling sleep (the network_bandwidth
              metric, the only collector that sleeps in the agent's own process)

The own figures are read when the process exits, stopped there by ptrace
(PTRACE_O_TRACEEXIT); processes and child lifetimes come from the kernel's
process-event connector. Both need root; without it those fields are "n/a".
"""
import ctypes
import os
import re
import socket
import struct
import sys
import threading
import time

PTRACE_TRACEME = 0
PTRACE_CONT = 7
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACEEXIT = 0x40
PTRACE_O_EXITKILL = 0x100000
PTRACE_EVENT_EXIT = 6

NETLINK_CONNECTOR = 11
CN_IDX_PROC = 1
PROC_CN_MCAST_LISTEN = 1
PROC_EVENT_FORK = 0x1
PROC_EVENT_EXIT = 0x80000000
NLMSG_DONE = 3

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long
ticks = os.sysconf("SC_CLK_TCK")


def open_events():
    """Subscribes to process fork/exit events; None when not permitted."""
    try:
        s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_CONNECTOR)
        try:
            s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        s.bind((os.getpid(), CN_IDX_PROC))
        op = struct.pack("I", PROC_CN_MCAST_LISTEN)
        cn = struct.pack("IIIIHH", CN_IDX_PROC, 1, 0, 0, len(op), 0) + op
        s.send(struct.pack("IHHII", 16 + len(cn), NLMSG_DONE, 0, 0, os.getpid()) + cn)
        return s
    except OSError:
        return None


def read_events(sock, events, stop):
    sock.settimeout(0.05)
    while not stop.is_set():
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:  # ENOBUFS: events were lost
            events.append(("lost", 0, 0, 0, 0))
            continue
        what, _cpu, ts = struct.unpack_from("IIQ", data, 36)
        a, b, c, d = struct.unpack_from("IIII", data, 52)
        if what == PROC_EVENT_FORK:
            events.append(("fork", ts, b, c, d))  # parent tgid, child pid, child tgid
        elif what == PROC_EVENT_EXIT:
            events.append(("exit", ts, a, b, 0))  # pid, tgid


def own_figures(pid):
    """(user+system seconds, VmHWM KB) of a process stopped at its exit."""
    try:  # nanoseconds on a CPU; the tick-based utime/stime are 10 ms coarse
        with open(f"/proc/{pid}/schedstat") as f:
            cpu = int(f.read().split()[0]) / 1e9
    except OSError:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime, stime
    hwm = "n/a"
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return cpu, hwm


def tree_figures(events, root):
    """(processes started under root, seconds some direct child was alive)."""
    if any(e[0] == "lost" for e in events):
        return "n/a", "n/a"
    tree = {root}
    started = 0
    open_children = {}
    intervals = []
    for kind, ts, x, y, z in events:
        if kind == "fork" and x in tree and y == z:
            tree.add(y)
            started += 1
            if x == root:
                open_children[y] = ts
        elif kind == "exit" and x == y and x in open_children:
            intervals.append((open_children.pop(x), ts))
    alive_ns = 0
    end = 0
    for start, stop in sorted(intervals):
        start = max(start, end)
        if stop > start:
            alive_ns += stop - start
            end = stop
    return started, alive_ns / 1e9


def sampling_sleep(output_file):
    with open(output_file, errors="replace") as f:
        m = re.search(r"\] network_bandwidth\.\.\..*\((\d+\.\d+)s\)", f.read())
    return float(m.group(1)) if m else 0.0


def main():
    output_file, argv = sys.argv[1], sys.argv[2:]
    sock = open_events()
    events, stop = [], threading.Event()
    reader = None
    if sock:
        reader = threading.Thread(target=read_events, args=(sock, events, stop), daemon=True)
        reader.start()
    out = os.open(output_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.dup2(out, 1)
        os.dup2(out, 2)
        devnull = os.open("/dev/null", os.O_RDONLY)
        os.dup2(devnull, 0)
        libc.ptrace(PTRACE_TRACEME, 0, None, None)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    os.close(out)
    own_cpu, own_rss = "n/a", "n/a"
    traced = False
    while True:
        _, status, usage = os.wait4(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        if not os.WIFSTOPPED(status):
            continue
        sig = os.WSTOPSIG(status)
        if not traced:  # the stop after exec
            libc.ptrace(PTRACE_SETOPTIONS, pid, None, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
            at_exec, _ = own_figures(pid)
            traced = True
            sig = 0
        elif status >> 8 == (5 | (PTRACE_EVENT_EXIT << 8)):
            own_cpu, own_rss = own_figures(pid)
            own_cpu -= at_exec
            sig = 0
        elif sig == 5:  # SIGTRAP from ptrace itself
            sig = 0
        libc.ptrace(PTRACE_CONT, pid, None, sig)
    wall = time.monotonic() - start
    processes, alive = "n/a", "n/a"
    if reader:
        time.sleep(0.1)  # the last exit events
        stop.set()
        reader.join()
        processes, alive = tree_figures(events, pid)
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
    tree_cpu = usage.ru_utime + usage.ru_stime
    fmt = lambda v: f"{v:.4f}" if isinstance(v, float) else str(v)
    print(" ".join(f"{k}={fmt(v)}" for k, v in [
        ("status", code), ("wall", wall), ("own_cpu", own_cpu), ("tree_cpu", tree_cpu),
        ("own_rss", own_rss), ("tree_rss", usage.ru_maxrss), ("processes", processes),
        ("alive", alive), ("sleep", sampling_sleep(output_file))]))


if __name__ == "__main__":
    main()
