"""Ports for the Python tests and the shell scripts, by the rule of free_port.hpp.

A port handed out lies from LOWEST_PORT up, outside the kernel's ephemeral range (so that no
outgoing connection takes it), is reserved across processes by binding the abstract local
socket "\\0lumetra-test-port-<port>" (shared with the C++ tests' free_port()), and was free
on 127.0.0.1 once reserved. A reservation lasts as long as the process that holds it.

In Python: `from free_port import free_port` (the reservation is held until the process ends).
From a shell script, where the process that reserves must outlive the command substitution:

    python3 free_port.py --hold N --while-pid PID

prints N ports, one a line, then holds them until process PID has ended.
"""

import argparse
import os
import random
import socket
import select

LOWEST_PORT = 20000
HIGHEST_PORT = 65535
_held = []
_next = None


def ephemeral_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(word) for word in f.read().split())
        if first <= last <= HIGHEST_PORT:
            return first, last
    except (OSError, ValueError):
        pass
    return 32768, 60999


def candidate_ports():
    first, last = ephemeral_port_range()
    return [p for p in range(LOWEST_PORT, HIGHEST_PORT + 1) if p < first or p > last]


def reserve_port(port):
    """Reserves `port` for this process when no process holds it and it can be bound."""
    reservation = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        reservation.bind("\0lumetra-test-port-%d" % port)
    except OSError:
        reservation.close()
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            reservation.close()
            return False
    _held.append(reservation)
    return True


def free_port():
    """A port outside the ephemeral range, free when reserved, held until this process ends."""
    global _next
    candidates = candidate_ports()
    if not candidates:
        raise RuntimeError("no port from %d up lies outside the ephemeral range" % LOWEST_PORT)
    if _next is None:
        _next = random.SystemRandom().randrange(len(candidates))
    for _ in range(len(candidates)):
        port = candidates[_next % len(candidates)]
        _next = (_next + 1) % len(candidates)
        if reserve_port(port):
            return port
    raise RuntimeError("every port outside the ephemeral range is taken")


def _wait_for_end(pid):
    """Returns when process `pid` has ended (at once when there is no such process)."""
    try:
        watched = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    with os.fdopen(watched) as f:
        select.select([f], [], [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hold", type=int, default=1, metavar="N")
    parser.add_argument("--while-pid", type=int, required=True, metavar="PID")
    args = parser.parse_args()
    ports = [free_port() for _ in range(args.hold)]
    print("\n".join(str(port) for port in ports), flush=True)
    # Let go of the caller's streams, so that a command substitution reading the ports ends
    # and nothing waits on this process's output.
    quiet = os.open(os.devnull, os.O_RDWR)
    for stream in (0, 1, 2):
        os.dup2(quiet, stream)
    _wait_for_end(args.while_pid)


if __name__ == "__main__":
    main()
