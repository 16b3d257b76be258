#!/usr/bin/env python3
"""Slow and idle HTTP clients on loopback, and the probes that measure a
server under them. Standard library only; every run is bounded in count and
time and stops by itself.

  slow_clients.py load KIND PORT COUNT SECONDS READY_FILE
      KIND: slow-body   POST with Content-Length 10000, one body byte every 3 s
            slow-header one byte of the request head every 3 s
            idle        one GET /api/health, then the connection stays open
      Holds COUNT connections for SECONDS: one the server closes is opened
      again. Writes "ready" to READY_FILE once COUNT connections are open (or
      after 20 s), and prints what it saw at the end, or when terminated.
  slow_clients.py probe PORT COUNT SECONDS
      COUNT probes spread over SECONDS: GET /api/health, each on a new
      connection with a 1 s time-out. Prints "<answered %> <p99 ms>", where a
      probe without an answer counts as the time-out.
"""
import asyncio
import os
import resource
import signal
import sys
import time

HOST = "127.0.0.1"
DRIP_INTERVAL = 3.0
BODY_LENGTH = 10000
PROBE_TIMEOUT = 1.0
# At most this many connects at once, so that a ramp does not overrun the listen backlog.
CONNECT_CONCURRENCY = 100
RECONNECT_PAUSE = 0.05


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request_head(port, method, path, fields=""):
    return f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n{fields}\r\n".encode()


class Load:
    def __init__(self, kind, port, count, seconds):
        self.kind, self.port, self.count = kind, port, count
        self.end = time.monotonic() + seconds
        self.open = 0
        self.opened = 0
        self.closed_by_server = 0
        self.connect_failures = 0
        self.connect_gate = asyncio.Semaphore(CONNECT_CONCURRENCY)

    def running(self):
        return time.monotonic() < self.end

    async def hold_one(self):
        """One client: a connection kept in the load's shape, opened again when the server closes it."""
        while self.running():
            try:
                async with self.connect_gate:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, self.port), 5)
            except (OSError, asyncio.TimeoutError):
                self.connect_failures += 1
                await asyncio.sleep(RECONNECT_PAUSE)
                continue
            self.opened += 1
            self.open += 1
            try:
                await self.drive(reader, writer)
                if self.running():
                    self.closed_by_server += 1
            except (OSError, asyncio.IncompleteReadError):
                self.closed_by_server += 1
            finally:
                self.open -= 1
                writer.close()
            await asyncio.sleep(RECONNECT_PAUSE)

    async def drive(self, reader, writer):
        """Returns when the server has closed the connection or the load's time is up."""
        if self.kind == "slow-body":
            # With the service's token the body is read, as an upload of the interface's own is.
            token = os.environ.get("FOTARO_TOKEN", "")
            fields = f"X-Fotaro-Token: {token}\r\n" if token else ""
            writer.write(request_head(self.port, "POST", "/api/slow-upload",
                                      f"{fields}Content-Type: application/octet-stream\r\nContent-Length: {BODY_LENGTH}\r\n"))
            await self.drip(reader, writer, b"x" * BODY_LENGTH)
        elif self.kind == "slow-header":
            await self.drip(reader, writer, request_head(self.port, "GET", "/api/health", "X-Slow: 1\r\n"))
        else:
            writer.write(request_head(self.port, "GET", "/api/health"))
            await writer.drain()
            await reader.readuntil(b"\r\n\r\n")  # the answer's head; its short body follows
            await self.wait_closed(reader, self.end - time.monotonic())

    async def drip(self, reader, writer, data):
        for byte in data:
            writer.write(bytes([byte]))
            await writer.drain()
            if await self.wait_closed(reader, min(DRIP_INTERVAL, self.end - time.monotonic())) or not self.running():
                return

    @staticmethod
    async def wait_closed(reader, seconds):
        """True when the server closed the connection within seconds; what it sends is dropped."""
        deadline = time.monotonic() + max(seconds, 0)
        while (left := deadline - time.monotonic()) > 0:
            try:
                if not await asyncio.wait_for(reader.read(65536), left):
                    return True
            except asyncio.TimeoutError:
                return False
        return False


async def run_load(kind, port, count, seconds, ready_file):
    load = Load(kind, port, count, seconds)
    clients = [asyncio.create_task(load.hold_one()) for _ in range(count)]
    ramp_end = time.monotonic() + 20
    while load.opened < count and time.monotonic() < ramp_end and load.running():
        await asyncio.sleep(0.1)
    with open(ready_file, "w") as ready:
        ready.write(f"ready {load.open}\n")
    stopped = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopped.set)
    stop = asyncio.create_task(stopped.wait())
    all_clients = asyncio.gather(*clients, return_exceptions=True)
    await asyncio.wait([stop, all_clients], return_when=asyncio.FIRST_COMPLETED)
    stop.cancel()
    all_clients.cancel()
    await asyncio.gather(all_clients, return_exceptions=True)
    print(f"{kind}: {count} clients, {load.opened} connections opened, {load.closed_by_server} closed by the server, "
          f"{load.connect_failures} failed connects")


async def one_probe(port):
    """Milliseconds to a 200 answer on a new connection, or None."""
    start = time.monotonic()
    writer = None
    try:
        async def exchange():
            nonlocal writer
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request_head(port, "GET", "/api/health", "Connection: close\r\n"))
            await writer.drain()
            return await reader.read()
        answer = await asyncio.wait_for(exchange(), PROBE_TIMEOUT)
        return (time.monotonic() - start) * 1000 if answer.startswith(b"HTTP/1.1 200") else None
    except (OSError, asyncio.TimeoutError):
        return None
    finally:
        if writer:
            writer.close()


async def run_probes(port, count, seconds):
    async def probe_at(delay):
        await asyncio.sleep(delay)
        return await one_probe(port)
    results = await asyncio.gather(*(probe_at(i * seconds / count) for i in range(count)))
    latencies = sorted(r if r is not None else PROBE_TIMEOUT * 1000 for r in results)
    answered = sum(r is not None for r in results)
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"{100.0 * answered / count:.1f} {p99:.1f}")


def main(argv):
    raise_open_file_limit()
    if len(argv) == 7 and argv[1] == "load" and argv[2] in ("slow-body", "slow-header", "idle"):
        asyncio.run(run_load(argv[2], int(argv[3]), int(argv[4]), float(argv[5]), argv[6]))
    elif len(argv) == 5 and argv[1] == "probe":
        asyncio.run(run_probes(int(argv[2]), int(argv[3]), float(argv[4])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
