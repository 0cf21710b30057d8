"""Model of the ASR-friendly DF2 noise filter's steps around its network.

Standard input, one command per line (values as C99 hex floats or ints):
  window W...        the 320 analysis and synthesis window coefficients
  loaded 0|1         whether the network runs
  call N S...        one lowband_process call: N samples (320 or 640)
Each call prints "out S..." (the N samples after the call) and, when the
network ran, "erb F..." with the 24 ERB features of each hop in order, and "unit U..."
with the 128 interleaved unit-normalised values of each hop.
The network is the test's: band gain b = 0.5 + 0.45 sin(3 f_b + b) of the
newest ERB features f.
"""
import sys

import numpy as np

f32 = np.float32
WIDTHS = [2] * 12 + [3, 5, 6, 7, 8, 10, 10, 13, 15, 17, 19, 24]
BAND = np.repeat(np.arange(24), WIDTHS)[:161]


def sat(v):
    return np.clip(v, -32768, 32767).astype(np.float32).astype(np.int64)


class Filter:
    def __init__(self, window):
        self.w = window.astype(np.float64)
        self.analysis = np.zeros(320, dtype=np.float32)
        self.h = [np.zeros(161, dtype=np.complex128) for _ in range(3)]
        self.ola = np.zeros(320, dtype=np.float64)
        self.erb_state = np.array([f32(-60) - f32(b) * f32(1.3043479) for b in range(24)],
                                  dtype=np.float32)
        self.unit_state = np.array([f32(0.001) - f32(i) * f32(0.0009 / 63) for i in range(64)],
                                   dtype=np.float32)
        self.pole = f32(0.982)
        self.a = f32(f32(0.7) * (f32(1) - self.pole) ** 2 + self.pole * self.pole)
        self.s1 = f32(0)
        self.s2 = f32(0)
        self.raw = [0] * 480
        self.bands = [[0] * 480, [0] * 480]
        self.count = 0
        self.S = f32(0)
        self.N = f32(0)
        self.mean = f32(0)
        self.hang = 0
        self.loaded = False
        self.gains = np.ones(161)

    def dc(self, x):
        out = np.zeros(len(x), dtype=np.float32)
        for i, v in enumerate(x):
            c = f32(v)
            u = f32(self.s1 + c)
            y = f32(self.pole * u)
            self.s1 = f32(f32(2) * f32(y - c) + self.s2)
            self.s2 = f32(c - f32(self.a * u))
            out[i] = y
        return out

    def hop(self, samples, erb_out, unit_out):
        self.analysis = np.concatenate([self.analysis[160:],
                                        (samples.astype(np.float32) * f32(1 / 32768))])
        x = np.fft.rfft(self.analysis.astype(np.float64) * self.w) / 320
        self.h = [self.h[1], self.h[2], x]
        g = np.ones(161)
        if self.loaded:
            xs = x * 17.888544
            p = np.abs(xs) ** 2
            e = np.array([p[BAND == b].sum() / WIDTHS[b] for b in range(24)])
            db = (10 * np.log10(e + 1e-10)).astype(np.float32)
            self.erb_state = (f32(0.99) * self.erb_state + f32(0.01) * db).astype(np.float32)
            m = self.erb_state.astype(np.float64).mean()
            feats = (db - m) * 0.025
            erb_out.extend(feats)
            self.unit_state = (f32(0.996) * self.unit_state +
                               f32(0.004) * np.abs(xs[:64]).astype(np.float32)).astype(np.float32)
            norm = np.sqrt(self.unit_state.astype(np.float64) + 1e-10)
            unit = np.empty(128)
            unit[0::2] = xs[:64].real / norm
            unit[1::2] = xs[:64].imag / norm
            unit_out.extend(unit)
            band_gain = 0.5 + 0.45 * np.sin(3 * feats.astype(np.float32) + np.arange(24))
            g = band_gain[BAND]
        self.gains = g
        y = np.fft.irfft(self.h[0] * g * 320, 320) * self.w
        self.ola += y
        enhanced = (self.ola[:160] * 32768).astype(np.float32)
        self.ola = np.concatenate([self.ola[160:], np.zeros(160)])
        enhanced = sat(self.dc(enhanced))
        raw = np.array(self.raw[:160], dtype=np.int64)
        self.raw = self.raw[160:]
        e = f32(np.sqrt(np.mean(enhanced.astype(np.float64) ** 2))) / f32(32768)
        if e > 0 and 20 * np.log10(e) > -50:
            n_old = self.count
            self.count += 1
            a = f32(0.995) if n_old < 199 else f32(0.9995)
            self.S = f32(a * self.S + e)
            self.N = f32(a * self.N + f32(1))
            self.mean = f32(self.S / self.N)
            if self.count == 201:
                self.count = 200
        if self.count >= 1 and e >= f32(0.1) * self.mean:
            self.hang = 20
            return raw
        if self.hang > 0:
            self.hang -= 1
            return raw
        self.hang = 0
        r = f32(np.sqrt(np.mean(raw.astype(np.float64) ** 2))) / f32(32768) + f32(1e-10)
        gg = min(e / r, f32(1))
        return np.trunc(raw.astype(np.float32) * gg).astype(np.int64)

    def call(self, samples):
        out = samples.copy()
        self.raw.extend(int(v) for v in samples[:320])
        erb, unit = [], []
        bands = len(samples) // 320
        for h in range(2):
            out[h * 160:(h + 1) * 160] = self.hop(samples[h * 160:(h + 1) * 160], erb, unit)
            upper = f32(np.float32(self.gains[120:160]).sum() / f32(40))
            for b in range(1, min(bands, 3)):
                line = self.bands[b - 1]
                line.extend(int(v) for v in samples[b * 320 + h * 160:b * 320 + (h + 1) * 160])
                delayed = np.array(line[:160], dtype=np.float32)
                del line[:160]
                out[b * 320 + h * 160:b * 320 + (h + 1) * 160] = sat(delayed * upper)
        return out, erb, unit


def main():
    flt = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "window":
            flt = Filter(np.array([float.fromhex(w) for w in words[1:]]))
        elif words[0] == "loaded":
            flt.loaded = words[1] == "1"
        elif words[0] == "call":
            samples = np.array([int(w) for w in words[2:]], dtype=np.int64)
            out, erb, unit = flt.call(samples)
            print("out", " ".join(str(int(v)) for v in out))
            print("erb", " ".join(repr(float(v)) for v in erb))
            print("unit", " ".join(repr(float(v)) for v in unit))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
