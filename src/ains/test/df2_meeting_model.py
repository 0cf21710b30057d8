"""Model of the DF2 meeting noise filter's steps around its network.

Standard input, one command per line:
  window W...          the 1280 window coefficients (C99 hex floats)
  setup LOADED ADAPTIVE FARFIELD
  frame NOISE_DB S...  one 640-sample call after SetNoiseLevel(NOISE_DB);
                       prints "out S..." (the 640 samples afterwards)
The network is the test's: band gain b = 0.2 + 0.7 / (1 + exp(-4 f_b)) of the
newest ERB features f; coefficient pair k of bin i = (0.5 + 0.1 sin(u_i) - 0.1 k,
0.05 cos(u_i)) with u_i the bin's unit-normalised real part.
"""
import sys

import numpy as np

f32 = np.float32
WIDTHS = [2, 2, 2, 2, 2, 2, 2, 3, 4, 5, 4, 6, 7, 7, 8, 10,
          11, 12, 15, 16, 19, 21, 25, 28, 31, 37, 41, 48, 54, 62, 71, 82]
BAND = np.repeat(np.arange(32), WIDTHS)


class Meeting:
    def __init__(self, window):
        self.w = window
        self.loaded = self.adaptive = False
        self.far = -1.0
        self.analysis = np.zeros(1280)
        self.ola = np.zeros(1280)
        self.r = [np.zeros(641, complex) for _ in range(3)]
        self.d = [np.zeros(641, complex) for _ in range(3)]
        self.erb_state = np.array([-60 - b * 0.9677419 for b in range(32)])
        self.unit_state = np.array([0.001 - i * 4.5226134e-6 for i in range(200)])
        self.prev = np.zeros((200, 3), complex)
        self.activated = False
        self.act = 0
        self.delay = []
        self.has_delay = False
        self.fid = 0
        self.speech, self.sc, self.nc = True, 0, 0
        self.low, self.lc, self.hc = False, 0, 0
        self.recent, self.sq, self.nq = [], [], []

    def clear_snr(self):
        self.low, self.lc, self.hc = False, 0, 0

    def frame(self, noise_db, s):
        if not self.activated:
            if -40 < noise_db < 0:
                prev = self.act
                self.act += 1
                if prev >= 24:
                    self.activated = True
            else:
                self.act = 0
        if self.adaptive:
            self.has_delay = True
            if 2560 - len(self.delay) < 640:
                self.delay = self.delay[640:]
            self.delay.extend(s.tolist())
            self.fid += 1
            process = self.activated
        else:
            self.fid += 1
            process = True
        if not process:
            if self.has_delay and len(self.delay) > 2559:
                out = np.array(self.delay[:640])
                self.delay = self.delay[640:]
                return out
            return np.zeros(640, dtype=np.int64)
        self.analysis = np.concatenate([self.analysis[640:], s.astype(np.float32) * f32(1 / 32768)])
        x = np.fft.rfft(self.analysis * self.w) / 1280
        self.r[2] = x
        if self.loaded:
            xs = x * 35.77709
            e = np.array([np.sum(np.abs(xs[BAND == b]) ** 2) / WIDTHS[b] for b in range(32)])
            db = 10 * np.log10(e + 1e-10)
            self.erb_state = 0.99 * self.erb_state + 0.01 * db
            feats = (db - self.erb_state.mean()) * 0.025
            self.unit_state = 0.98 * self.unit_state + 0.02 * np.abs(xs[:200])
            u = xs[:200].real / np.sqrt(self.unit_state + 1e-10)
            g = 0.2 + 0.7 / (1 + np.exp(-4 * feats))
            coefs = np.stack([0.5 + 0.1 * np.sin(u) - 0.1 * k + 1j * 0.05 * np.cos(u)
                              for k in range(3)], axis=1)
            self.d = [self.d[1], self.d[2], g[BAND] * self.r[1]]
            x = self.d[1].copy()
            x[:200] = np.sum(self.prev * np.stack(self.d, axis=1)[:200], axis=1)
            self.prev = coefs
            if self.adaptive:
                x = self.decide(x)
        self.r = [self.r[1], self.r[2], self.r[2]]
        y = np.fft.irfft(x * 1280, 1280) * self.w
        self.ola += y
        out = np.clip(self.ola[:640] * 32768, -32768, 32767).astype(np.int64)
        self.ola = np.concatenate([self.ola[640:], np.zeros(640)])
        return out

    def decide(self, x):
        raw = self.r[0]
        den = np.sum(np.abs(raw[5:]) ** 2)
        q = np.sqrt(np.sum(np.abs(x[5:]) ** 2) / den) if den > 0 else 0.0
        if q > 0.5:
            prev = self.sc
            self.sc += 1
            self.nc = 0
            if not self.speech and prev > 8:
                self.speech = True
        else:
            prev = self.nc
            self.nc += 1
            self.sc = 0
            if self.speech and prev >= 99:
                self.speech = False
        if self.far > 0.7:
            self.clear_snr()
        else:
            self.recent = (self.recent + [(np.sum(np.abs(raw) ** 2), q, self.fid)])[-10:]
            if len(self.recent) == 10:
                if all(r[1] > 0.5 for r in self.recent):
                    self.sq.append(self.recent[0])
                elif all(r[1] < 0.2 for r in self.recent):
                    self.nq.append(self.recent[0])
                self.sq, self.nq = self.sq[-100:], self.nq[-100:]
            self.sq = [e for e in self.sq if self.fid - e[2] < 1501]
            self.nq = [e for e in self.nq if self.fid - e[2] < 1501]
            if len(self.sq) >= 100 and len(self.nq) >= 100:
                S = 10 ** (np.mean([10 * np.log10(e[0] + 1e-10) for e in self.sq]) / 10)
                N = 10 ** (np.mean([10 * np.log10(e[0] + 1e-10) for e in self.nq]) / 10)
                if S - N > 0 and N > 0:
                    snr = 10 * np.log10((S - N) / N)
                    if -90.3 < snr < 25:
                        prev = self.lc
                        self.lc += 1
                        self.hc = 0
                        if not self.low and prev >= 99:
                            self.low = True
                    elif snr > 30:
                        prev = self.hc
                        self.hc += 1
                        self.lc = 0
                        if self.low and prev >= 99:
                            self.low = False
        if (self.speech and not self.low) or self.far >= 0.7:
            return raw.copy()
        f2 = 10 ** (-17 / 10)
        p = np.abs(x) ** 2
        limit = f2 * np.abs(raw) ** 2
        scale = np.where((p > 0) & (p < limit), np.sqrt(limit / np.maximum(p, 1e-300)), 1.0)
        return x * scale


def main():
    m = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "window":
            m = Meeting(np.array([float.fromhex(w) for w in words[1:]]))
        elif words[0] == "setup":
            m.loaded, m.adaptive = words[1] == "1", words[2] == "1"
            m.far = float(words[3])
        elif words[0] == "frame":
            out = m.frame(float(words[1]), np.array([int(w) for w in words[2:]], dtype=np.int64))
            print("out", " ".join(str(int(v)) for v in out))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
