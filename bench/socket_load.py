#!/usr/bin/env python3
"""socket_load.py: sockets and CPU figures for bench/discover_load.sh.

  socket_load.py hold PAIRS PORT       listen on 127.0.0.1:PORT and hold PAIRS connected pairs
                                       (2 x PAIRS sockets); prints "ready" and the count, then
                                       sleeps until it is ended (at most a day)
  socket_load.py timewait COUNT PORT   COUNT connections to a new listener on 127.0.0.1:PORT,
                                       each closed by this side first: COUNT sockets left in
                                       TIME_WAIT for the kernel's 60 s; prints how many it made
  socket_load.py cpu RUNS CMD...       runs CMD RUNS times (its output discarded) and prints the
                                       median CPU milliseconds (user + system) of one run
"""
import os
import resource
import socket
import statistics
import subprocess
import sys
import time


def listener(port, backlog):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    return s


def hold(pairs, port):
    srv = listener(port, 4096)
    held = []
    for _ in range(pairs):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        a, _ = srv.accept()
        held += [c, a]
    print("ready", len(held), flush=True)
    time.sleep(86400)


def timewait(count, port):
    srv = listener(port, 4096)
    made = 0
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        a, _ = srv.accept()
        c.close()  # this side closes first and keeps the TIME_WAIT
        a.close()
        made += 1
    srv.close()
    print(made, flush=True)


def cpu(runs, cmd):
    samples = []
    for _ in range(runs):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, ru = os.wait4(p.pid, 0)
        samples.append((ru.ru_utime + ru.ru_stime) * 1000.0)
    print("%.1f" % statistics.median(samples), flush=True)


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "timewait":
        timewait(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "cpu":
        cpu(int(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
