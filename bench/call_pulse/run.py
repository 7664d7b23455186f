#!/usr/bin/python3
"""A two-person call as its users hear it, beside a plain Opus + UDP loopback with the same
device buffers, in one run.

    python3 bench/call_pulse/run.py CLIENT [--reference BIN]

CLIENT is a Release zarnu-client (build/release/src/zarnu-client); BIN the loopback
(call_pulse_reference of the benchmark build, default build/bench/bench/call_pulse_reference).
`make bench` runs this through zarnu_bench_call_pulse when the Release client exists.

Each side has a PulseAudio daemon of its own: a null sink as the speaker, recorded from its
monitor with parec, and a pipe source as the microphone, which this script feeds in 10 ms
blocks in real time. A's speaker comes back into A's microphone 40 ms later at -10 dB (the
echo path), so B hears itself when A's echo control lets it through. The loopback runs
first, on a daemon of its own, with A's talker. As root, the daemons run at the real-time
priority rtkit gives a desktop's sound server and the feeder above the clients' audio
threads, so that a busy machine stalls neither.

Program (seconds): 0-10 B talks alone (rising chirps), 10-28 A talks alone (espeak-ng speech
with falling chirps), 28-38 both talk. Printed beside their goals: mouth-to-ear median and
p5-p95 spread (A to B), playback delay wander, received speech SNR after the best linear
filter per 0.2 s, what B hears of itself and the echo removed (single and double talk), and
each process's CPU share of a core over the program.

Echo removed per B chirp = (its level in A's microphone) + (A's send gain, from A's chirps
while A talks alone) - (its level in B's speaker): what B would hear with nothing removed
less what B hears. Levels are relative to the talker's microphone signal.

--calls N repeats the call N times and prints, per call, what B hears of itself in the
first 2 s and the echo removed in double talk, with how many calls met each goal. --xrun S
stops A's client for 100 ms at program second S (in B's time alone), so that A's speaker
runs dry (an xrun), and prints what B hears of itself after it.

Needs Xvfb, openbox, xdotool, pulseaudio, parec, espeak-ng, sox and python3-numpy. Exit 77
(skipped) when one is missing."""

import argparse
import fcntl
import multiprocessing
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "app", "desktop"))
import run_client_desktop as desk  # noqa: E402
import run_voice_desktop as voice  # noqa: E402
import measure as m  # noqa: E402

RATE = m.RATE
BLOCK = RATE // 100  # 10 ms
ECHO_DELAY = 0.040
ECHO_GAIN = 10 ** (-10 / 20)
TOOLS = voice.TOOLS + ("espeak-ng", "sox")
B_ALONE, A_ALONE, BOTH = (0, 10), (10, 28), (28, 38)
CALL_SECONDS = 39
REF_SECONDS = 16
SETTLE = 3.0  # after the link connects, before the program starts
F_SETPIPE_SZ = 1031
CLK_TCK = os.sysconf("SC_CLK_TCK")
LOAD = []  # the load average when the run starts


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


class Recording:
    """A sink monitor's samples and, per read, (arrival, samples so far)."""

    def __init__(self, data, reads):
        self.data = data
        self.reads = reads

    def first_sample_time(self, upto=None):
        """The time of sample 0: the earliest arrival less the samples before it."""
        return min(t - n / RATE for t, n in self.reads[:upto])

    def samples(self, start=0, count=None):
        end = len(self.data) // 2 if count is None else start + count
        return np.frombuffer(bytes(self.data[2 * start:2 * end]), dtype="<i2") / 32768


class PulseSide:
    """A private PulseAudio daemon with the speaker (null sink "speaker", recorded) and the
    microphone (pipe source "mic", fed by io_loop)."""

    def __init__(self, tmp, name, base_env):
        self.name = name
        folder = os.path.join(tmp, f"pa-{name}")
        run = os.path.join(folder, "run")
        os.makedirs(run, mode=0o700)
        self.fifo = os.path.join(folder, "mic.fifo")
        env = dict(base_env, XDG_RUNTIME_DIR=run, HOME=folder)
        env.pop("PULSE_SERVER", None)
        # The real-time priority a desktop's sound server gets from rtkit (root only).
        rt = ["chrt", "-f", "5"] if os.geteuid() == 0 and shutil.which("chrt") else []
        self.daemon = subprocess.Popen(
            rt + ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--load=module-native-protocol-unix auth-anonymous=1",
             f"--load=module-null-sink sink_name=speaker rate={RATE} channels=1 "
             "sink_properties=device.description=Speaker",
             f"--load=module-pipe-source source_name=mic file={self.fifo} format=s16le "
             f"rate={RATE} channels=1 source_properties=device.description=Microphone",
             f"--log-target=file:{folder}/pa.log"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=voice.end_with_parent)
        self.server = "unix:" + os.path.join(run, "pulse", "native")
        self.env = dict(env, PULSE_SERVER=self.server)
        voice.wait_until(lambda: subprocess.run(["pactl", "info"], env=self.env,
                                                capture_output=True).returncode == 0,
                         f"pulseaudio {name} did not start", timeout=30)
        for what, device in (("sink", "speaker"), ("source", "mic")):
            subprocess.run(["pactl", f"set-default-{what}", device], env=self.env, check=True)
        self.program = None
        self.echo = False  # A's speaker comes back into its microphone
        # Filled in when the AudioIO stops: the speaker's Recording, the echo path's shift
        # (recording index of microphone sample j: j + shift), echo blocks that found too
        # few samples, microphone blocks the pipe had no room for.
        self.recorder = None
        self.echo_shift = None
        self.late_echo = 0
        self.dropped = []

    def close(self):
        if self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()


def io_loop(sides, conn):
    """The microphones and speakers of every side, in one thread of a process of its own
    (no other thread holds it up): writes every microphone's block k at start + (k + 1) *
    10 ms, so sample j of every microphone is spoken at start + j / RATE, and reads every
    speaker's monitor through parec. Silence until a program starts; on a side with the
    echo, the block adds the speaker's samples played 40 ms before, at -10 dB (by the
    recording's clock as read in the first second, then held)."""
    # A microphone does not stall when the machine is busy: above the clients' audio
    # threads (10), and parec inherits it (root only).
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(20))
    except OSError:
        pass
    recs = [subprocess.Popen(
        ["parec", "-d", "speaker.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
         "--channels=1", "--latency-msec=10"], env=s["env"], stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, preexec_fn=voice.end_with_parent) for s in sides]
    data = [bytearray() for _ in sides]
    reads = [[] for _ in sides]
    # Non-blocking on a one-page pipe: while nobody records, the pipe source reads nothing
    # and the blocks that do not fit are dropped (a microphone's overrun); once a stream
    # records, the source drains the pipe at once, so no backlog stays behind.
    fifos = []
    for s in sides:
        fd = os.open(s["fifo"], os.O_WRONLY | os.O_NONBLOCK)
        fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
        fifos.append(fd)
    programs = [s["program"] for s in sides]
    shifts = [None] * len(sides)
    late_echo = [0] * len(sides)
    dropped = [[] for _ in sides]
    program_start = None
    late, latest = 0, 0.0
    start = time.monotonic()
    block = 0
    by_fd = {r.stdout.fileno(): i for i, r in enumerate(recs)}
    while True:
        due = start + (block + 1) * BLOCK / RATE
        ready, _, _ = select.select(list(by_fd) + [conn], [], [], max(0.0, due - time.monotonic()))
        now = time.monotonic()
        for fd in ready:
            if fd is conn:
                continue
            i = by_fd[fd]
            chunk = os.read(fd, 65536)
            if chunk:
                data[i] += chunk
                reads[i].append((now, len(data[i]) // 2))
        if conn in ready:
            msg = conn.recv()
            if msg[0] == "stop":
                break
            program_start = (block + 10) * BLOCK
            conn.send(start + program_start / RATE)
        for i, s in enumerate(sides):
            if s["echo"] and shifts[i] is None and now > start + 1.0 and reads[i]:
                t0 = min(t - n / RATE for t, n in reads[i])
                shifts[i] = round((start - ECHO_DELAY - t0) * RATE)
        while time.monotonic() >= due:
            if time.monotonic() - due > 0.005:
                late += 1
                latest = max(latest, time.monotonic() - due)
            j = block * BLOCK
            for i, fd in enumerate(fifos):
                out = np.zeros(BLOCK)
                sig = programs[i]
                if program_start is not None and sig is not None:
                    p = j - program_start
                    if -BLOCK < p < len(sig):
                        a, b = max(p, 0), min(p + BLOCK, len(sig))
                        out[a - p:b - p] = sig[a:b]
                if shifts[i] is not None:
                    at = j + shifts[i]
                    have = np.frombuffer(bytes(data[i][2 * max(at, 0):2 * (at + BLOCK)]),
                                         dtype="<i2") / 32768
                    if at < 0 or len(have) < BLOCK:
                        late_echo[i] += 1
                    else:
                        out += ECHO_GAIN * have
                try:
                    os.write(fd, np.clip(out * 32768, -32768, 32767).astype("<i2").tobytes())
                except BlockingIOError:
                    dropped[i].append(block)
            block += 1
            due += BLOCK / RATE
    for r in recs:
        r.terminate()
        r.stdout.read()  # what it wrote before it ended, unread
        r.wait()
    for fd in fifos:
        os.close(fd)
    conn.send({"start": start, "program_start": program_start, "late": late, "latest": latest,
               "sides": [{"data": bytes(d), "reads": rd, "shift": sh, "late_echo": le,
                          "dropped": dr}
                         for d, rd, sh, le, dr in zip(data, reads, shifts, late_echo, dropped)]})


class AudioIO:
    """io_loop for the sides (their programs set), in a forked process."""

    def __init__(self, sides):
        self.sides = sides
        self.conn, child = multiprocessing.Pipe()
        config = [{"env": s.env, "fifo": s.fifo, "echo": s.echo,
                   "program": s.program.signal.astype(np.float32)} for s in sides]
        self.proc = multiprocessing.get_context("fork").Process(target=io_loop,
                                                               args=(config, child), daemon=True)
        self.proc.start()
        self.start_time = self.program_start = None
        self.late_blocks, self.latest = 0, 0.0

    def start_program(self):
        """Starts every side's program 0.1 s from now; gives that time."""
        self.conn.send(("program",))
        return self.conn.recv()

    def stop(self):
        if self.proc.is_alive():
            self.conn.send(("stop",))
            if self.conn.poll(30):
                res = self.conn.recv()
                self.start_time, self.program_start = res["start"], res["program_start"]
                self.late_blocks, self.latest = res["late"], res["latest"]
                for side, r in zip(self.sides, res["sides"]):
                    side.recorder = Recording(r["data"], r["reads"])
                    side.echo_shift, side.late_echo = r["shift"], r["late_echo"]
                    side.dropped = r["dropped"]
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()


class Timing:
    """Maps a side's program samples to its own microphone's and another side's recording."""

    def __init__(self, feeder, rec):
        self.offset = round((feeder.start_time - rec.first_sample_time()) * RATE)
        self.start = feeder.program_start

    def rec_index(self, p, delay=0.0):
        """The recording index of program sample p heard `delay` s later."""
        return self.start + p + self.offset + round(delay * RATE)


def chirp_arrivals(program, kinds, timing, rec, phases, lo=0.01, hi=0.45):
    """(program sample, delay s, level dB) of each chirp of `phases` found in the
    recording."""
    out = []
    for p, kind, phase in program.chirps:
        if phase not in phases:
            continue
        base = timing.rec_index(p)
        found = m.find(rec, kinds[kind], base + int(lo * RATE), base + int(hi * RATE))
        if found:
            out.append((p, (found[0] - base) / RATE, found[1]))
    return out


def speech_snr(program, timing, rec, arrivals, span):
    ps = np.array([a[0] for a in arrivals], dtype=float)
    ds = np.array([a[1] for a in arrivals])
    align = lambda p: timing.rec_index(p, float(np.interp(p, ps, ds)))  # noqa: E731
    return m.snr_windows(program.signal, rec, align, start=int(span[0] * RATE),
                         end=int(span[1] * RATE))


def a_talker(voice_signal, seconds, phases):
    """Speech through the phases, with A's chirps named for each phase."""
    prog = m.Program(seconds)
    prog.add_speech(phases[0][0], phases[-1][1], voice_signal)
    for start, end, name in phases:
        prog.add_chirps(m.A_CHIRPS, start, end, name, offset=0.30)
    return prog


def run_reference(binary, base_env, tmp, voice_signal):
    side = PulseSide(tmp, "reference", base_env)
    side.program = a_talker(voice_signal, REF_SECONDS, [(0, REF_SECONDS - 1, "ref")])
    io = AudioIO([side])
    proc = None
    try:
        proc = subprocess.Popen([binary, "mic", "speaker"], env=side.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise desk.Fail(f"the loopback did not start: {line}{proc.stderr.read()}")
        time.sleep(2.0)
        t_prog = io.start_program()
        time.sleep(max(0.0, t_prog - time.monotonic()))
        cpu0, wall0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(REF_SECONDS)
        cpu = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - wall0)
        time.sleep(0.6)
    finally:
        if proc and proc.poll() is None:  # before its microphone stops
            proc.terminate()
            proc.wait(10)
        io.stop()
        side.close()
    rec = side.recorder.samples()
    timing = Timing(io, side.recorder)
    arrivals = chirp_arrivals(side.program, m.A_CHIRPS, timing, rec, ("ref",))
    snr = speech_snr(side.program, timing, rec, arrivals, (0, REF_SECONDS - 1))
    return {"delays": [a[1] for a in arrivals], "snr": snr, "cpu": cpu,
            "late": io.late_blocks, "latest": io.latest}


class CallDesktop(voice.VoiceDesktop):
    """run_voice_desktop's desktop with a PulseAudio daemon per client instead of one."""

    def __init__(self, client):
        self.server_args = []
        self.tokens = {}
        self.feeding = threading.Event()
        self.case = "call_pulse"
        self.shots = None
        desk.SCREEN = voice.SCREEN
        desk.Desktop.__init__(self, client, False)


XRUN_STALL = 0.1  # s A's client stands still for --xrun


def wait_program(t_prog, client, xrun_at):
    """Sleeps through the program; with `xrun_at`, stops `client` for XRUN_STALL at that
    program second, so its speaker stream runs dry."""
    if xrun_at is not None:
        time.sleep(max(0.0, t_prog + xrun_at - time.monotonic()))
        os.kill(client.pid, signal.SIGSTOP)
        try:
            time.sleep(XRUN_STALL)
        finally:
            os.kill(client.pid, signal.SIGCONT)
    time.sleep(max(0.0, t_prog + CALL_SECONDS - time.monotonic()))


def run_call(client, voice_signal, audio=None, xrun_at=None):
    keep = os.environ.get("CALL_PULSE_KEEP")
    if keep:
        os.makedirs(keep, exist_ok=True)
        os.environ["FAKESERVER_KEEP_DEBUG_AUDIO"] = os.path.abspath(keep)
    d = CallDesktop(client)
    sides = []
    io = None
    try:
        a, b = PulseSide(d.tmp, "a", d.env), PulseSide(d.tmp, "b", d.env)
        sides = [a, b]
        a.echo = True
        b.program = m.Program(CALL_SECONDS)
        b.program.add_chirps(m.B_CHIRPS, *B_ALONE, "b", offset=0.05)
        b.program.add_chirps(m.B_CHIRPS, *BOTH, "both", offset=0.05)
        a.program = a_talker(voice_signal, CALL_SECONDS, [(*A_ALONE, "a"), (*BOTH, "both")])
        io = AudioIO(sides)
        quiet = [("ZARNU_LOG", "info")]
        # With CALL_PULSE_KEEP, demo records what its echo control heard (audio debug mode)
        # and the loopback server keeps the recordings.
        keep = os.environ.get("CALL_PULSE_KEEP")
        settings = dict(audio or {}, **({"debug_mode": True} if keep else {}))
        demo = d.voice_client("demo", [voice.rejoin(voice.DEMO), ("PULSE_SERVER", a.server)]
                              + quiet, audio=settings or None)
        d.wait_log(demo, "rejoining voice after the update")
        voice.wait_until(lambda: d.lounge().get("members") == [voice.DEMO],
                         "demo is not in the lounge")
        robin = d.voice_client("robin", [voice.rejoin(voice.ROBIN), ("PULSE_SERVER", b.server)]
                               + quiet, place=1, audio=audio)
        voice.linked(d, demo, robin)
        time.sleep(SETTLE)
        t_prog = io.start_program()
        time.sleep(max(0.0, t_prog - time.monotonic()))
        cpu0 = {p.user: cpu_seconds(p.pid) for p in (demo, robin)}
        wall0 = time.monotonic()
        wait_program(t_prog, demo, xrun_at)
        wall = time.monotonic() - wall0
        cpu = {p.user: (cpu_seconds(p.pid) - cpu0[p.user]) / wall for p in (demo, robin)}
        time.sleep(1.0)
        for p in (demo, robin):
            voice.check(p.poll() is None, f"{p.user} ended during the call")
            voice.check("voice link lost" not in d.log(p), f"{p.user}'s link fell in the call")
    except desk.Fail:
        d.dump_logs()
        raise
    finally:
        if io:
            io.stop()
        d.close()
        for s in sides:
            s.close()
    # CALL_PULSE_KEEP=DIR keeps the clients' folders (their logs) for a look afterwards.
    if os.environ.get("CALL_PULSE_KEEP"):
        try:
            shutil.copytree(d.tmp, os.environ["CALL_PULSE_KEEP"], dirs_exist_ok=True)
        except shutil.Error:
            pass  # sockets and pipes are not copied
    shutil.rmtree(d.tmp, ignore_errors=True)
    return analyse_call(io, a, b, cpu)


def analyse_call(feeder, a, b, cpu):
    rec_a, rec_b = a.recorder.samples(), b.recorder.samples()
    ta, tb = Timing(feeder, a.recorder), Timing(feeder, b.recorder)
    a_to_b = chirp_arrivals(a.program, m.A_CHIRPS, tb, rec_b, ("a", "both"))
    alone = [x for x in a_to_b if x[0] < A_ALONE[1] * RATE]
    send_gain = float(np.median([x[2] for x in alone]))
    d_ab = float(np.median([x[1] for x in alone]))
    b_to_a = chirp_arrivals(b.program, m.B_CHIRPS, ta, rec_a, ("b", "both"))
    # The echo path's delay as the whole recording times it.
    echo_delay = feeder.start_time - a.recorder.first_sample_time() - a.echo_shift / RATE
    heard = []  # (program s, phase, what B hears of itself dB, removed dB)
    kinds = {p: (kind, phase) for p, kind, phase in b.program.chirps}
    for p, d_ba, level_a in b_to_a:
        kind, phase = kinds[p]
        expect = d_ba + echo_delay + d_ab
        base = tb.rec_index(p)
        found = m.find(rec_b, m.B_CHIRPS[kind], base + int((expect - 0.04) * RATE),
                       base + int((expect + 0.04) * RATE))
        if not found:
            continue
        in_mic = level_a + 20 * np.log10(ECHO_GAIN)
        heard.append((p / RATE, phase, found[1], in_mic + send_gain - found[1]))
    # What the same search reads where B did not talk (A alone): the measure's own floor
    # under A's talk.
    floor = []
    for k in range(int(A_ALONE[0] * 2) + 1, int(A_ALONE[1] * 2) - 1):
        base = tb.rec_index(int(k * 0.5 * RATE))
        found = m.find(rec_b, m.B_CHIRPS[k % 3], base, base + int(0.08 * RATE))
        if found:
            floor.append(found[1])
    snr = speech_snr(a.program, tb, rec_b, alone, A_ALONE)
    return {"heard_floor": m.pct(floor, 50), "delays": [x[1] for x in alone], "all_delays": [x[1] for x in a_to_b],
            "b_to_a": [x[1] for x in b_to_a], "send_gain": send_gain,
            "b_gain": float(np.median([x[2] for x in b_to_a])), "heard": heard, "snr": snr,
            "cpu": cpu, "echo_delay": echo_delay, "late": feeder.late_blocks,
            "latest": feeder.latest, "late_echo": a.late_echo}


def report(ref, call):
    def ms(v):
        return f"{1000 * v:6.1f} ms"

    def spread(v):
        return m.pct(v, 95) - m.pct(v, 5)

    print("call_pulse: two zarnu-clients through PulseAudio null sinks beside a plain Opus + UDP"
          " loopback (10 ms capture fragments, 40 ms playback target) in the same run")
    print(f"(machine: load average {LOAD[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the"
          f" end, {os.cpu_count()} cores)")
    floor, fspread = m.pct(ref["delays"], 50), spread(ref["delays"])
    med, sp = m.pct(call["delays"], 50), spread(call["delays"])
    print(f"mouth-to-ear A->B median {ms(med)}  loopback {ms(floor)}  ratio {med / floor:.2f}x"
          f"  median - floor {1000 * (med - floor):+.1f} ms (goal <= +15)")
    print(f"mouth-to-ear spread p95-p5 {ms(sp)}  loopback {ms(fspread)}  (goal <= 5 ms)")
    print(f"mouth-to-ear B->A median {ms(m.pct(call['b_to_a'], 50))}"
          f"  spread {ms(spread(call['b_to_a']))}")
    wander = max(call["all_delays"]) - min(call["all_delays"])
    rwander = max(ref["delays"]) - min(ref["delays"])
    print(f"playback delay wander A->B over {BOTH[1] - A_ALONE[0]} s {ms(wander)}  loopback over"
          f" {REF_SECONDS - 1} s {ms(rwander)}  (goal <= 5 ms in 30 s)")
    s, rs = m.pct(call["snr"], 50), m.pct(ref["snr"], 50)
    print(f"received speech SNR (best linear filter per 0.2 s) median {s:5.1f} dB  loopback"
          f" {rs:5.1f} dB  difference {s - rs:+.1f} dB (goal >= -2)  [{len(call['snr'])} and"
          f" {len(ref['snr'])} windows]")
    heard = call["heard"]
    first = [h[2] for h in heard if h[1] == "b" and h[0] < 2]
    single = [h for h in heard if h[1] == "b" and h[0] >= 2]
    double = [h for h in heard if h[1] == "both"]
    if first:
        print(f"B hears itself, first 2 s: max {max(first):+.1f} dB")
    if single:
        print(f"B hears itself after 2 s (B alone): median {m.pct([h[2] for h in single], 50):+.1f}"
              f" dB, max {max(h[2] for h in single):+.1f} dB (goal max <= -30)")
        print(f"echo removed after 2 s (B alone): median {m.pct([h[3] for h in single], 50):5.1f}"
              f" dB, least {min(h[3] for h in single):5.1f} dB (goal >= 25)")
    if double:
        print(f"B hears itself in double talk: median {m.pct([h[2] for h in double], 50):+.1f} dB,"
              f" max {max(h[2] for h in double):+.1f} dB")
        print(f"echo removed in double talk: median {m.pct([h[3] for h in double], 50):5.1f} dB,"
              f" least {min(h[3] for h in double):5.1f} dB (goal >= 15)")
    if os.environ.get("CALL_PULSE_KEEP"):
        print("per chirp (program s, phase, B hears dB, removed dB):",
              " ".join(f"{h[0]:.1f}/{h[1]}/{h[2]:+.0f}/{h[3]:.0f}" for h in heard))
    print(f"(what that search reads where B is silent and A talks: median"
          f" {call['heard_floor']:+.1f} dB)")
    for user, share in call["cpu"].items():
        print(f"CPU {user}: {100 * share:5.1f} % of a core  loopback {100 * ref['cpu']:5.1f} %"
              f"  ratio {share / max(ref['cpu'], 1e-6):.1f}x  (goal <= 8 %)")
    print(f"(send gain A->B {call['send_gain']:+.1f} dB, B->A {call['b_gain']:+.1f} dB; echo path"
          f" {ms(call['echo_delay'])}; microphone blocks written over 5 ms late: call"
          f" {call['late']} (latest {ms(call['latest'])}), loopback {ref['late']} (latest"
          f" {ms(ref['latest'])}); echo blocks short {call['late_echo']})")


def report_calls(calls):
    """--calls: per call, B hearing itself in the first 2 s and the echo removed in double
    talk, and how many calls met each goal."""
    print(f"{len(calls)} calls: B hears itself in the first 2 s (max, goal <= -30 dB) and the"
          " echo removed in double talk (least and median, goal >= 15 dB)")
    first_met = double_met = 0
    for k, call in enumerate(calls, 1):
        first = [h[2] for h in call["heard"] if h[1] == "b" and h[0] < 2]
        double = [h[3] for h in call["heard"] if h[1] == "both"]
        f = max(first) if first else float("nan")
        least = min(double) if double else float("nan")
        med = m.pct(double, 50) if double else float("nan")
        first_met += first != [] and f <= -30
        double_met += double != [] and least >= 15
        print(f"  call {k:2d}: first 2 s {f:+6.1f} dB ({len(first)} chirps); double talk least"
              f" {least:5.1f} dB, median {med:5.1f} dB ({len(double)} chirps)")
    n = len(calls)
    print(f"first words <= -30 dB: {first_met} of {n} ({'met' if first_met == n else 'MISSED'});"
          f" >= 15 dB removed in double talk: {double_met} of {n}"
          f" ({'met' if double_met == n else 'MISSED'})")


def report_xrun(call, xrun_at):
    """--xrun: what B hears of itself after A's speaker ran dry, against the seconds before."""
    alone = [h for h in call["heard"] if h[1] == "b"]
    before = [h[2] for h in alone if 2 <= h[0] < xrun_at]
    after = [h for h in alone if h[0] >= xrun_at]
    if not before or not after:
        print("xrun: too few of B's chirps found around it")
        return
    settled = max(before)
    worst = max(h[2] for h in after)
    # The last chirp after the xrun above the level before it (3 dB of slack) tells when
    # the echo was back where it had been.
    late = [h[0] - xrun_at for h in after if h[2] > max(settled + 3, -40)]
    back = max(late) if late else 0.0
    print(f"B hears itself after an xrun at {xrun_at:.1f} s: max {worst:+.1f} dB (goal <= -20),"
          f" before it max {settled:+.1f} dB; above that until {back:.2f} s after it (goal <= 0.5)"
          f" [{'met' if worst <= -20 and back <= 0.5 else 'MISSED'}]")
    print("  per chirp after it (s after the xrun, dB):",
          " ".join(f"{h[0] - xrun_at:.2f}/{h[2]:+.0f}" for h in after))


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("client")
    parser.add_argument("--reference",
                        default=os.path.join(ROOT, "build", "bench", "bench", "call_pulse_reference"))
    parser.add_argument("--clarity", action="store_true",
                        help="the clarity cases of call_pulse/clarity.py instead of the call")
    parser.add_argument("--calls", type=int, default=1)
    parser.add_argument("--xrun", type=float, default=None)
    args = parser.parse_args()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    for path in (args.client, args.reference):
        if not os.access(path, os.X_OK):
            missing.append(path)
    if missing:
        print("skipped: missing", " ".join(missing))
        sys.exit(77)
    LOAD[:] = os.getloadavg()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the finally blocks clean up
    voice_signal = m.speech(BOTH[1] - A_ALONE[0])
    base_env = dict(os.environ)
    with tempfile.TemporaryDirectory(prefix="zarnu-call-ref-") as tmp:
        ref = run_reference(args.reference, base_env, tmp, voice_signal)
    if args.clarity:
        import clarity  # noqa: E402
        try:
            clarity.run_cases(run_call, os.path.abspath(args.client), voice_signal, ref)
        except desk.Fail as e:
            print(f"FAIL call_pulse: {e}", file=sys.stderr)
            sys.exit(1)
        return
    calls = []
    try:
        for _ in range(max(1, args.calls)):
            calls.append(run_call(os.path.abspath(args.client), voice_signal, xrun_at=args.xrun))
    except desk.Fail as e:
        print(f"FAIL call_pulse: {e}", file=sys.stderr)
        sys.exit(1)
    report(ref, calls[0])
    if len(calls) > 1:
        report_calls(calls)
    if args.xrun is not None:
        for call in calls:
            report_xrun(call, args.xrun)


if __name__ == "__main__":
    main()
