#!/usr/bin/python3
"""Interoperability cases of the peer connection.

    interop_test.py PEER loopback   two peerlink_peer processes on 127.0.0.1, each side
                                    offering in turn
    interop_test.py PEER aiortc     one peerlink_peer against aiortc, each side offering
                                    in turn, inside a network namespace made here (aiortc
                                    skips loopback addresses, so the namespace's lo gets
                                    one more address)

Each case checks that the connection comes up (DTLS-SRTP), that Opus RTP flows both
ways and that a data channel echoes messages. On failure it prints the signalling, the
descriptions and the peers' stderr.
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import traceback

CASE_TIMEOUT = 40  # seconds for one case, end to end
PEER_TIMEOUT = 25  # the peer's own bound on its checks
PACKETS = 100  # RTP packets each peerlink_peer sends, 20 ms apart
MESSAGES = 5  # data-channel messages the offering side sends and expects back
NS_ADDRESS = "10.213.0.1"


class Peer:
    """A peerlink_peer process: JSON lines in and out, stderr kept in a file."""

    def __init__(self, binary, name, role, bind):
        self.binary = binary
        self.name = name
        self.role = role
        self.bind = bind
        self.proc = None
        self.stderr = tempfile.TemporaryFile()
        self.result = None
        self.lines = []  # every line it printed, in order

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.binary, "--role", self.role, "--bind", self.bind,
            "--packets", str(PACKETS), "--messages", str(MESSAGES),
            "--timeout", str(PEER_TIMEOUT),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=self.stderr)

    async def messages(self):
        """Its output lines as they come; the result line is kept, not yielded."""
        async for raw in self.proc.stdout:
            text = raw.decode(errors="replace").strip()
            if not text:
                continue
            try:
                msg = json.loads(text)
            except ValueError:
                self.lines.append({"type": "unparsed", "text": text})
                continue
            self.lines.append(msg)
            if msg.get("type") == "result":
                self.result = msg
                continue
            yield msg

    def send(self, msg):
        try:
            self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        except (BrokenPipeError, ConnectionResetError):
            pass

    def close_input(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, ConnectionResetError):
            pass

    async def finish(self, timeout=10):
        """Its exit code, killing it if it does not end in time."""
        try:
            return await asyncio.wait_for(self.proc.wait(), timeout)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
            return None

    def kill(self):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def diagnostics(self):
        out = [f"--- {self.name} ({self.role}, bound to {self.bind}), exit "
               f"{self.proc.returncode if self.proc else 'not started'}"]
        for msg in self.lines:
            if msg.get("type") in ("offer", "answer"):
                out.append(f"{msg['type']} SDP:\n{msg['sdp']}")
            else:
                out.append(json.dumps(msg))
        out.append(f"--- {self.name} stderr:\n{self.stderr_text()}")
        return "\n".join(out)


def check_peer_result(peer, expect_echoes, faults):
    r = peer.result
    if r is None:
        faults.append(f"{peer.name}: no result line")
        return
    if not r.get("ok"):
        faults.append(f"{peer.name}: {r.get('faults')}")
    if not r.get("connected"):
        faults.append(f"{peer.name}: not connected")
    if r.get("rtp_received", 0) < PACKETS // 2:
        faults.append(f"{peer.name}: {r.get('rtp_received')} RTP packets received")
    if expect_echoes and r.get("dc_messages") != MESSAGES:
        faults.append(f"{peer.name}: {r.get('dc_messages')} data-channel messages of {MESSAGES}")


# Two peerlink_peer processes.

async def relay(src, dst):
    async for msg in src.messages():
        dst.send(msg)
        if msg.get("type") == "done":
            dst.close_input()  # done is the last line
    dst.close_input()


async def two_peers(binary, a_offers):
    a = Peer(binary, "A", "offerer" if a_offers else "answerer", "127.0.0.1")
    b = Peer(binary, "B", "answerer" if a_offers else "offerer", "127.0.0.1")
    faults = []
    try:
        await a.start()
        await b.start()
        await asyncio.wait_for(asyncio.gather(relay(a, b), relay(b, a)), CASE_TIMEOUT)
        for p in (a, b):
            code = await p.finish()
            if code != 0:
                faults.append(f"{p.name}: exit code {code}")
    except asyncio.TimeoutError:
        faults.append(f"no end within {CASE_TIMEOUT} s")
    finally:
        a.kill()
        b.kill()
        for p in (a, b):
            if p.proc:
                await p.proc.wait()
    for p in (a, b):
        check_peer_result(p, True, faults)
    return faults, [a, b]


# One peerlink_peer against aiortc.

def with_candidates(sdp, candidates):
    """The description with the trickled candidates in each media section."""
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


async def aiortc_case(binary, ours_offers, trickle=True):
    import fractions
    import math

    import av
    from aiortc import (RTCConfiguration, RTCPeerConnection, RTCSessionDescription)
    from aiortc.mediastreams import AudioStreamTrack, MediaStreamError

    class Tone(AudioStreamTrack):
        """A 440 Hz tone in the frames the base class paces."""

        def __init__(self):
            super().__init__()
            self.frames = 0

        async def recv(self):
            frame = await super().recv()
            rate = frame.sample_rate
            samples = frame.samples
            start = self.frames * samples
            data = bytearray()
            for i in range(samples):
                v = int(8000 * math.sin(2 * math.pi * 440 * (start + i) / rate))
                data += v.to_bytes(2, "little", signed=True)
            tone = av.AudioFrame(format="s16", layout="mono", samples=samples)
            tone.planes[0].update(bytes(data))
            tone.sample_rate = rate
            tone.pts = frame.pts
            tone.time_base = fractions.Fraction(1, rate)
            self.frames += 1
            return tone

    ours = Peer(binary, "peerlink", "offerer" if ours_offers else "answerer", NS_ADDRESS)
    faults = []
    log = []  # what the aiortc side sent and saw
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tone = Tone()
    received = {"frames": 0, "echoes": 0, "echoed": 0}
    states = []
    inbox = asyncio.Queue()
    readers = []

    @pc.on("connectionstatechange")
    def on_state():
        states.append(pc.connectionState)

    async def count_frames(track):
        try:
            while True:
                await track.recv()
                received["frames"] += 1
        except MediaStreamError:
            pass

    @pc.on("track")
    def on_track(track):
        log.append(f"aiortc: remote {track.kind} track")
        if track.kind == "audio":
            readers.append(asyncio.ensure_future(count_frames(track)))

    @pc.on("datachannel")
    def on_datachannel(channel):
        log.append(f"aiortc: remote data channel {channel.label!r}")

        @channel.on("message")
        def on_message(message):
            channel.send(message)
            received["echoed"] += 1

    async def read_ours():
        async for msg in ours.messages():
            await inbox.put(msg)
        await inbox.put({"type": "eof"})

    async def next_of(*types):
        while True:
            msg = await inbox.get()
            if msg["type"] in types:
                return msg
            if msg["type"] == "eof":
                raise RuntimeError(f"peerlink_peer ended while waiting for {types}")
            got.append(msg)

    got = []  # lines of ours taken out of turn

    async def ours_candidates():
        """Our candidates until gathering ends."""
        found = [m["candidate"] for m in got if m["type"] == "candidate"]
        if any(m["type"] == "gathered" for m in got):
            return found
        while True:
            msg = await next_of("candidate", "gathered")
            if msg["type"] == "gathered":
                return found
            found.append(msg["candidate"])

    def send_aiortc_description():
        desc = pc.localDescription
        log.append(f"aiortc {desc.type} SDP:\n{desc.sdp}")
        ours.send({"type": desc.type, "sdp": desc.sdp})
        # aiortc does not trickle: its candidates are in its description, and are also
        # sent as candidate lines unless the case takes them from the description only.
        for line in desc.sdp.splitlines() if trickle else []:
            if line.startswith("a=candidate:"):
                ours.send({"type": "candidate", "candidate": line[2:]})

    async def run():
        await ours.start()
        readers.append(asyncio.ensure_future(read_ours()))
        chat = None
        if ours_offers:
            offer = await next_of("offer")
            sdp = with_candidates(offer["sdp"], await ours_candidates())
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
            pc.addTrack(tone)
            await pc.setLocalDescription(await pc.createAnswer())
            send_aiortc_description()
        else:
            pc.addTrack(tone)
            chat = pc.createDataChannel("chat")
            await pc.setLocalDescription(await pc.createOffer())
            send_aiortc_description()
            answer = await next_of("answer")
            sdp = with_candidates(answer["sdp"], await ours_candidates())
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

        while pc.connectionState != "connected":
            if pc.connectionState == "failed":
                raise RuntimeError("aiortc: connection failed")
            await asyncio.sleep(0.05)
        log.append("aiortc: connected")

        if chat is not None:
            echoes = asyncio.Queue()
            chat.on("message", lambda m: echoes.put_nowait(m))
            while chat.readyState != "open":
                await asyncio.sleep(0.02)
            for i in range(MESSAGES):
                text = f"ping {i}"
                chat.send(text)
                echo = await echoes.get()
                if echo != text:
                    raise RuntimeError(f"aiortc: echo {echo!r} for {text!r}")
                received["echoes"] += 1

        while received["frames"] < PACKETS // 2:
            await asyncio.sleep(0.05)
        # Our result line comes before our done.
        await next_of("done")
        ours.send({"type": "done"})
        ours.close_input()

    try:
        await asyncio.wait_for(run(), CASE_TIMEOUT)
        code = await ours.finish()
        if code != 0:
            faults.append(f"peerlink: exit code {code}")
    except asyncio.TimeoutError:
        faults.append(f"no end within {CASE_TIMEOUT} s (aiortc state {pc.connectionState}, "
                      f"{received})")
    except Exception as e:  # noqa: BLE001 — reported as the case's fault
        faults.append(f"{type(e).__name__}: {e}")
        log.append(traceback.format_exc())
    finally:
        await pc.close()
        ours.kill()
        if ours.proc:
            await ours.proc.wait()
        for t in readers:
            t.cancel()
    check_peer_result(ours, ours_offers, faults)
    if received["frames"] < PACKETS // 2:
        faults.append(f"aiortc: {received['frames']} audio frames received")
    if tone.frames == 0:
        faults.append("aiortc: the tone track was never read")
    if ours_offers and received["echoed"] != MESSAGES:
        faults.append(f"aiortc: echoed {received['echoed']} messages of {MESSAGES}")
    if not ours_offers and received["echoes"] != MESSAGES:
        faults.append(f"aiortc: {received['echoes']} echoes of {MESSAGES}")
    log.append(f"aiortc: states {states}, {received}, {tone.frames} tone frames sent")
    return faults, [ours], log


# The cases. An expected failure names its reason; it passes while it fails.

LOOPBACK_CASES = [
    ("A offers", lambda b: two_peers(b, a_offers=True), None),
    ("B offers", lambda b: two_peers(b, a_offers=False), None),
]
AIORTC_CASES = [
    ("peerlink offers to aiortc", lambda b: aiortc_case(b, ours_offers=True), None),
    ("aiortc offers to peerlink", lambda b: aiortc_case(b, ours_offers=False), None),
    ("aiortc offers, its candidates only in the offer",
     lambda b: aiortc_case(b, ours_offers=False, trickle=False), None),
]


def quiet_closed_transport(loop, context):
    """Drops the ConnectionError of aiortc's sending tasks that outlive its close."""
    exc = context.get("exception")
    if isinstance(exc, ConnectionError):
        return
    loop.default_exception_handler(context)


async def run_cases(binary, cases):
    asyncio.get_running_loop().set_exception_handler(quiet_closed_transport)
    failed = 0
    for name, case, xfail in cases:
        outcome = await case(binary)
        faults, peers = outcome[0], outcome[1]
        log = outcome[2] if len(outcome) > 2 else []
        if faults and xfail:
            print(f"XFAIL {name}: {xfail}\n  faults: {faults}", flush=True)
        elif faults:
            failed += 1
            print(f"FAIL {name}:", flush=True)
            for f in faults:
                print(f"  {f}")
            for line in log:
                print(line)
            for p in peers:
                print(p.diagnostics())
            sys.stdout.flush()
        elif xfail:
            failed += 1
            print(f"XPASS {name} (expected to fail: {xfail})", flush=True)
        else:
            results = [p.result for p in peers]
            print(f"PASS {name}: {json.dumps(results)}", flush=True)
            for line in log[-1:]:
                print(f"  {line}", flush=True)
    return failed


def in_namespace(binary):
    """Runs the aiortc cases in a namespace of their own; removes it after."""
    ns = f"zt-interop-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    # nsenter switches the network namespace alone; `ip -n` and `ip netns exec` also
    # remount "/", which a chroot refuses.
    inside = ["nsenter", f"--net=/run/netns/{ns}"]
    try:
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(inside + ["ip", "addr", "add", f"{NS_ADDRESS}/32", "dev", "lo"],
                       check=True)
        return subprocess.run(inside + [sys.executable, os.path.abspath(__file__), binary,
                                        "aiortc-inside"]).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns])


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, group = sys.argv[1], sys.argv[2]
    if group == "loopback":
        return 1 if asyncio.run(run_cases(binary, LOOPBACK_CASES)) else 0
    if group == "aiortc":
        return in_namespace(binary)
    if group == "aiortc-inside":
        return 1 if asyncio.run(run_cases(binary, AIORTC_CASES)) else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
