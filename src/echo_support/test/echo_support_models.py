#!/usr/bin/env python3
"""Models of the noise-floor tracker, the Bark-scale bank and the onset
detector, in double precision, for their tests.

Reads one command per line from standard input and prints one result line
for each (floats in hexadecimal on input, repr on output):
  floor BINS            start a tracker of BINS bins
  rel P...              relative-level update -> level, presence...
  snr P...              high-SNR update -> fraction, presence...
  bark B RATE N         a bank -> left band, right weight for each bin
  onset                 start a detector
  block X...            one block -> result, on count, off run
"""
import math
import sys


class NoiseFloor:
    def __init__(self, bins):
        self.s = [100.0] * bins
        self.m = [100.0] * bins
        self.t = [100.0] * bins
        self.presence = [0.0] * bins
        self.counter = 0
        self.noise = 0.0

    def common(self, p, window):
        n = len(p)
        for i in range(n):
            self.s[i] = (self.s[i] + p[i]) * 0.5
        self.counter += 1
        restart = self.counter % window == 0
        for i in range(n):
            if restart:
                self.m[i] = min(self.t[i], self.s[i])
                self.t[i] = self.s[i]
            else:
                self.m[i] = min(self.m[i], self.s[i])
                self.t[i] = min(self.t[i], self.s[i])

    def relative(self, p):
        n = len(p)
        self.common(p, 200)
        self.noise = 0.9 * self.noise + 0.1 * sorted(self.m[:n])[n // 2]
        for i in range(n):
            ratio = min(0.01 * self.s[i] / max(self.m[i], 0.1), 1.0)
            self.presence[i] = (ratio + self.presence[i]) * 0.5
        return min(0.01 * sum(self.s[:n]) / max(self.noise, 0.1) / n, 1.0)

    def high_snr(self, p):
        n = len(p)
        self.common(p, 50)
        f = sum(p) / n / 512.0
        c = max(n * 6000 // 8000, 1)
        for i in range(c):
            hit = f * self.s[i] / max(self.m[i], 0.1) > 20
            self.presence[i] = 0.5 * self.presence[i] + (0.5 if hit else 0.0)
        return sum(self.presence[:c]) / c


def bark(f):
    return 13.1 * math.atan(0.00074 * f) + 2.24 * math.atan(1.85e-8 * f * f) + 0.0001 * f


def bark_bank(bands, rate, bins):
    zmax = bark(rate // 2)
    interval = zmax / (bands - 1)
    df = rate // (2 * bins)
    out = []
    for i in range(bins):
        z = bark(i * df)
        if z > zmax:
            out += [0, 0.0]
            continue
        band = int(math.floor(z / interval))
        if band > bands - 2:
            out += [bands - 2, 1.0]
        else:
            out += [band, (z - band * interval) / interval]
    return out


class Onset:
    def __init__(self):
        self.armed = False
        self.detected = self.on_count = self.off_run = self.active = 0
        self.p, self.e, self.f = 0.0, 3276.7, 3276.7

    def block(self, x):
        n = len(x)
        peak = total = 0
        for v in x:
            peak = max(peak, int(v))
            total = int(total + abs(v))
        mean = total // n if n > 0 else 0
        weak = n < 1 or mean < 200
        if not self.armed:
            if not (peak >= 1000 and mean >= 200):
                return 0
            self.armed = True
        active = 0
        for s in x:
            v = abs(s)
            self.p = v if v >= self.p else 0.999 * (self.p - v) + v
            self.e = v if v >= self.e else 0.996101 * (self.e - v) + v
            self.f = self.e if self.f > self.e else 0.999908 * (self.f - self.e) + self.e
            if self.p > 2.0 * self.f + 104.8544:
                self.active = 1
            elif self.p < 1.414 * self.f + 104.8544:
                self.active = 0
            active += self.active
        if active > int(2 * n * 0.3333333333333333):
            if peak < 450 or weak:
                self.off_run += 1
            else:
                self.on_count += 1
                self.off_run = 0
        else:
            if self.off_run >= 2:
                self.on_count = 0
            self.off_run += 1
        if self.on_count > 5:
            self.detected = 1
        return self.detected


def main():
    tracker = detector = None
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        command, args = fields[0], fields[1:]
        if command == 'floor':
            tracker = NoiseFloor(int(args[0]))
            print('ok')
        elif command in ('rel', 'snr'):
            p = [float.fromhex(v) for v in args]
            value = tracker.relative(p) if command == 'rel' else tracker.high_snr(p)
            print(' '.join(repr(v) for v in [value] + tracker.presence[:len(p)]))
        elif command == 'bark':
            print(' '.join(repr(v) for v in bark_bank(*map(int, args))))
        elif command == 'onset':
            detector = Onset()
            print('ok')
        elif command == 'block':
            result = detector.block([float.fromhex(v) for v in args])
            print(result, detector.on_count, detector.off_run)
        sys.stdout.flush()


if __name__ == '__main__':
    main()
