"""Model of the PercepNet noise filter's steps around its network.

Standard input, one command per line (floats as C99 hex):
  window W...        the 320 analysis/synthesis window coefficients
  dense K W... B...  output K (0 gains, 1 strengths) is sigmoid(B + x W), W
                     70 x 34 input-major, B 34 values
  hop S...           160 samples of the low band; prints
                     "hop PERIOD O..." (the pitch period, 160 output samples)
"""
import math
import sys

import numpy as np

HOP, N, BINS, BANDS = 160, 320, 161, 34
EDGES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 29,
         32, 36, 40, 45, 51, 57, 64, 72, 81, 91, 102, 114, 128, 143, 160]
MIN_PERIOD, MAX_PERIOD, FRAME = 20, 256, 320
LOW_WEIGHTS = [3, 3, 3, 3, 2.5, 2, 1.8, 1.6, 1.4, 1.2]
SECOND_CHECK = [0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2]


def band_sums(v):
    out = np.zeros(BANDS)
    for b in range(BANDS - 1):
        w = EDGES[b + 1] - EDGES[b]
        for k in range(w):
            out[b] += (1 - k / w) * v[EDGES[b] + k]
            out[b + 1] += k / w * v[EDGES[b] + k]
    out[0] *= 2
    out[-1] *= 2
    return out


def bands_to_bins(bands):
    out = np.zeros(BINS)
    for b in range(BANDS - 1):
        w = EDGES[b + 1] - EDGES[b]
        for k in range(w):
            out[EDGES[b] + k] = bands[b] + (bands[b + 1] - bands[b]) * k / w
    out[BINS - 1] = bands[-1]
    return out


def downsample(x):
    n = len(x) // 2
    lp = np.zeros(n)
    lp[0] = (x[0] + x[1] / 2) / 2
    for i in range(1, n):
        lp[i] = ((x[2 * i - 1] + x[2 * i + 1]) / 2 + x[2 * i]) / 2
    ac = [np.dot(lp[k:], lp[:n - k]) for k in range(5)]
    ac = [a * w for a, w in zip(ac, [1.0001, 0.999936, 0.999744, 0.999424,
                                      0.998976])]
    # Levinson-Durbin, predictor in CELT's sign convention.
    lpc = [0.0] * 4
    err = ac[0]
    if ac[0] != 0:
        for i in range(4):
            r = -(ac[i + 1] + sum(lpc[j] * ac[i - j] for j in range(i))) / err
            prev = lpc[:]
            for j in range(i):
                lpc[j] = prev[j] + r * prev[i - 1 - j]
            lpc[i] = r
            err -= r * r * err
            if err < 0.001 * ac[0]:
                break
    lpc = [c * 0.9 ** (k + 1) for k, c in enumerate(lpc)]
    c = [lpc[0] + 0.8, lpc[1] + 0.8 * lpc[0], lpc[2] + 0.8 * lpc[1],
         lpc[3] + 0.8 * lpc[2], 0.8 * lpc[3]]
    y = lp.copy()
    for i in range(n):
        y[i] = lp[i] + sum(c[k - 1] * lp[i - k] for k in range(1, 6) if i >= k)
    return y


def best_two(xcorr, y, length, max_pitch):
    energy = 1.0 + np.dot(y[:length], y[:length])
    best = [0, 1]
    num = [-1.0, -1.0]
    den = [0.0, 0.0]
    for i in range(max_pitch):
        if xcorr[i] > 0:
            v = (xcorr[i] * 1e-12) ** 2
            if v * den[1] > num[1] * energy:
                if v * den[0] > num[0] * energy:
                    num[1], den[1], best[1] = num[0], den[0], best[0]
                    num[0], den[0], best[0] = v, energy, i
                else:
                    num[1], den[1], best[1] = v, energy, i
        energy = max(1.0, energy + y[i + length] ** 2 - y[i] ** 2)
    return best


def lean(a, b, c):
    if c - a > 0.7 * (b - a):
        return 1
    if a - c > 0.7 * (b - c):
        return -1
    return 0


def pitch_search(x, y, length, max_pitch):
    x4 = x[0:length // 2:2][:length // 4]
    y4 = y[0:(length + max_pitch) // 2:2][:(length + max_pitch) // 4]
    q = length // 4
    xc = [np.dot(x4[:q], y4[i:i + q]) for i in range(max_pitch // 4)]
    best = best_two(xc, y4, q, max_pitch // 4)
    h = length // 2
    xc = np.zeros(max_pitch // 2)
    for i in range(max_pitch // 2):
        if abs(i - 2 * best[0]) <= 2 or abs(i - 2 * best[1]) <= 2:
            xc[i] = max(-1.0, np.dot(x[:h], y[i:i + h]))
    best = best_two(xc, y, h, max_pitch // 2)
    at = best[0]
    off = lean(xc[at - 1], xc[at], xc[at + 1]) if 0 < at < max_pitch // 2 - 1 else 0
    xy = np.dot(x[:h], y[at:at + h])
    c0 = 2 * xy / (1 + np.dot(x[:h], x[:h]) + np.dot(y[at:at + h], y[at:at + h]))
    return 2 * at - off, c0


def remove_doubling(lp, period, prev_period, prev_gain):
    maxp, minp, n = MAX_PERIOD // 2, MIN_PERIOD // 2, FRAME // 2
    prev_period //= 2
    x = lp[maxp:maxp + n]

    def back(t):  # the frame t decimated samples earlier
        return lp[maxp - t:maxp - t + n]

    t0 = max(1, min(period // 2, maxp - 1))
    xx = np.dot(x, x)
    energy = [np.dot(back(t), back(t)) for t in range(maxp + 1)]
    xy, yy = np.dot(x, back(t0)), energy[t0]
    best_xy, best_yy = xy, yy
    g0 = g = xy / math.sqrt(1 + xx * yy)
    t = t0
    for k in range(2, 16):
        t1 = (2 * t0 + k) // (2 * k)
        if t1 < minp:
            break
        if k == 2:
            t1b = t0 if t1 + t0 > maxp else t0 + t1
        else:
            t1b = (2 * SECOND_CHECK[k] * t0 + k) // (2 * k)
        xy1 = (np.dot(x, back(t1)) + np.dot(x, back(t1b))) / 2
        yy1 = (energy[t1] + energy[t1b]) / 2
        g1 = xy1 / math.sqrt(1 + xx * yy1)
        if abs(t1 - prev_period) <= 1:
            cont = prev_gain
        elif abs(t1 - prev_period) <= 2 and 5 * k * k < t0:
            cont = prev_gain / 2
        else:
            cont = 0
        if t1 < 3 * minp:
            thresh = max(0.4, 0.85 * g0 - cont)
        else:
            thresh = max(0.3, 0.7 * g0 - cont)
        if g1 > thresh:
            best_xy, best_yy, t, g = xy1, yy1, t1, g1
    best_xy = max(0.0, best_xy)
    pg = 1.0 if best_yy <= best_xy else best_xy / (best_yy + 1)
    xc = [np.dot(x, back(t + k - 1)) for k in range(3)]
    off = lean(*xc)
    return max(2 * t + off, MIN_PERIOD), min(pg, g)


class Percepnet:
    def __init__(self):
        self.window = None
        self.dense = {}
        self.buffer = np.zeros(736)
        self.ola = np.zeros(N)
        self.period, self.gain, self.s = 0, 0.0, 0.0

    def fft(self, frame):
        return np.fft.rfft(self.window * frame) / N

    def hop(self, samples):
        self.buffer = np.concatenate([self.buffer[HOP:], samples])
        X = self.fft(self.buffer[256:576])
        lp = downsample(self.buffer[:576])
        index, c0 = pitch_search(lp[128:], lp, FRAME, MAX_PERIOD - 3 * MIN_PERIOD)
        self.period, self.gain = remove_doubling(lp, MAX_PERIOD - index,
                                                 self.period, self.gain)
        T = self.period
        q = self.buffer[736 - 640:]
        n = np.arange(N) + 160
        P = self.fft(sum(q[np.clip(n + d, 0, 639)] for d in (T, 0, -T)))
        ex = band_sums(np.abs(X) ** 2)
        ep = band_sums(np.abs(P) ** 2)
        exp_ = band_sums((X * np.conj(P)).real)
        Y = self.fft(self.buffer[416:736])
        features = np.concatenate([
            band_sums(np.abs(Y)),
            10 * np.clip(exp_ / np.sqrt(ex * ep + 1e-15), 0, 1),
            [10 * T / 196, 10 * c0]])
        g = self.run(0, features)
        r = self.run(1, features)

        m = g.mean()
        self.s = (self.s + m / max(1 - m, 0.0001)) / 2
        snr = -30.0 if self.s == 0 else min(30.0, max(-30.0, 20 * math.log10(self.s)))
        low = int(161 * T * 0.000125 - 1)
        rb = bands_to_bins(r)
        ratio = np.ones(BINS)
        for i in range(max(low, 0), 10):
            w = 1.0 if snr <= 0 else LOW_WEIGHTS[i]
            x2 = X[i] * (1 - rb[i]) + P[i] * rb[i] * w
            ratio[i] = math.sqrt(abs(x2) ** 2 / max(abs(X[i]) ** 2, 0.01))
        gw = g * np.sin(math.pi / 2 * g)
        a = np.dot(ex, g) / (np.dot(ex, gw) + 1e-6)
        norm = math.sqrt(1.02 * a / (1 + 0.02 * a * a))
        G = bands_to_bins(gw * norm)
        for i in range(max(low, 0), BINS):
            G[i] = min(max(G[i], 0.0), 1 / max(ratio[i], 0.0001))

        frame = self.window * np.fft.irfft(X * G * N, N)
        self.ola += frame
        out = np.clip(self.ola[:HOP], -32768, 32767).astype(int)
        self.ola = np.concatenate([self.ola[HOP:], np.zeros(HOP)])
        return T, out

    def run(self, k, features):
        w, b = self.dense[k]
        return 1 / (1 + np.exp(-(b + features @ w)))


def main():
    model = Percepnet()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        values = [float.fromhex(v) for v in words[1:]]
        if words[0] == 'window':
            model.window = np.array(values)
        elif words[0] == 'dense':
            k = int(values[0])
            w = np.array(values[1:1 + 70 * 34]).reshape(70, 34)
            model.dense[k] = (w, np.array(values[1 + 70 * 34:]))
        elif words[0] == 'hop':
            period, out = model.hop(np.array(values))
            print('hop', period, ' '.join(str(v) for v in out))
    sys.stdout.flush()


if __name__ == '__main__':
    main()
