"""The talkers' signals and what is read from the recordings (numpy).

Timing: every sample of a microphone has a time (the feeder writes sample j of every
microphone at the same moment, see run.py) and every sample of a sink's recording has one
(the recording's first sample time plus its index over the rate), all on the one monotonic
clock. A chirp is found in a recording by its matched filter: the peak of the correlation's
envelope gives its arrival (to a sample) and its level relative to the microphone's."""

import os
import subprocess
import tempfile

import numpy as np

RATE = 48000
CHIRP_LEVEL = 0.25  # peak; about -15 dBFS RMS
SPEECH_RMS = 0.08   # about -22 dBFS over the voiced parts
TAPER = int(0.005 * RATE)


def chirp(f0, f1, seconds):
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    x = np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds)))
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(TAPER) / TAPER)
    x[:TAPER] *= ramp
    x[-TAPER:] *= ramp[::-1]
    return CHIRP_LEVEL * x


# B's talker rises, A's falls: the two kinds barely correlate, so each is found under the
# other. Three of each in turn, so that a chirp is not mistaken for its neighbour.
B_CHIRPS = [chirp(300, 3500, 0.12), chirp(600, 6000, 0.12), chirp(400, 5000, 0.15)]
A_CHIRPS = [chirp(5000, 400, 0.12), chirp(3500, 300, 0.12), chirp(6000, 600, 0.15)]

SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please bring the blue folder to the meeting room before noon.",
    "We measured the delay from the mouth to the ear on a quiet machine.",
    "Seven silver spoons were found under the old wooden table.",
    "Turn left at the second light and park behind the red car.",
    "She sells sea shells by the sea shore every summer morning.",
]


def speech(seconds):
    """espeak-ng's sentences at 48 kHz, one after another, for `seconds`."""
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, text in enumerate(SENTENCES):
            wav = os.path.join(tmp, f"{i}.wav")
            raw = os.path.join(tmp, f"{i}.raw")
            subprocess.run(["espeak-ng", "-v", "en", "-s", "165", "-w", wav, text], check=True,
                           capture_output=True)
            subprocess.run(["sox", wav, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed",
                            "-t", "raw", raw], check=True, capture_output=True)
            out.append(np.fromfile(raw, dtype="<i2").astype(np.float64) / 32768)
            out.append(np.zeros(int(0.15 * RATE)))
    s = np.concatenate(out)
    voiced = np.abs(s) > 0.01
    s *= SPEECH_RMS / np.sqrt(np.mean(s[voiced] ** 2))
    n = int(seconds * RATE)
    return np.tile(s, n // len(s) + 1)[:n]


class Program:
    """One talker's signal from the program's start, and the chirps in it as (sample, kind
    index, phase name)."""

    def __init__(self, seconds):
        self.signal = np.zeros(int(seconds * RATE))
        self.chirps = []

    def add_speech(self, start, end, voice):
        a, b = int(start * RATE), int(end * RATE)
        self.signal[a:b] += voice[:b - a]

    def add_chirps(self, kinds, start, end, phase, offset=0.0, period=0.5):
        t, n = start + offset, 0
        while t + 0.2 < end:
            at = int(t * RATE)
            c = kinds[n % len(kinds)]
            self.signal[at:at + len(c)] += c
            self.chirps.append((at, n % len(kinds), phase))
            t += period
            n += 1


def envelope(x):
    """The magnitude of the analytic signal."""
    n = len(x)
    spec = np.fft.fft(x)
    h = np.zeros(n)
    h[0] = 1
    if n % 2 == 0:
        h[n // 2] = 1
        h[1:n // 2] = 2
    else:
        h[1:(n + 1) // 2] = 2
    return np.abs(np.fft.ifft(spec * h))


def find(rec, template, lo, hi):
    """The template's best alignment in rec[lo:hi] (the index of its first sample) and its
    level there in dB relative to the template (0 dB: the same amplitude)."""
    lo, hi = max(0, lo), min(len(rec), hi + len(template))
    if hi - lo <= len(template):
        return None
    seg = rec[lo:hi]
    n = 1 << int(np.ceil(np.log2(len(seg) + len(template))))
    corr = np.fft.irfft(np.fft.rfft(seg, n) * np.conj(np.fft.rfft(template, n)), n)
    corr = corr[:len(seg) - len(template) + 1]
    env = envelope(corr)
    k = int(np.argmax(env))
    level = env[k] / np.sum(template ** 2)
    return lo + k, 20 * np.log10(max(level, 1e-9))


def best_filter_snr(x, y, taps=96):
    """SNR of y against the best linear filter of x (least squares, taps centred on the
    alignment), in dB."""
    half = taps // 2
    cols = [np.roll(x, s) for s in range(-half, half)]
    a = np.stack(cols, axis=1)[half:-half]
    b = y[half:-half]
    h, *_ = np.linalg.lstsq(a, b, rcond=None)
    fit = a @ h
    noise = np.sum((b - fit) ** 2)
    return 10 * np.log10(np.sum(fit ** 2) / max(noise, 1e-20))


def snr_windows(x, rec, align, window=0.2, start=0, end=None, search=0.015):
    """Per window of `window` s of the talker x (program samples from `start` to `end`) the
    SNR after the best linear filter: `align(j)` gives about where program sample j lies in
    the recording, the window's own best lag within `search` s of it is taken, then the
    filter. Windows where the talker is quiet are left out."""
    n = int(window * RATE)
    s = int(search * RATE)
    end = len(x) if end is None else end
    out = []
    for a in range(start, end - n, n):
        seg = x[a:a + n]
        if np.sqrt(np.mean(seg ** 2)) < 0.01:
            continue
        r = align(a)
        if r - s < 0 or r + n + s > len(rec):
            continue
        around = rec[r - s:r + n + s]
        size = 1 << int(np.ceil(np.log2(len(around) + n)))
        corr = np.fft.irfft(np.fft.rfft(around, size) * np.conj(np.fft.rfft(seg, size)), size)
        lag = int(np.argmax(np.abs(corr[:2 * s + 1])))
        out.append(best_filter_snr(seg, around[lag:lag + n]))
    return out


def pct(values, q):
    return float(np.percentile(values, q)) if len(values) else float("nan")
