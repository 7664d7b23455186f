"""Clarity cases of call_pulse: the same call with the stages that reshape the level on
purpose switched off, all together and one at a time, beside the loopback of the same run.

    python3 bench/call_pulse/run.py CLIENT --clarity

Each case is one call (run.run_call with the case's "audio" settings for both clients);
printed per case: the received speech SNR after the best linear filter against the
loopback's, and the delay figures of item "the delay is steady" (A->B and B->A p5-p95,
wander, median against the loopback)."""

import measure as m

# (name, the clients' "audio" settings)
CASES = [
    ("defaults", None),
    ("level stages off (compressor, auto gain, normalize)",
     {"compressor": "off", "agc": False, "normalize": False}),
    ("compressor off", {"compressor": "off"}),
    ("auto gain off", {"agc": False}),
    ("normalize off", {"normalize": False}),
]


def spread(v):
    return m.pct(v, 95) - m.pct(v, 5)


def report_case(name, ref, call, base_snr=None):
    s, rs = m.pct(call["snr"], 50), m.pct(ref["snr"], 50)
    floor = m.pct(ref["delays"], 50)
    med = m.pct(call["delays"], 50)
    wander = max(call["all_delays"]) - min(call["all_delays"])
    line = (f"{name}: SNR {s:5.1f} dB (loopback {rs:5.1f}, {s - rs:+.1f} dB)")
    if base_snr is not None:
        line += f", the stage costs {s - base_snr:+.1f} dB (this case against the defaults)"
    print(line)
    print(f"    A->B median {1000 * med:5.1f} ms ({1000 * (med - floor):+.1f} ms against the loopback,"
          f" goal <= +15), p5-p95 {1000 * spread(call['delays']):4.1f} ms, B->A p5-p95"
          f" {1000 * spread(call['b_to_a']):4.1f} ms (goal <= 5), wander"
          f" {1000 * wander:4.1f} ms (goal <= 5)")


def run_cases(run_call, client, voice_signal, ref):
    """Runs every case with `run_call(client, voice_signal, audio)`; returns the results."""
    results = []
    for name, audio in CASES:
        results.append((name, run_call(client, voice_signal, audio)))
    print("call_pulse clarity cases (one call each, same loopback)")
    off = results[1][1]
    base = m.pct(results[0][1]["snr"], 50)
    for i, (name, call) in enumerate(results):
        report_case(name, ref, call, base if i >= 2 else None)
    s = m.pct(off["snr"], 50) - m.pct(ref["snr"], 50)
    print(f"level stages off against the loopback: {s:+.1f} dB (goal >= -4.1, i.e. within 2 dB"
          f" of Mumble's 16.9 dB where the loopback reads 19.0): {'met' if s >= -4.1 else 'missed'}")
    return results
