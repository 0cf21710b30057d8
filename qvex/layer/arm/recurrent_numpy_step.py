#!/usr/bin/python3
"""Times one GRU step in numpy (W x and U h by numpy.dot over the system
BLAS, the gates in numpy) at the shape of recurrent_benchmark.cc: 128 units,
64 inputs, 100 steps per run. Prints the median time per step in ns, wall
and CPU (the benchmark's items_per_second counts CPU time, which a busy
machine's waits do not inflate). Run with OPENBLAS_NUM_THREADS=1 for a
single-core figure."""
import statistics
import time

import numpy as np

H, I, T = 128, 64, 100
rng = np.random.default_rng(1)
wx = rng.uniform(-0.9, 0.9, (3 * H, I)).astype(np.float32)
wh = rng.uniform(-0.9, 0.9, (3 * H, H)).astype(np.float32)
b = rng.uniform(-0.9, 0.9, (4, H)).astype(np.float32)
x = rng.uniform(-1.5, 1.5, (T, I)).astype(np.float32)


def run():
    h = np.zeros(H, np.float32)
    for t in range(T):
        gx = np.dot(wx, x[t])
        gh = np.dot(wh[: 2 * H], h)
        r = 1 / (1 + np.exp(-(b[0] + gx[:H] + gh[:H])))
        u = 1 / (1 + np.exp(-(b[1] + gx[H : 2 * H] + gh[H:])))
        n = np.tanh(r * (b[3] + np.dot(wh[2 * H :], h)) + b[2] + gx[2 * H :])
        h = (1 - u) * n + u * h
    return h


run()
wall, cpu = [], []
for _ in range(31):
    t0, c0 = time.perf_counter_ns(), time.process_time_ns()
    run()
    wall.append((time.perf_counter_ns() - t0) / T)
    cpu.append((time.process_time_ns() - c0) / T)
print(f"numpy GRU step: {statistics.median(wall):.0f} ns wall, "
      f"{statistics.median(cpu):.0f} ns CPU (medians of 31 runs of {T} steps)")
