"""Model of the DCCRN noise filter's steps around its network.

Standard input, one command per line (floats as C99 hex):
  window W...        the 512 analysis window coefficients (far-field noise)
  weak 0|1           weak suppression
  threshold T        far-field threshold
  frame COUNT P...   257 powers; prints "gains G..." (COUNT values) and
                     "levels NOISE SPEECH"
The network is the test's: band gain j = F_j / (F_j + 5) of the band
features F.
"""
import sys

import numpy as np

f32 = np.float32
EDGES = (list(range(0, 23)) + list(range(24, 47, 2)) + list(range(49, 83, 3)) +
         list(range(86, 147, 4)) + [152, 160, 170, 182, 195, 209, 224, 240, 257])
assert len(EDGES) == 72


def exponent(i):
    if i <= 128:
        return 1.2
    if i <= 143:
        return 1.2 + 0.05 * (i - 128)
    return 2.0


EXPONENTS = np.array([exponent(i) for i in range(257)])


def dbfs(v):
    return 20 * np.log10(v / 32768) if v > 0 else -90.3


class Dccrn:
    def __init__(self):
        self.window = None
        self.weak = 0
        self.far = False
        self.threshold = -1.0
        self.comfort = np.zeros(257)
        self.state = 13579
        self.p = 0.0
        self.level = 0.0
        self.stats = []

    def set_threshold(self, t):
        if not (f32(0.01) <= t <= f32(1)):
            self.far, self.threshold = False, -1.0
            return
        self.far = True
        if t == self.threshold:
            return
        self.threshold = t
        level = f32(t * f32(1024))
        noise = np.zeros(512, dtype=np.float32)
        for i in range(512):
            self.state = (self.state * 2045 + 1) & 0xFFFFF
            noise[i] = level * (f32(self.state) / f32(524288) - f32(1))
        x = np.fft.rfft(noise.astype(np.float64) * self.window) / 512
        self.comfort = np.abs(x) ** 2

    def frame(self, count, power):
        n = min(count, 257)
        x = np.zeros(257)
        x[:n] = power[:n]
        noise = self.comfort if self.far else 0
        m = np.sqrt(x + noise + 1e-10) * (512 / 32768)
        feats = np.zeros(72)
        for j in range(71):
            w = EDGES[j + 1] - EDGES[j]
            for k in range(w):
                t = k / w
                feats[j] += (1 - t) * m[EDGES[j] + k]
                feats[j + 1] += t * m[EDGES[j] + k]
        f = feats.astype(np.float32)
        band = f / (f + f32(5))
        g = np.zeros(257)
        for j in range(71):
            w = EDGES[j + 1] - EDGES[j]
            for k in range(w):
                g[EDGES[j] + k] = band[j] + (band[j + 1] - band[j]) * k / w
        c = np.sum(g[:n] * x[:n])
        u = np.sum((1 - g[:n]) * x[:n])
        den = np.sum(x[3:129])
        ratio = np.sum(g[3:129] * x[3:129]) / den if den != 0 else 0.0
        self.stats.append([False, False, ratio, dbfs(np.sqrt(6.4 * c)), dbfs(np.sqrt(6.4 * u))])
        self.stats = self.stats[-5:]
        if len(self.stats) == 5:
            for s in self.stats:
                if s[2] < 0.2:
                    s[1] = True
            if all(s[2] >= 0.5 and s[3] >= -40 for s in self.stats):
                for s in self.stats:
                    s[0] = True
        if self.weak:
            g = np.maximum(g, 0.14125374)
        else:
            g = g ** EXPONENTS
        if self.far:
            s = np.sum(m[:16] * g[:16])
            a = np.mean(g[:16])
            self.p = 0.5 * self.p + 0.5 * a / max(1 - a, 1e-5)
            v = min(s * 66.66667 * self.p / 4096, 1.0)
            self.level += (0.99 if v > self.level else 0.04) * (v - self.level)
            scale = 1.0 if self.level > self.threshold else (self.level / self.threshold) ** 3
            g = g * scale
        out = np.ones(count)
        out[:n] = g[:n]
        if count > 257:
            out[257:] = np.mean(g[192:256])
        noise_level = speech_level = 0.0
        if len(self.stats) == 5:
            oldest = self.stats[0]
            noise_level = oldest[4] if oldest[1] else 0.0
            speech_level = oldest[3] if oldest[0] else 0.0
        return out, noise_level, speech_level


def main():
    d = Dccrn()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "window":
            d.window = np.array([float.fromhex(a) for a in args])
        elif cmd == "weak":
            d.weak = int(args[0])
        elif cmd == "threshold":
            d.set_threshold(f32(float.fromhex(args[0])))
        elif cmd == "frame":
            count = int(args[0])
            power = np.array([float.fromhex(a) for a in args[1:]], dtype=np.float32).astype(np.float64)
            gains, noise, speech = d.frame(count, power)
            print("gains", " ".join(repr(float(v)) for v in gains))
            print("levels", repr(float(noise)), repr(float(speech)))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
