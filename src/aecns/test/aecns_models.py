#!/usr/bin/env python3
"""Models of the comfort noise generator and the noise estimator, in double
precision, for their tests.

Reads one command per line from standard input and prints one result line
for each (floats in hexadecimal on input, repr on output):
  comfort BINS                  start a generator
  generate P...                 one frame -> noise re, noise im, flat re, flat im
  noise RATE BINS HOP LEVEL...  start an estimator and set the levels in turn
  frame V U HEARD P...          one frame -> noise level dB, noise...
  table                         exp(E1(i / 100) / 2) for i = 1..511
  gain BINS LEVEL MODE RETURN   start a per-bin suppression-gain calculator
  gains S... R... N...          one frame -> gain..., echo gain...
"""
import math
import sys


class ComfortNoise:
    def __init__(self, bins):
        self.bins = bins
        step = 8 if bins == 513 else 4
        self.edges = [b * step for b in range(64)] + [bins]
        self.state = 42
        self.fmax = (10 ** (-5.7250614 / 20) * bins) ** 2
        self.fmin = (10 ** (-90.309 / 20) * bins) ** 2
        self.avg = [0.0] * 65
        self.floor = [1e6] * 65

    def generate(self, p):
        k_count = self.bins
        acc = [0.0] * 65
        for b in range(64):
            e, n = self.edges[b], self.edges[b + 1] - self.edges[b]
            for i in range(n):
                acc[b] += (1 - i / n) * p[e + i]
                acc[b + 1] += (i / n) * p[e + i]
        for b in range(65):
            self.avg[b] += 0.1 * (256 * acc[b] - self.avg[b])
            f = self.floor[b]
            if f > self.avg[b]:
                f = 0.9 * self.avg[b] + 0.1 * f
            f *= 1.0002
            self.floor[b] = self.fmax if f > self.fmax else max(f, self.fmin)
        a = [0.0] * k_count
        for b in range(64):
            e, n = self.edges[b], self.edges[b + 1] - self.edges[b]
            for l in range(n):
                if e + l < k_count:
                    a[e + l] = math.sqrt(self.floor[b] + (self.floor[b + 1] - self.floor[b]) * l / n)
        upper = a[k_count // 2:]
        flat_level = sum(upper) / len(upper) / 512
        out = [[0.0] * k_count for _ in range(4)]
        for k in range(1, k_count - 1):
            self.state = (self.state * 69069 + 1) % (1 << 31)
            i = self.state >> 26
            s = math.sqrt(2) * math.sin(2 * math.pi * i / 32)
            c = math.sqrt(2) * math.cos(2 * math.pi * i / 32)
            out[0][k] = a[k] / 512 * s
            out[1][k] = a[k] / 512 * c
            out[2][k] = flat_level * s
            out[3][k] = flat_level * c
        return out[0] + out[1] + out[2] + out[3]


LEVELS = {
    0: (0, 1.6, 0.8, -90.3, [30, 35, 50]),
    1: (1, 2.0, 1.0, -40.0, [15]),
    2: (1, 2.0, 1.0, -90.3, [15]),
    3: (0, 2.4, 1.4, -90.3, [10, 12, 15, 20]),
    4: (0, 2.4, 1.4, -90.3, [10]),
}


class NoiseEstimator:
    def __init__(self, rate, bins, hop, levels):
        self.k = bins
        self.hop = hop
        self.b200 = math.floor(200 * bins / rate + 0.5)
        self.g, self.c2, self.c3, self.t, self.ladder = 0, 1.6, 0.0, -90.3, [50]
        self.c1 = 0.8
        self.level = -1
        for level in levels:
            self.set_level(level)
        self.d = self.ladder[0] if self.ladder else 0
        self.no_speech = 0
        self.stable = 0
        self.flag = False
        self.frames = 0
        self.ac = 0.98
        self.p = [0.0] * bins
        self.q = [1.0] * bins
        self.pmin = [0.0] * bins
        self.smin = [[1e32] * bins for _ in range(8)]
        self.idx = 0
        self.f = [False] * bins
        self.c = 0
        self.ns = [0.0] * bins
        self.o = [0.0] * bins

    def set_level(self, level):
        if level == self.level:
            return
        self.level = level
        if level in LEVELS:
            self.g, self.c2, self.c3, self.t, self.ladder = LEVELS[level]
        elif level in (5, 6):
            self.t, self.ladder = -90.3, []
        else:
            self.g, self.c2, self.c3, self.t, self.ladder = 0, 1.6, 0.0, -90.3, [50]

    def update(self, s):
        k_count = self.k
        n2 = (2 * (k_count - 1)) ** 2
        y = [v * n2 for v in s]
        sm = [0.0] * k_count
        sm[0] = 0.5 * y[0] + 0.25 * y[1]
        sm[-1] = 0.25 * y[-2] + 0.5 * y[-1]
        for k in range(1, k_count - 1):
            sm[k] = 0.5 * y[k] + 0.25 * (y[k - 1] + y[k + 1])
        # A silent lead-in does not start the start-up.
        if self.frames == 0 and sum(sm) < 1073.7418 * k_count:
            self.o = [0.0] * k_count
            return
        old = self.frames
        self.frames += 1
        if old < 5:
            # The first frames' mean starts the smoothing; nothing learnt.
            weight = 1.0 / (old + 1)
            for k in range(k_count):
                self.p[k] += weight * (sm[k] - self.p[k])
                self.pmin[k] = self.p[k]
                self.o[k] = 0.0
            return
        sp = sum(self.p[self.b200:])
        sy = sum(sm[self.b200:])
        a = 1 / ((sp / max(sy, 1073.7418) - 1) ** 2 + 1)
        a = max(a, 0.7)
        self.ac = 0.7 * self.ac + 0.3 * a
        for k in range(k_count):
            al = max(0.98 * self.ac / (1 + (self.q[k] - 1) ** 2), 0.3)
            self.p[k] = al * self.p[k] + (1 - al) * sm[k]
        ends = self.c >= self.d
        for k in range(k_count):
            m = self.smin[self.idx][k]
            found = False
            if 2 * self.p[k] < m:
                m = 2 * self.p[k]
                self.smin[self.idx][k] = m
                self.f[k] = True
                found = True
            if not ends:
                if self.c > 0:
                    self.pmin[k] = min(self.pmin[k], m)
            else:
                low = min(min(w[k] for w in self.smin), m)
                if not found and self.f[k] and low < m < 1.2 * low:
                    self.pmin[k] = m
                else:
                    self.pmin[k] = low
        if not ends:
            self.c += 1
        else:
            self.c = 0
            self.f = [False] * k_count
            self.idx = (self.idx + 1) % 8
            self.smin[self.idx] = [1e32] * k_count
            if self.idx == 0:
                for i in range(len(self.ladder) - 1):
                    if self.ladder[i] == self.d and self.ladder[i + 1] > self.d:
                        self.d = self.ladder[i + 1]
                        break
        rate = 0.15 * min(max(old - 20 + 1, 0), 20) / 20
        for k in range(k_count):
            self.pmin[k] = min(self.pmin[k], self.p[k])
            self.q[k] = min(max(self.p[k] / max(self.pmin[k], 1073.7418), 0.01), 100)
            # Until frame 20 the minimum has too short a past: no learning;
            # the rate then rises to 0.15 over 20 frames.
            w = min(max((self.c2 - self.q[k]) / (self.c2 - self.c1), 0), 0.99)
            self.ns[k] += rate * w * (self.p[k] - self.ns[k])
            self.o[k] = self.c3 * self.ns[k] / n2

    def frame(self, v, u, heard, s):
        if v < 0.02 - 1e-5 and u < 1 - 1e-5:
            self.no_speech += 1
        else:
            self.no_speech = 0
        if self.g == 0 or self.no_speech >= 11:
            self.update(s)
        out = list(self.o)
        amp = math.sqrt(2048 * sum(out) / self.hop)
        level = 20 * math.log10(amp / 32768) if amp > 0 else -90.3
        if self.t > -90.3:
            if self.t < heard < 0:
                before = self.stable
                self.stable += 1
                if not self.flag and before >= 249:
                    self.flag = True
            else:
                self.stable = 0
            if not self.flag:
                out = [0.0] * self.k
        return [level] + out


def e1(x):
    # The exponential integral by its power series (x <= 5.12 here).
    total, term, k = 0.0, 1.0, 1
    while True:
        term *= -x / k
        add = -term / k
        total += add
        if abs(add) < 1e-18 * max(1.0, abs(total)):
            break
        k += 1
    return -0.5772156649015329 - math.log(x) + total


TABLE = [0.0] + [math.exp(0.5 * e1(i / 100)) for i in range(1, 512)] + [1.0]
FLOORS = {0: 0.25118864, 1: 0.14125374, 2: 0.14125374, 3: 0.00031622776, 4: 0.00031622776}


class SuppressionGain:
    def __init__(self, bins, level, mode, echo_return):
        self.n = bins
        self.floor = FLOORS.get(level, 0.1)
        self.mode = mode
        self.er = echo_return
        self.states = [([0.0] * bins, [0.0] * bins, [0.0] * bins) for _ in range(2)]

    def band_gains(self, state, s, inter, echo_pass):
        clean, prior, absence = state
        n = self.n
        floor = 0.00031622776 if echo_pass else self.floor
        xis, gammas, ws = [], [], []
        for k in range(n):
            ic = min(inter[k], s[k]) + 1e-10
            gamma = max(s[k] / ic, 1.0)
            a = 0.6 * clean[k] / (ic + clean[k])
            xi = (0.3 + a) * (gamma - 1) + (0.7 - a) * clean[k] / ic
            if xi <= 0:
                xi = 0.00001
            prior[k] = 0.8 * xi + 0.2 * prior[k]
            l = math.log10(prior[k] + 1e-10)
            ws.append(0.1 if 10 * l <= -20 else (1.8 * l + 3.7 if 10 * l < -15 else 1.0))
            xis.append(xi)
            gammas.append(gamma)
        lg = math.log10(sum(prior) / n + 1e-10)
        big_w = 0.1 if 10 * lg <= -10 else (1.8 * lg + 1.9 if 10 * lg < -5 else 1.0)
        g, pres = [], []
        for k in range(n):
            xi = xis[k]
            v = xi / (xi + 1)
            nu = max(v * gammas[k], 0.01)
            u = min(nu, 5.12)
            t = TABLE[int(u * 100 + 0.5)]
            qa = min(1 - big_w * ws[k], 0.998)
            absence[k] = 0.05 * absence[k] + 0.95 * qa
            q = absence[k]
            p = (1 - q) / ((1 - q) + math.exp(-min(nu, 700.0)) * q * (1 + xi)) if q < 0.9 else 0.001
            gk = min(max(floor + p * (t * v - floor), floor), 1.0)
            clean[k] = gk * gk * s[k]
            g.append(gk)
            pres.append(p)
        if echo_pass and self.mode:
            if n > 20:
                a = sum(g[17:20]) / 3
                b = sum(pres[17:20]) / 3
                c = min(10 ** (-self.er / 20), 1.0)
                most = c * a + b * (a - c * a)
                g = g[:20] + [min(x, most) for x in g[20:]]
            if sum(1 for x in g if x >= 0.1) < 3:
                g = [0.00031622776] * n
        return g

    def process(self, s, r, noise):
        a = self.band_gains(self.states[0], s, r, True)
        b = self.band_gains(self.states[1], s, noise, False)
        return [min(x, y) for x, y in zip(a, b)] + a


def main():
    model = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        name, args = words[0], words[1:]
        if name == 'comfort':
            model = ComfortNoise(int(args[0]))
            print('ok')
        elif name == 'generate':
            print(' '.join(repr(v) for v in model.generate([float.fromhex(a) for a in args])))
        elif name == 'noise':
            numbers = [int(a) for a in args]
            model = NoiseEstimator(numbers[0], numbers[1], numbers[2], numbers[3:])
            print('ok')
        elif name == 'table':
            print(' '.join(repr(v) for v in TABLE[1:512]))
        elif name == 'gain':
            model = SuppressionGain(int(args[0]), int(args[1]), int(args[2]), float(args[3]))
            print('ok')
        elif name == 'gains':
            values = [float.fromhex(a) for a in args]
            n = model.n
            print(' '.join(repr(v) for v in model.process(values[:n], values[n:2 * n], values[2 * n:])))
        elif name == 'frame':
            values = [float.fromhex(a) for a in args]
            print(' '.join(repr(v) for v in model.frame(values[0], values[1], values[2], values[3:])))
        else:
            raise SystemExit('unknown command ' + name)
        sys.stdout.flush()


if __name__ == '__main__':
    main()
