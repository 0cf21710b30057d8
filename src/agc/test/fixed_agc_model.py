#!/usr/bin/env python3
"""The fixed AGC's integer steps in Python, for its tests.

Reads frames from standard input, one per line: the voice probability as a
hexadecimal float, then the samples. Prints the gain table on the first
line, then per frame the processed samples followed by the Q16 gain, the
slow and fast envelopes and the gate memory.
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def gain_table():
    g, t, r, k = 25.0, -4.0, 8.0, 0.2
    d = g - t
    table = []
    for i in range(32):
        level = 10.0 * math.log10(2.0 ** (1 - i))
        s = f32(f32(level) * f32((r - 1) / r))
        a = math.exp(k * s)
        b = math.exp(-k * d)
        gain_db = t + d * (math.log(a + b) - math.log(b + 1)) / math.log(1 / (math.exp(k * d) + 1))
        linear = f32(65536.0 * f32(10.0 ** f32(f32(gain_db) / 20.0)))
        table.append(round_half_away(linear))
    return table


def clz(v):
    return 31 if v == 0 else 32 - v.bit_length()


def q16(a, b):
    return (b >> 16) * a + (((b & 0xFFFF) * a) >> 16)


def clamp16(v):
    return max(-32768, min(32767, v))


class FixedAgc:
    def __init__(self):
        self.table = gain_table()
        self.gain, self.slow, self.fast, self.memory = 65536, 0, 0, 0

    def decay(self, p):
        p = f32(p)
        if p > f32(0.99):
            p = f32(0.99)
        elif not p > 0:
            p = 0.0
        ratio = -2048.0 if p == 0 else 1024 * math.log(p / (1 - p))
        q = round_half_away(max(-2048.0, min(2048.0, ratio)))
        if q > 1024:
            return -65
        if q < 0:
            return 0
        return (-65 * q) >> 10

    def process(self, p, x):
        table = self.table
        count, rest = len(x) // 16, len(x) % 16
        if count == 0:
            return [clamp16((self.gain * v) >> 16) for v in x]
        decay = self.decay(p)
        env = [max(v * v for v in x[16 * k:16 * k + 16]) for k in range(count)]
        g = [self.gain]
        z = f = 0
        for k in range(count):
            self.fast = max(self.fast + q16(-1000, self.fast), env[k])
            if env[k] > self.slow:
                self.slow += q16(500, env[k] - self.slow)
            else:
                self.slow += q16(decay, self.slow)
            level = max(self.fast, self.slow)
            z = clz(level)
            f = ((level << z) >> 19) & 0xFFF
            g.append(table[z] + (((table[z - 1] - table[z]) * f) >> 12))
        zl = 512 * z - (f >> 3)
        fz = clz(self.fast)
        zf = 512 * fz - (((self.fast << fz) >> 22) & 0x1FF)
        gate = 1000 + zf - zl
        if gate < 0:
            self.memory = 0
        else:
            gate = (gate + 7 * self.memory) >> 3
            self.memory = gate
        factor = 178 if gate >= 2500 else 178 + ((2500 - gate) >> 5)
        for k in range(1, count + 1):
            d = g[k] - table[0]
            g[k] = table[0] + ((d >> 8) * factor if d > 8388608 else (d * factor) >> 8)
        before = list(g)
        for k in range(1, count):
            g[k] = min(g[k], before[k + 1])
        self.gain = g[count]
        out = []
        for k in range(count):
            for j in range(16):
                g16 = 16 * g[k] + j * (g[k + 1] - g[k])
                s = x[16 * k + j]
                v = ((g16 >> 4) * s) >> 16
                if k == 0:
                    t = ((g16 + 127) >> 7) * s
                    if t > 268435455:
                        v = 32767
                    elif t < -268435456:
                        v = -32768
                out.append(clamp16(v))
        out += [clamp16((g[count - 1] * v) >> 16) for v in x[16 * count:]]
        return out


def main():
    agc = FixedAgc()
    print(' '.join(map(str, agc.table)))
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        p = float.fromhex(fields[0])
        x = [int(v) for v in fields[1:]]
        y = agc.process(p, x)
        print(' '.join(map(str, y + [agc.gain, agc.slow, agc.fast, agc.memory])))
    sys.stdout.flush()


if __name__ == '__main__':
    main()
