#!/usr/bin/python3
"""An aioice connection as a test peer, driven by lines on stdin and stdout.

A description is the lines "ufrag U", "pwd P", one "candidate C" per candidate, "done".

peer mode (--controlling 0|1): prints its description, reads the test's, connects,
prints "connected" and its final role (0 or 1), answers the first datagram it receives
with "pong:" and the datagram, prints "received" and the datagram, and keeps answering
checks until stdin closes. A failure prints "failed" and the error.

pair mode: for every line "run" on stdin, connects two fresh aioice connections to each
other over loopback and prints "seconds" and the time from start to both connected.
"""

import argparse
import asyncio
import sys
import time

import aioice
import aioice.ice

# aioice leaves loopback addresses out of its host candidates; the tests run on loopback.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def emit(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


async def read_line():
    return await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


def description(conn):
    return {
        "ufrag": conn.local_username,
        "pwd": conn.local_password,
        "candidates": [c.to_sdp() for c in conn.local_candidates],
    }


def emit_description(conn):
    d = description(conn)
    emit("ufrag", d["ufrag"])
    emit("pwd", d["pwd"])
    for c in d["candidates"]:
        emit("candidate", c)
    emit("done")


async def read_description():
    d = {"candidates": []}
    while True:
        line = (await read_line()).rstrip("\n")
        if not line or line == "done":
            return d
        key, _, value = line.partition(" ")
        if key == "candidate":
            d["candidates"].append(value)
        else:
            d[key] = value


async def apply(conn, remote):
    conn.remote_username = remote["ufrag"]
    conn.remote_password = remote["pwd"]
    for line in remote["candidates"]:
        if line.startswith("candidate:"):
            line = line[len("candidate:"):]
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(line))
    await conn.add_remote_candidate(None)


async def peer(controlling):
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    emit_description(conn)
    await apply(conn, await read_description())
    try:
        await asyncio.wait_for(conn.connect(), 10)
    except Exception as e:  # reported to the test, which fails
        emit("failed", repr(e))
        return
    emit("connected", int(conn.ice_controlling))
    data = await asyncio.wait_for(conn.recv(), 10)
    await conn.send(b"pong:" + data)
    emit("received", data.decode())
    await read_line()
    await conn.close()


async def pair():
    while True:
        line = await read_line()
        if not line or line.strip() != "run":
            return
        start = time.perf_counter()
        a = aioice.Connection(ice_controlling=True, components=1, use_ipv6=False)
        b = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False)
        await asyncio.gather(a.gather_candidates(), b.gather_candidates())
        await apply(a, description(b))
        await apply(b, description(a))
        await asyncio.gather(a.connect(), b.connect())
        seconds = time.perf_counter() - start
        await asyncio.gather(a.close(), b.close())
        emit("seconds", seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["peer", "pair"])
    parser.add_argument("--controlling", type=int, default=0)
    args = parser.parse_args()
    if args.mode == "peer":
        asyncio.run(peer(bool(args.controlling)))
    else:
        asyncio.run(pair())


if __name__ == "__main__":
    main()
