"""Reference model of the AI echo filters' arithmetic around their networks.

Reads commands from standard input, one per line:
  variant 105m|95m_amdf|95m_mdf|80m|140m
  flag F              variant flag (95m_mdf, 140m)
  weights W...        1024 weights (80m)
  frame BINS          starts a frame
  spectrum NAME RE... IM...   NAME in d x e y, BINS values each
  out NAME V...       the network's outputs: mask, scalar, a, b, c, gains
  end                 prints three lines: "gains ...", "echo V", "inputs ..."
The inputs line holds what the filter must feed its network: the four
compressed feature rows, or the six spectrum inputs of the 512-bin variants.
"""
import sys

import numpy as np

f32 = np.float32


def feature(re, im, n, width):
    out = np.zeros(width, dtype=np.float32)
    p = (re[:n] * re[:n] + im[:n] * im[:n]).astype(np.float32)
    scaled = (p * f32(0.000244140625)).astype(np.float32)
    out[:n] = ((scaled.astype(np.float64) + 1e-12) ** 0.3).astype(np.float32)
    return out


def sharpen(s, e):
    k = np.clip((s + 1e-10) / ((e + 1e-10) + 1e-10), 1e-10, 1.0)
    d = np.clip(k ** ((k - 1.0) ** 2), 1e-10, 1.0)
    return k, d


def limited(m2, e2):
    return np.sqrt(np.minimum(m2, e2) / (e2 + 1e-10))


class State:
    def __init__(self):
        self.variant = None
        self.flag = 1
        self.weights = None
        self.s1 = f32(0)
        self.s2 = f32(0)
        self.fast = np.zeros(1024, dtype=np.float32)
        self.slow = np.zeros(1024, dtype=np.float32)


def compressed(st, bins, spectra, out, width):
    n = min(bins, width)
    feats = np.concatenate([feature(*spectra[k], n, width) for k in "dxey"])
    er = spectra["e"][0][:n].astype(np.float64)
    ei = spectra["e"][1][:n].astype(np.float64)
    e2 = er * er + ei * ei
    gains = np.ones(bins)
    if st.variant == "105m":
        m = out["mask"][:n].astype(np.float64)
        gains[:n] = limited(m * m * e2, e2)
        echo = min(max(f32(10) * f32(out["scalar"][0]), f32(0)), f32(1))
        return gains, echo, feats
    a = out["mask"][:width].astype(np.float64)
    b = out["mask"][width:2 * width].astype(np.float64)
    sr = a[:n] * er - b[:n] * ei
    si = a[:n] * ei + b[:n] * er
    s2 = sr * sr + si * si
    k, d = sharpen(np.sqrt(s2), np.sqrt(e2))
    c = f32(out["scalar"][0])
    if st.variant == "95m_amdf":
        gains[:n] = limited(d * d * s2, e2)
        if bins > width:
            gains[width:] = np.float32(np.sum(gains[192:256].astype(np.float32))) / 64
        return gains, c, feats
    # 95m_mdf
    if c >= f32(0.7):
        remapped = f32(0.7) + f32(0.3) * f32(np.cbrt(f32(3.3333333) * c - f32(2.3333333)))
    else:
        r = c * f32(1.4285715)
        remapped = f32(0.7) * r * r * r
    if remapped > f32(0.9):
        target, rate = f32(1), f32(0.5)
    elif remapped >= f32(0.5):
        target, rate = f32(1.7500001) * c - f32(0.57500005), f32(0.1)
    else:
        target, rate = f32(0.3), f32(0.05)
    st.s1 = f32(st.s1 + rate * (target - st.s1))
    m = np.ones(n) if c > f32(0.8) else k
    if st.flag == 1:
        m = m * float(st.s1)
    gains[:n] = limited(m * m * s2, e2)
    if bins > width:
        if c > f32(0.9):
            upper = f32(0.5)
        elif c < f32(0.5):
            upper = f32(0)
        else:
            upper = f32(1.2500001) * c - f32(0.62500006)
        st.s2 = f32(f32(0.5) * st.s2 + upper)
        gains[256:] = float(st.s2) * float(np.sum(gains[192:256].astype(np.float32))) / 64
    return gains, c, feats


def normalised(st, bins, spectra, out):
    n = min(bins, 512)
    er = np.zeros(512, dtype=np.float32)
    ei = np.zeros(512, dtype=np.float32)
    yr = np.zeros(512, dtype=np.float32)
    yi = np.zeros(512, dtype=np.float32)
    er[:n], ei[:n] = spectra["e"][0][:n], spectra["e"][1][:n]
    yr[:n], yi[:n] = spectra["y"][0][:n], spectra["y"][1][:n]
    gains = np.ones(bins)
    if st.variant == "140m":
        e2r, e2i, y2r, y2i = 2 * er, 2 * ei, 2 * yr, 2 * yi
        inputs = np.concatenate([e2r, e2i, y2r, y2i, np.sqrt(e2r * e2r + e2i * e2i),
                                 np.sqrt(y2r * y2r + y2i * y2i)])
        a, b, c = (out[k].astype(np.float64) for k in "abc")
        sr = a * e2r + c
        si = a * e2i + b
        o = e2r.astype(np.float64) ** 2 + e2i.astype(np.float64) ** 2
        p = sr * sr + si * si
        if st.flag == 1:
            _, d = sharpen(np.sqrt(p), np.sqrt(o))
            p = np.minimum(o, np.maximum(d * d * p, 0))
        g = np.sqrt(p / (o + 1e-10))
        gains[:n] = g[:n]
        if bins > 512:
            gains[512:] = g[511]
        return gains, f32(1), inputs
    v = np.concatenate([2 * np.sqrt(yr * yr + yi * yi), 2 * np.sqrt(er * er + ei * ei)]).astype(np.float32)
    st.slow = (f32(0.985) * st.slow + f32(0.015) * v).astype(np.float32)
    st.fast = (f32(0.92) * st.fast + f32(0.08) * v).astype(np.float32)
    m = (st.fast + f32(1e-10)) + st.weights * (st.slow - st.fast)
    q = (np.sqrt(v * m.astype(np.float64) ** -0.3 + 2) - np.sqrt(2)) / (v + 1e-10)
    qy, qe = q[:512], q[512:]
    inputs = np.concatenate([v[512:] * qe, v[:512] * qy, 2 * qy * yi, 2 * qy * yr,
                             2 * qe * ei, 2 * qe * er])
    g = out["gains"].astype(np.float64)
    gains[:n] = g[:n]
    if bins > 512:
        gains[512:] = g[511]
    return gains, f32(1), inputs


def main():
    st = State()
    bins, spectra, out = 0, {}, {}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "variant":
            st.variant = args[0]
        elif cmd == "flag":
            st.flag = int(args[0])
        elif cmd == "weights":
            st.weights = np.array([float.fromhex(a) for a in args], dtype=np.float32)
        elif cmd == "frame":
            bins, spectra, out = int(args[0]), {}, {}
        elif cmd == "spectrum":
            vals = np.array([float.fromhex(a) for a in args[1:]], dtype=np.float32)
            spectra[args[0]] = (vals[:bins], vals[bins:])
        elif cmd == "out":
            out[args[0]] = np.array([float.fromhex(a) for a in args[1:]], dtype=np.float32)
        elif cmd == "end":
            if st.variant in ("80m", "140m"):
                gains, echo, inputs = normalised(st, bins, spectra, out)
            else:
                width = 513 if st.variant == "105m" else 257
                gains, echo, inputs = compressed(st, bins, spectra, out, width)
            print("gains", " ".join(repr(float(g)) for g in gains))
            print("echo", repr(float(echo)))
            print("inputs", " ".join(repr(float(x)) for x in inputs))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
