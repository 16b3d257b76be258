#!/usr/bin/python3
"""Holds a loopback port for the rest of a CTest run.

While the preferred port is held, every program the parallel black-box tests
start takes a system port: none of them can probe the preferred port free and
then lose it to another test's program before binding.

  hold_port.py hold <port> <pid file>   returns once the port is held
  hold_port.py release <pid file>

The holder asks for address and port reuse, as BusyPreferredPort's own holder
does, so that test can still take the port beside it; the program's probe asks
for neither and finds the port taken. The holder accepts no connection and ends
by itself once the ctest that started it is gone (or after three hours).
"""
import os
import signal
import socket
import sys
import time

MAX_SECONDS = 3 * 3600


def hold(port, pid_file):
    watched = os.getppid()  # the ctest process
    ready_read, ready_write = os.pipe()
    if os.fork() > 0:
        os.close(ready_write)
        answer = os.read(ready_read, 200).decode()
        print(answer)
        return 0 if answer.startswith(("held", "taken")) else 1
    os.close(ready_read)
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    # Off ctest's output pipes, or ctest would wait for this process to end.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
    except OSError as error:
        # Another program listens there: the port is just as unavailable.
        os.write(ready_write, f"taken: port {port} is in use by another program ({error})".encode())
        os._exit(0)
    with open(pid_file + ".tmp", "w") as out:
        out.write(str(os.getpid()))
    os.replace(pid_file + ".tmp", pid_file)
    os.write(ready_write, f"held: port {port} by pid {os.getpid()}".encode())
    os.close(ready_write)
    deadline = time.monotonic() + MAX_SECONDS
    while time.monotonic() < deadline and running(watched):
        time.sleep(1)
    os._exit(0)


def running(pid):
    """True while the process exists and is not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def release(pid_file):
    try:
        with open(pid_file) as source:
            pid = int(source.read())
    except (OSError, ValueError):
        print("nothing held")
        return 0
    os.unlink(pid_file)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    for _ in range(100):
        if not running(pid):
            break
        time.sleep(0.05)
    print(f"released pid {pid}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "hold":
        sys.exit(hold(int(sys.argv[2]), sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "release":
        sys.exit(release(sys.argv[2]))
    sys.exit(__doc__)
