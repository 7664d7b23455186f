#!/usr/bin/python3
"""Join to first audio between two aiortc peer connections, the reference of
zarnu_bench_voice_join_aiortc.

    voice_join_aiortc.py RUNS

Each run builds an offering and an answering RTCPeerConnection, each with a tone track,
signals them in this process (aiortc puts its candidates in its descriptions), and times
from the start of the link (the offerer built, its track added, its offer created) to the
first audio frame the answerer decodes from the offerer's track. Prints one line
"join_ms <milliseconds>" per run, or "fault <text>". Needs an address that is not
loopback (aiortc leaves 127.0.0.0/8 out of its candidates).
"""

import asyncio
import fractions
import math
import sys
import time

import av
from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.mediastreams import AudioStreamTrack

RUN_TIMEOUT = 20


class Tone(AudioStreamTrack):
    """A 1 kHz tone in the frames the base class paces."""

    def __init__(self):
        super().__init__()
        self.sent = 0

    async def recv(self):
        frame = await super().recv()
        rate, samples = frame.sample_rate, frame.samples
        start = self.sent * samples
        data = bytearray()
        for i in range(samples):
            v = int(12000 * math.sin(2 * math.pi * 1000 * (start + i) / rate))
            data += v.to_bytes(2, "little", signed=True)
        tone = av.AudioFrame(format="s16", layout="mono", samples=samples)
        tone.planes[0].update(bytes(data))
        tone.sample_rate = rate
        tone.pts = frame.pts
        tone.time_base = fractions.Fraction(1, rate)
        self.sent += 1
        return tone


async def one_run():
    heard = asyncio.get_running_loop().create_future()
    answerer = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @answerer.on("track")
    def on_track(track):
        async def first_frame():
            try:
                await track.recv()
                if not heard.done():
                    heard.set_result(time.monotonic())
            except Exception as e:  # noqa: BLE001 — reported as the run's fault
                if not heard.done():
                    heard.set_exception(e)
        asyncio.ensure_future(first_frame())

    start = time.monotonic()
    offerer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    offerer.addTrack(Tone())
    try:
        await offerer.setLocalDescription(await offerer.createOffer())
        await answerer.setRemoteDescription(offerer.localDescription)
        answerer.addTrack(Tone())
        await answerer.setLocalDescription(await answerer.createAnswer())
        await offerer.setRemoteDescription(answerer.localDescription)
        at = await asyncio.wait_for(heard, RUN_TIMEOUT)
        return (at - start) * 1000.0
    finally:
        await offerer.close()
        await answerer.close()


def quiet_closed_transport(loop, context):
    """Drops the ConnectionError of aiortc's sending tasks that outlive its close."""
    if isinstance(context.get("exception"), ConnectionError):
        return
    loop.default_exception_handler(context)


async def main(runs):
    asyncio.get_running_loop().set_exception_handler(quiet_closed_transport)
    for _ in range(runs):
        try:
            print(f"join_ms {await one_run():.3f}", flush=True)
        except Exception as e:  # noqa: BLE001
            print(f"fault {type(e).__name__}: {e}", flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1))
