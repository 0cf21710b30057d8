#!/usr/bin/env python3
"""Float64 numpy model of the classic voice detector's features (high-pass,
silence test, half-band split, pitch analysis with its initial lag search,
LPC envelope peak) and of its two mixture models, written from their
description. Reads commands from standard input, one per line, and answers
each with one line:

  rfft N v0 .. vN-1        -> the packed real transform (cosine, +sine)
  gmm g peak pitch         -> voice density, noise density
  frames K s0 .. s(480K-1) -> per frame: silent flag, then (if not silent)
                              lags[4] gains[4] log_gains[3] pitch_hz[3]
                              peaks_hz[3]
"""
import math
import sys

import numpy as np

NOISE = [
    (-1.09422832086193e+01, -2.01386094766163e+00, 1.69702162045397e+02, 7.41715804872181e+01, 7.36219567592941e+00, 4.83060785179861e-03, 1.23335151497610e-02, 1.65289507047817e-04, -2.41490588169997e-04, 6.59472060689382e-03),
    (-1.10847897513425e+01, -1.94684591777290e+00, 1.42398396732668e+02, 1.64186321157831e+02, 8.70265239309140e+00, -5.30636201431086e-04, 5.44014966585347e-03, 3.11095453521008e-04, -1.86287206836035e-04, 6.29493388790744e-04),
    (-1.36767587732187e+01, -2.29319297562437e+00, 3.86415425589868e+02, 2.13452215267125e+02, 4.53467851955055e+00, -3.92977536695197e-03, -2.46521420693317e-03, 4.94650752632750e-05, -1.08587438501826e-05, 9.28793975422261e-05),
    (-1.79789356118641e+01, -3.25487177070268e+00, 1.08668712553616e+03, 2.33119949467419e+02, 9.26817997114275e-01, -4.03976069276753e-04, -3.56441427392165e-03, 2.51976251631430e-06, 1.46914206734572e-07, 8.19914567685373e-05),
    (-1.42830169160894e+01, -2.13159632447467e+00, 4.83821702557717e+03, 6.86786166673740e+01, 7.61715986787441e+00, -1.54889041216888e-04, 2.41756280071656e-02, 3.50282550461672e-07, -6.27251196972490e-06, 1.45061847649872e-02),
    (-1.56500228061379e+01, -2.26171410780526e+00, 4.79420193982422e+03, 1.53222513286450e+02, 8.31193642663158e+00, -3.84070508164323e-04, -3.09750630821876e-02, 3.80433432277336e-07, -1.14321142836636e-06, 8.35091486289997e-04),
    (-1.83124990950113e+01, -3.32166740703185e+00, 4.35161135834358e+03, 1.33206448431316e+02, 9.67283151270894e-01, 5.82465812445039e-05, -3.18350798617053e-03, 2.23762672000318e-07, -7.74196587408623e-07, 3.85120938338325e-04),
    (-1.69979436177477e+01, -2.19290322814343e+00, 3.98325506609408e+03, 2.13249167359934e+02, 8.28066236985388e+00, 5.87634508319763e-05, 6.99303090891743e-03, 2.93746018618058e-07, 3.40843332882272e-07, 1.99379171190344e-04),
    (-1.12329424387828e+01, -2.02898459255404e+00, 7.37039893155007e+03, 1.12518527491926e+02, 6.07488998675646e+00, -1.11494526618473e-02, 5.10013111123381e-03, 6.99238879921751e-04, 5.36718550370870e-05, 5.26909853276753e-04),
    (-1.41311785780639e+01, -2.26150236399500e+00, 1.54896745196145e+03, 1.49717357868579e+02, 6.90492021419175e+00, 4.20639355257863e-04, -2.38612752336481e-03, 3.31246767338153e-06, -2.42052288150859e-08, 4.46608368363412e-04),
    (-1.47171861448585e+01, -2.00417668301790e+00, 3.82434760310304e+03, 1.07438913004312e+02, 1.31069150869715e+01, -1.73718583865670e-04, -1.97591814508578e-02, 2.80451716300124e-07, 9.96570755379865e-07, 2.41361900868847e-03),
    (-1.35963362781839e+01, -2.30193040814533e+00, 1.43953696546439e+03, 7.04085275122649e+01, 4.69566344239814e+00, -2.61077567563690e-04, 5.26359000761433e-03, 1.82420859823767e-06, -7.83645887541601e-07, 1.33586288288802e-02),
]
VOICE = [
    (-1.39789694361035e+01, -2.15020241646536e+00, 4.97079062999877e+02, 4.77078119504505e+02, 1.83673825579513e+00, -8.09791637570095e-04, 4.60106414365986e-03, 8.89351738394608e-04, -9.80188953277734e-04, 1.38706060206582e-03),
    (-1.19527720202104e+01, -8.92097680029190e-01, 5.92064964199921e+02, 1.81045145941059e+02, 6.76228912850703e+01, -1.98893120119660e-02, -3.53548357253551e-03, 3.96216858500530e-05, -4.08492938394097e-05, 9.31864352856416e-04),
    (-1.32396317929055e+01, -1.29435784144398e+00, 4.98450293410611e+02, 1.71991263804064e+02, 9.98612435944558e+00, -5.27880954316893e-03, -6.30342541619017e-03, 4.54359480225226e-05, 6.30804591626044e-05, 5.36466441382942e-04),
    (-1.09436815209238e+01, -1.03925228397884e+00, 4.99511274321571e+02, 1.05838336539105e+02, 3.39917474216349e+01, -1.56213579433191e-03, -4.01459014990225e-02, 6.40415424897724e-05, 6.20076342427833e-05, 3.51199070103063e-03),
    (-1.13440027478149e+01, -1.29229047206129e+00, 4.15026762566707e+02, 1.12861119017125e+02, 1.34545062271428e+01, -7.94513610147144e-03, -5.34401019341728e-02, 1.16511820098649e-04, 4.66063702069293e-05, 2.72354323774163e-03),
    (-1.12200721834504e+01, -7.88748114599810e-01, 4.48739336688113e+02, 1.89784216956337e+02, 1.08557844314806e+02, -1.54885805673668e-02, -1.88029692674851e-02, 1.16404042786406e-04, 6.45579292702802e-06, 4.32330478391416e-04),
    (-1.02537324043693e+01, -8.77777402332642e-01, 4.86620285054533e+02, 1.13477708016491e+02, 8.22940066541450e+01, -1.15903110231303e-02, -4.92166764865343e-02, 7.42510742165261e-05, 3.73007314191290e-06, 3.64005221593244e-03),
    (-1.60789861938302e+01, -2.06465957063057e+00, 6.33385049870607e+02, 2.32758546796149e+02, 2.31133605685660e+00, -7.83261568950254e-04, 7.45744012346313e-04, 1.29460648214142e-05, -2.22774455093730e-06, 1.05117294093010e-04),
    (-1.03394494048344e+01, -6.98893789231685e-01, 5.93622051503385e+02, 1.92536982473203e+02, 3.78767849189611e+02, 1.57759761011568e-03, -2.08551217988774e-02, 4.76066236886865e-05, -2.33977412299324e-05, 5.24261005371196e-04),
    (-1.83207938586818e+01, -2.55901217508894e+00, 1.55914919756205e+03, 1.39769980835570e+02, 6.98580096506135e-01, -5.13850255217378e-04, -4.01124551717056e-04, 1.40501021984840e-06, -2.09496928716569e-06, 2.82879357740037e-04),
    (-1.31186044948288e+01, -1.92070024165837e+00, 4.87983940444185e+02, 1.02745468128289e+02, 2.62770945162399e+00, -2.31825753241430e-03, -5.30447217466318e-03, 4.59108572227649e-05, 7.67631886355405e-05, 2.28521601674098e-03),
    (-9.52479998673554e+00, -7.29187507662854e-01, 5.22717685022855e+02, 1.16377942283991e+02, 1.89940391362152e+02, -4.23280856852379e-03, -2.70608873541399e-02, 6.77547582742563e-05, 2.69154203800467e-05, 3.88574543373470e-03),
]

GAIN_WEIGHTS = np.array([
    [0.29714285714286, -0.30857142857143, -0.05714285714286, 0.05142857142857, 0.01714285714286],
    [-0.30857142857143, 0.67428571428571, -0.27142857142857, -0.14571428571429, 0.05142857142857],
    [-0.05714285714286, -0.27142857142857, 0.65714285714286, -0.27142857142857, -0.05714285714286],
    [0.05142857142857, -0.14571428571429, -0.27142857142857, 0.67428571428571, -0.30857142857143],
    [0.01714285714286, 0.05142857142857, -0.05714285714286, -0.30857142857143, 0.29714285714286]])
DAMPING = np.array([-0.07, 0.25, 0.64, 0.25, -0.07])
FRACTIONAL = np.array([
    [-0.02239172458614, 0.06653315052934, -0.16515880017569, 0.60701333734125, 0.64671399919202, -0.20249000396417, 0.09926548334755, -0.04765933793109, 0.01754159521746],
    [-0.01985640750434, 0.05816126837866, -0.13991265473714, 0.44560418147643, 0.79117042386876, -0.20266133815188, 0.09585268418555, -0.04533310458084, 0.01654127246314],
    [-0.01463300534216, 0.0422988847506, -0.09897034715253, 0.28284326017787, 0.90385267956632, -0.16976950138649, 0.07704272393639, -0.03584218578311, 0.01295781500709],
    [-0.00764851320885, 0.02184035544377, -0.04985561057281, 0.13083306574393, 0.97545011664662, -0.10177807997561, 0.04400901776474, -0.02010737175166, 0.00719783432422],
    [0, 0, -1e-14, 1e-14, 0.99999999999999, 1e-14, -1e-14, 0, 0],
    [0.00719783432422, -0.02010737175166, 0.04400901776474, -0.10177807997562, 0.97545011664663, 0.13083306574393, -0.0498556105728, 0.02184035544377, -0.00764851320885],
    [0.0129578150071, -0.03584218578312, 0.0770427239364, -0.1697695013865, 0.90385267956634, 0.28284326017785, -0.09897034715252, 0.04229888475059, -0.01463300534216],
    [0.01654127246315, -0.04533310458085, 0.09585268418557, -0.2026613381519, 0.79117042386878, 0.4456041814764, -0.13991265473712, 0.05816126837865, -0.01985640750433]])
HALF = np.array([-0.0006755602864, 0.02184247643159, -0.12203175715679, 0.6008648410116,
                 0.6008648410116, -0.12203175715679, 0.02184247643159, -0.0006755602864])


def gmm_density(table, x):
    total = 0.0
    for row in table:
        w, mean = row[0], np.array(row[1:4])
        c00, c01, c02, c11, c12, c22 = row[4:]
        inv = np.array([[c00, c01, c02], [c01, c11, c12], [c02, c12, c22]])
        v = np.array(x) - mean
        total += math.exp(w - 0.5 * v @ inv @ v)
    return total


def packed_rfft(values):
    n = len(values)
    spectrum = np.fft.rfft(np.array(values, dtype=np.float64))
    out = np.zeros(n)
    out[0] = spectrum[0].real
    out[1] = spectrum[n // 2].real
    for k in range(1, n // 2):
        out[2 * k] = spectrum[k].real
        out[2 * k + 1] = -spectrum[k].imag  # +sine convention
    return out


def levinson(r, order):
    a = np.zeros(order + 1)
    a[0] = 1.0
    if r[0] < 1e-10:
        return a
    err = r[0]
    for m in range(order):
        acc = r[m + 1] + sum(a[i] * r[m + 1 - i] for i in range(1, m + 1))
        k = -acc / err
        a[1:m + 1] = a[1:m + 1] + k * a[m:0:-1].copy()
        a[m + 1] = k
        err *= (1.0 - k * k)
    return a


def autocorr(x, order):
    return np.array([np.dot(x[:len(x) - k], x[k:]) for k in range(order + 1)])


def allpass(x, c, state):
    out = np.empty(len(x))
    s = state[0]
    for i, v in enumerate(x):
        o = s + c * v
        s = v - c * o
        out[i] = o
    state[0] = s
    return out


class Pitch:
    def __init__(self):
        self.dec_hist = np.zeros(72)
        self.dec_states = [[0.0], [0.0], [0.0], [0.0]]
        self.dec_last = 0.0
        self.hp = [0.0, 0.0]
        self.white_tail = np.zeros(24)
        self.pf_buffer = np.zeros(190)
        self.pf_damp = np.zeros(5)
        self.pf_lag = 50.0
        self.pf_gain = 0.0
        self.wf_input = np.zeros(240)
        self.wf_weighted = np.zeros(6)
        t = np.arange(240) + 0.5
        self.window = np.sin(3.14159265 * (0.3 * t / 240 + 0.7 * t * t / 240.0 ** 2)) ** 2

    def highpass(self, x):
        out = np.empty(len(x))
        s0, s1 = self.hp
        for i, v in enumerate(x):
            y = v + s1
            s1 = s0 - 1.9952459171827 * v + 1.86864659625574 * y
            s0 = 0.996004 * v - 0.8836 * y
            out[i] = y
        self.hp = [s0, s1]
        return out

    def weighting(self, x):
        buf = np.concatenate([self.wf_input, x])
        self.wf_input = x.copy()
        weighted = np.zeros(246)
        weighted[:6] = self.wf_weighted
        white = np.zeros(240)
        for n in range(4):
            e = self.window * buf[60 * (n + 1):60 * (n + 1) + 240]
            r = autocorr(e, 6)
            r[0] = 1.01 * r[0] + 1.0
            a = levinson(r, 6)
            ar = a * 0.9 ** np.arange(7)
            for i in range(60):
                p = 240 + 60 * n + i
                seg = buf[p - 6:p + 1][::-1]
                zero = np.dot(a, seg)
                white[60 * n + i] = np.dot(ar, seg)
                o = 6 + 60 * n + i
                weighted[o] = zero - np.dot(ar[1:], weighted[o - 6:o][::-1])
        self.wf_weighted = weighted[-6:].copy()
        return weighted[6:], white

    def correlate(self, x):
        ref = x[72:132]
        corr = np.zeros(65)
        for j in range(65):
            seg = x[64 - j:64 - j + 60]
            corr[j] = np.dot(ref, seg) / math.sqrt(1e-13 + np.dot(seg, seg))
        return corr

    def initial_lags(self, w, lag_prev, gain_prev):
        v = np.concatenate([[self.dec_last], w[:239]])
        self.dec_last = w[239]
        upper = allpass(allpass(v[1::2], 0.0347, self.dec_states[0]), 0.3826, self.dec_states[1])
        lower = allpass(allpass(v[0::2], 0.1544, self.dec_states[2]), 0.744, self.dec_states[3])
        d = np.concatenate([self.dec_hist, upper + lower])
        for k in range(72, 192):
            d[k] += 0.75 * d[k - 1] - 0.25 * d[k - 2]
        self.dec_hist = d[120:192].copy()
        c1 = self.correlate(d)
        c2 = self.correlate(d[60:])
        beta = min(4 * gain_prev ** 2, 0.8)
        lags = np.arange(65) + 8.0
        c1 = c1 * (1 + beta * np.exp(-5 * (np.log(lags) - math.log(0.5 * lag_prev)) ** 2))
        for t, f in enumerate((0.2, 0.5, 0.98)):
            c1[t] *= f
            c2[t] *= f
            c1[64 - t] *= f
            c2[64 - t] *= f
        S = np.zeros((23, 69))
        best = [0.0, 0, 0]

        def put(r, c, val):
            S[r, c] = val
            if val > best[0]:
                best[:] = [val, r, c]
        for j in range(65):
            put(11, j + 2, c1[j] + c2[j])
        for m in range(11, 0, -1):
            phi = 0.2 if m == 11 else (0.9 if m == 10 else 1.0)
            for j in range(65 - m):
                rho = (j + 12.0) / (j + m + 12.0)
                alpha = phi * rho * (2 - rho)
                put(11 - m, j + 2, alpha * (c1[j] + c2[j + m]))
                put(11 + m, j + m + 2, alpha * (c1[j + m] + c2[j]))
        theta = 0.6 * best[0]
        cells = [(r, c) for r in range(1, 12) for c in range(4, 54 + r)] + \
                [(r, c) for r in range(12, 22) for c in range(r - 7, 65)]
        peaks = []
        for r, c in cells:
            if len(peaks) == 10:
                break
            s = S[r, c]
            if s > theta and s > S[r - 1, c - 1] and s > S[r - 1, c] and s > S[r + 1, c] and s > S[r + 1, c + 1]:
                peaks.append((r, c))
        if not peaks:
            l1 = best[2] + 6.0
            l2 = l1 + 11 - best[1]
            return [min(max(l1, 20), 140)] * 2 + [min(max(l2, 20), 140)] * 2

        def at(r, c):
            return S[r, c] if 0 <= r < 23 and 0 <= c < 69 else 0.0

        def half(r, c):
            return sum(HALF[t] * at(r, c - 3 + t) for t in range(8))

        def value(l1, l2):
            r = int(round(l1 - l2 + 11))
            col = l1 - 6
            return at(r, int(col)) if col == math.floor(col) else half(r, int(math.floor(col)))
        choice, best_score = None, 0.0
        for r, c in peaks:
            cand = [half(r - 1, c - 1), half(r, c - 1), half(r, c), half(r + 1, c)]
            l1, l2 = c + 6.0, c + 17.0 - r
            if not S[r, c] > max(cand):
                i = cand.index(max(cand))
                l1 += (-0.5, -0.5, 0.5, 0.5)[i]
                l2 += (0.5, -0.5, 0.5, -0.5)[i]
            T = [[value(l1 + (i + j - 2) / 2, l2 + (i - j) / 2) for j in range(3)] for i in range(3)]
            cc = T[1][1]
            b0 = 0.5 * (T[1][2] + T[2][1] - T[0][1] - T[1][0])
            b1 = 0.5 * (T[1][0] + T[2][1] - T[0][1] - T[1][2])
            a01 = -0.5 * (T[0][1] + T[2][1] - T[1][0] - T[1][2])
            t1 = 0.5 * (T[0][0] + T[2][2]) - cc
            t2 = 0.5 * (T[2][0] + T[0][2]) - cc
            e = T[0][1] + T[1][2] + T[1][0] + T[2][1] - 4 * cc - t1 - t2
            a00, a11 = -t1 - 0.5 * e, -t2 - 0.5 * e
            peak = cc
            if not (a00 < 1e-7 or a00 * a11 - a01 ** 2 < 1e-7):
                # The stationary point of the quadratic, by a direct solve.
                A = np.array([[a00, a01], [a01, a11]])
                d = np.linalg.solve(2 * A, np.array([b0, b1]))
                n2 = d @ d
                if n2 > 1:
                    d = d / n2
                peak = 0.5 * (b0 * d[0] + b1 * d[1]) + cc
                l1 += d[0]
                l2 += d[1]
            score = peak * 0.85 ** math.log(l1 + l2)
            if choice is None or score > best_score:
                if choice is not None or score > 0:
                    best_score = score
                choice = (l1, l2)
        l1, l2 = choice
        return [min(max(2 * l1, 20), 140)] * 2 + [min(max(2 * l2, 20), 140)] * 2

    def prefilter(self, s, lags, gains, with_gains):
        b = np.zeros(454)
        b[:190] = self.pf_buffer
        z = self.pf_damp.copy()
        n_out = 264 if with_gains else 240
        out = np.zeros(n_out)
        deriv = np.zeros((4, 264))
        zd = np.zeros((4, 5))
        mu = np.zeros(4)
        L0, G0 = self.pf_lag, self.pf_gain
        if lags[0] > 1.5 * L0 or lags[0] < 0.67 * L0:
            L0, G0 = lags[0], gains[0]
            mu[0] = 1.0
        i = 0
        steps = []
        for m in range(4):
            sl, sg = (lags[m] - L0) / 5, (gains[m] - G0) / 5
            lam, gam = L0, G0
            L0, G0 = lags[m], gains[m]
            for _ in range(5):
                gam += sg
                lam += sl
                steps.append((m, lam, gam, 12, True))
        if with_gains:
            steps.append((3, lam, gam, 24, False))
        for m, lam, gam, count, advance in steps:
            T = math.floor(lam + 2.499999999999)
            f = max(0, math.floor(8 * (T - (lam + 1.5)) - 1e-12))
            F = FRACTIONAL[f]
            if with_gains and advance:
                mu[m] = min(mu[m] + 0.2, 1.0)
                if m > 0:
                    mu[m - 1] -= 0.2
            for _ in range(count):
                p = i + 190
                q = p - T
                z = np.roll(z, 1)
                v = np.dot(b[q:q + 9], F)
                z[0] = gam * v
                if with_gains:
                    zd = np.roll(zd, 1, axis=1)
                    r = i - T
                    for j in range(m + 1):
                        vj = sum(deriv[j, r + c] * F[c] for c in range(9) if r + c >= 0)
                        zd[j, 0] = mu[j] * v + gam * vj
                        deriv[j, i] = -np.dot(zd[j], DAMPING)
                out[i] = s[i] - np.dot(z, DAMPING)
                b[p] = s[i] + out[i]
                i += 1
        if not with_gains:
            self.pf_buffer = b[240:430].copy()
            self.pf_damp = z
            self.pf_lag, self.pf_gain = L0, G0
        return out, deriv

    def analyze(self, x):
        hp = self.highpass(x)
        w, white = self.weighting(hp)
        s = np.concatenate([self.white_tail, white])
        self.white_tail = s[240:].copy()
        lags = self.initial_lags(w, self.pf_lag, self.pf_gain)
        E = np.dot(s, s)
        gains = np.full(4, 0.27)
        g0 = self.pf_gain
        for _ in range(2):
            o, d = self.prefilter(s, lags, gains, True)
            grad = d @ o / E
            H = d @ d.T / E
            grad += 3.0 * (GAIN_WEIGHTS[1:, 0] * g0 + GAIN_WEIGHTS[1:, 1:] @ gains)
            H += 3.0 * GAIN_WEIGHTS[1:, 1:]
            t = 1.0 / (1.0 - gains)
            scale = np.array([1.0, 1.0, 1.0, 1.33])
            grad += scale * 0.005 * t ** 2
            H += np.diag(2 * scale * 0.005 * t ** 3)
            delta = np.linalg.solve(H, -grad)
            gains = np.nan_to_num(np.clip(gains + delta, 0.0, 0.45), nan=0.0)
        self.prefilter(s[:240], lags, gains, False)
        return np.array(lags), gains


class Features:
    def __init__(self):
        self.hp_b = [0.974827, -1.949650, 0.974827]
        self.hp_a = [1.0, -1.971999, 0.972457]
        self.hp_x = [0.0, 0.0]
        self.hp_y = [0.0, 0.0]
        self.past = np.zeros(80)
        self.pitch = Pitch()
        self.split_pre = [0.0, 0.0]
        self.split_states = [[0.0], [0.0], [0.0], [0.0]]
        self.prev_gain = -2.0
        self.prev_lag = 50.0
        self.window = np.round(np.sin(math.pi * np.arange(240) / 239), 8)
        self.lagw = np.round(0.985 ** np.arange(17), 6)

    def highpass(self, x):
        out = np.empty(len(x))
        b, a = self.hp_b, self.hp_a
        x1, x2 = self.hp_x
        y1, y2 = self.hp_y
        for i, v in enumerate(x):
            y = b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
            x2, x1 = x1, v
            y2, y1 = y1, y
            out[i] = y
        self.hp_x, self.hp_y = [x1, x2], [y1, y2]
        return out

    def split(self, x):
        y = np.empty(len(x))
        w1, w2 = self.split_pre
        for i, v in enumerate(x):
            y[i] = v - 0.05101826 * w1 + 0.05015484 * w2
            w1, w2 = v + 1.9489596 * w1 - 0.9498451 * w2, w1
        self.split_pre = [w1, w2]
        u = allpass(allpass(y[1::2], 0.0347, self.split_states[0]), 0.3826, self.split_states[1])
        l = allpass(allpass(y[0::2], 0.1544, self.split_states[2]), 0.744, self.split_states[3])
        return 0.5 * (u + l)

    def peak(self, a):
        m = np.abs(np.fft.rfft(np.concatenate([a, np.zeros(512 - len(a))]))) ** 2
        for k in range(2, 256):
            prev, curr, nxt = m[k - 2], m[k - 1], m[k]
            if curr < prev and curr < nxt:
                frac = (1 / prev - 1 / nxt) * 0.5 / (1 / prev - 2 / curr + 1 / nxt)
                return (k - 1 + frac) * 31.25
        return 8000.0 if (m[255] < m[254] and m[255] < m[256]) else 0.0

    def extract(self, frame):
        filtered = self.highpass(np.array(frame, dtype=np.float64))
        buf = np.concatenate([self.past, filtered])
        self.past = buf[-80:].copy()
        rms = [math.sqrt(np.mean(filtered[160 * i:160 * i + 160] ** 2)) for i in range(3)]
        if not all(r >= 5.0 for r in rms):
            return None
        low = self.split(buf[80:])
        lags, gains = self.pitch.analyze(low)
        g = np.log(gains + 1e-12)

        def remap(old, v):
            return [old / 6 + 5 / 6 * v[0], 5 / 6 * v[1] + 1 / 6 * v[2], 0.5 * v[2] + 0.5 * v[3]]
        log_gains = remap(self.prev_gain, g)
        pitch_hz = [8000.0 / l for l in remap(self.prev_lag, lags)]
        self.prev_gain, self.prev_lag = g[3], lags[3]
        peaks = []
        for i in range(3):
            x = buf[160 * i:160 * i + 240] * self.window
            r = autocorr(x, 16)
            r[0] *= 1.0001
            r = r * self.lagw
            peaks.append(self.peak(levinson(r, 16)))
        return list(lags) + list(gains) + log_gains + pitch_hz + peaks


def main():
    features = None
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        cmd, args = parts[0], [float.fromhex(p) if 'x' in p else float(p) for p in parts[1:]]
        if cmd == 'rfft':
            out = packed_rfft(args[1:1 + int(args[0])])
        elif cmd == 'gmm':
            out = [gmm_density(VOICE, args), gmm_density(NOISE, args)]
        elif cmd == 'reset':
            features = Features()
            out = []
        elif cmd == 'frame':
            if features is None:
                features = Features()
            result = features.extract(args)
            out = [1] if result is None else [0] + result
        else:
            out = ['unknown']
        print(' '.join(repr(float(v)) if not isinstance(v, str) else v for v in out), flush=True)


if __name__ == '__main__':
    main()
