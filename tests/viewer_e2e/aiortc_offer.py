#!/usr/bin/python3
"""aiortc offers H.264 to the real viewer, in a network namespace of its own.

    aiortc_offer.py ZARNU_CLIENT

Starts `ZARNU_CLIENT --viewer` with its line protocol on its standard streams (headless:
Qt's offscreen platform, the CPU renderer), sends it "hello" and aiortc's offer (H.264 only,
its candidates in the description), relays the viewer's trickled candidates to aiortc, and
waits for a status line that says Connected, 640 x 480 and "H.264" with pictures coming;
then "stop", one "closed" line with "stop", and the viewer's exit. aiortc leaves 127.0.0.0/8
out of its candidates, hence the namespace with an address on its loopback device. Exit 0
when it all happened, 1 when not, 77 when this machine cannot make the namespace.
"""

import asyncio
import json
import os
import subprocess
import sys
import time

NS_ADDRESS = "10.99.0.1"
PLAY_TIMEOUT = 60


def line(tag, content=None):
    message = {"t": tag} if content is None else {"t": tag, "d": content}
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


def with_candidates(sdp, candidates):
    """The description with the candidates in its media section."""
    lines = sdp.replace("\r\n", "\n").rstrip("\n").split("\n")
    lines += [f"a={c}" for c in candidates]
    return "\r\n".join(lines) + "\r\n"


async def inside(binary):
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
    from aiortc.mediastreams import VideoStreamTrack
    from aiortc.sdp import candidate_from_sdp

    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZARNU_RENDERER="cpu")
    viewer = await asyncio.create_subprocess_exec(
        binary, "--viewer", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, env=env)
    errors = []

    async def keep_stderr():
        async for raw in viewer.stderr:
            errors.append(raw.decode(errors="replace").rstrip())

    stderr_task = asyncio.ensure_future(keep_stderr())
    viewer.stdin.write(line("hello", {
        "streamer": {"id": 5, "username": "aiortc"}, "title": "from aiortc",
        "ice": {"stun": [], "turn_url": None, "turn_username": None, "turn_credential": None,
                "force_relay": False},
        "window": None, "fullscreen": False, "show_stats": True, "delay_ms": 150,
        "delay_auto": True, "volume": 0.8}))

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    transceiver = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
    transceiver.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                     if c.mimeType == "video/H264"])
    await pc.setLocalDescription(await pc.createOffer())
    viewer.stdin.write(line("offer", {"sdp": pc.localDescription.sdp}))
    await viewer.stdin.drain()

    faults, statuses, closes, pending = [], [], [], []
    playing = False
    deadline = time.monotonic() + PLAY_TIMEOUT
    while True:
        left = deadline - time.monotonic()
        try:
            raw = pending.pop(0) if pending else await asyncio.wait_for(
                viewer.stdout.readline(), max(left, 0.1))
        except asyncio.TimeoutError:
            faults.append("timed out")
            break
        if not raw:
            break
        message = json.loads(raw)
        tag, content = message["t"], message.get("d")
        if tag == "answer":
            # The candidates that follow at once go into the description: aiortc checks a
            # pair added before it has applied the answer without the remote password.
            found = []
            while True:
                try:
                    more = await asyncio.wait_for(viewer.stdout.readline(), 0.5)
                except asyncio.TimeoutError:
                    break
                if not more:
                    break
                extra = json.loads(more)
                if extra["t"] != "ice":
                    pending.append(more)
                    break
                found.append(json.loads(extra["d"]["candidate"])["candidate"])
            await pc.setRemoteDescription(
                RTCSessionDescription(sdp=with_candidates(content["sdp"], found), type="answer"))
        elif tag == "ice":
            init = json.loads(content["candidate"])
            text = init["candidate"]
            candidate = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:")
                                           else text)
            candidate.sdpMid = transceiver.mid
            candidate.sdpMLineIndex = 0
            await pc.addIceCandidate(candidate)
        elif tag == "status":
            statuses.append(content)
            if (not playing and content["link"] == "Connected" and content["width"] == 640
                    and content["height"] == 480 and content["codec"] == "H.264"
                    and content["fps"] > 0):
                playing = True
                viewer.stdin.write(line("stop"))
                viewer.stdin.write(line("stop"))
                await viewer.stdin.drain()
        elif tag == "closed":
            closes.append(content["reason"])
        if time.monotonic() > deadline:
            faults.append("timed out")
            break
    try:
        code = await asyncio.wait_for(viewer.wait(), 5)
    except asyncio.TimeoutError:
        viewer.kill()
        code = await viewer.wait()
        faults.append("the viewer did not exit")
    await stderr_task
    await pc.close()

    if not playing:
        faults.append("no status line showed the stream playing")
    if closes != ["stop"]:
        faults.append(f"closed lines: {closes}")
    if code != 0:
        faults.append(f"exit code {code}")
    for s in statuses[-3:]:
        print("status", json.dumps(s), flush=True)
    if faults:
        print("FAIL:", "; ".join(faults), flush=True)
        for e in errors[-40:]:
            print("  viewer:", e, flush=True)
        return 1
    print("PASS: the viewer played aiortc's H.264 and closed once", flush=True)
    return 0


def in_namespace(binary):
    ns = f"zt-viewer-aiortc-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", ns]).returncode != 0:
        print("SKIP: no network namespace here", flush=True)
        return 77
    enter = ["nsenter", f"--net=/run/netns/{ns}"]
    try:
        subprocess.run(enter + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(enter + ["ip", "addr", "add", f"{NS_ADDRESS}/32", "dev", "lo"], check=True)
        return subprocess.run(enter + [sys.executable, os.path.abspath(__file__), binary,
                                       "inside"]).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns])


def main():
    if len(sys.argv) == 3 and sys.argv[2] == "inside":
        return asyncio.run(inside(sys.argv[1]))
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return in_namespace(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
