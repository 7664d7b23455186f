#!/usr/bin/python3
"""The aiortc side of zarnu_bench_peerlink_connect: one JSON command a line on stdin, one
JSON reply a line on stdout. Needs an address that is not loopback (aiortc leaves
127.0.0.0/8 out of its candidates).

    {"cmd": "pair"}
        an aiortc offerer and answerer, each with an audio track, signalled in this process
        (aiortc puts its candidates in its descriptions); times from the offerer applying
        the answer to both connected, and from making the two connections:
        {"pair_ms": milliseconds, "whole_ms": milliseconds} or {"fault": text}
    {"cmd": "answer", "sdp": offer, "candidates": ["candidate:...", ...]}
        an aiortc answerer with an audio track for that offer (the candidates put in its
        media sections): {"answer": sdp}, then once connected {"connected_ns": the
        CLOCK_MONOTONIC time of the change}, or {"fault": text}
    {"cmd": "close"}
        closes the answerer: {"closed": true}
"""

import asyncio
import json
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack

CONNECT_TIMEOUT = 10


def connected_future(pc):
    """Resolves with the monotonic time of the connection's change to connected."""
    done = asyncio.get_running_loop().create_future()

    @pc.on("connectionstatechange")
    def on_state():
        if done.done():
            return
        if pc.connectionState == "connected":
            done.set_result(time.monotonic_ns())
        elif pc.connectionState == "failed":
            done.set_exception(RuntimeError("connection failed"))

    return done


async def pair():
    began = time.monotonic_ns()
    offerer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    answerer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    up = [connected_future(offerer), connected_future(answerer)]
    try:
        offerer.addTrack(AudioStreamTrack())
        await offerer.setLocalDescription(await offerer.createOffer())
        await answerer.setRemoteDescription(offerer.localDescription)
        answerer.addTrack(AudioStreamTrack())
        await answerer.setLocalDescription(await answerer.createAnswer())
        start = time.monotonic_ns()
        await offerer.setRemoteDescription(answerer.localDescription)
        times = await asyncio.wait_for(asyncio.gather(*up), CONNECT_TIMEOUT)
        return {"pair_ms": (max(times) - start) / 1e6, "whole_ms": (max(times) - began) / 1e6}
    finally:
        await offerer.close()
        await answerer.close()


def with_candidates(sdp, candidates):
    """The description with the candidates in each media section."""
    lines = sdp.replace("\r\n", "\n").rstrip("\n").split("\n")
    extra = [f"a={c}" for c in candidates] + ["a=end-of-candidates"]
    out, in_media = [], False
    for line in lines:
        if line.startswith("m=") and in_media:
            out.extend(extra)
        in_media = in_media or line.startswith("m=")
        out.append(line)
    if in_media:
        out.extend(extra)
    return "\r\n".join(out) + "\r\n"


class Answerer:
    def __init__(self):
        self.pc = None
        self.watch = None

    async def answer(self, offer, candidates, reply):
        await self.close()
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        up = connected_future(self.pc)
        sdp = with_candidates(offer, candidates)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        self.pc.addTrack(AudioStreamTrack())
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        reply({"answer": self.pc.localDescription.sdp})

        async def report():
            try:
                reply({"connected_ns": await asyncio.wait_for(up, CONNECT_TIMEOUT)})
            except Exception as e:  # noqa: BLE001 — the run's fault
                reply({"fault": f"{type(e).__name__}: {e}"})

        self.watch = asyncio.ensure_future(report())

    async def close(self):
        if self.watch:
            self.watch.cancel()
            self.watch = None
        if self.pc:
            await self.pc.close()
            self.pc = None


def quiet_closed_transport(loop, context):
    """Drops the ConnectionError of aiortc's sending tasks that outlive its close."""
    if isinstance(context.get("exception"), ConnectionError):
        return
    loop.default_exception_handler(context)


async def main():
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(quiet_closed_transport)

    def reply(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    answerer = Answerer()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        try:
            cmd = json.loads(line)
            if cmd["cmd"] == "pair":
                reply(await pair())
            elif cmd["cmd"] == "answer":
                await answerer.answer(cmd["sdp"], cmd.get("candidates", []), reply)
            elif cmd["cmd"] == "close":
                await answerer.close()
                reply({"closed": True})
            else:
                reply({"fault": f"unknown command {cmd['cmd']!r}"})
        except Exception as e:  # noqa: BLE001 — reported, the next command runs
            reply({"fault": f"{type(e).__name__}: {e}"})
    await answerer.close()


if __name__ == "__main__":
    asyncio.run(main())
