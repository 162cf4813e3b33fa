#!/usr/bin/env python3
"""Runs gst-launch-1.0 pipelines one after another and prints, for each, frames per
second, CPU seconds per frame and peak resident memory, with the ratios the video
path is held to. Usage: measure.py FRAMES RUNS NAME=PIPELINE..."""
import os
import resource
import subprocess
import sys
import time


def run_once(pipeline):
    start = time.monotonic()
    proc = subprocess.Popen(["gst-launch-1.0", "-q"] + pipeline.split(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        raise RuntimeError(f"pipeline failed ({status}): {pipeline}\n{err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def main():
    frames, runs = int(sys.argv[1]), int(sys.argv[2])
    rows = []
    for arg in sys.argv[3:]:
        name, pipeline = arg.split("=", 1)
        samples = [run_once(pipeline) for _ in range(runs)]
        samples.sort()  # by wall time: report the median run
        wall, cpu, _ = samples[len(samples) // 2]
        peak = max(s[2] for s in samples)
        rows.append((name, frames / wall, cpu / frames, peak))
    print(f"{'pipeline':<34} {'fps':>8} {'CPU ms/frame':>13} {'peak RSS MB':>12}")
    for name, fps, cpu, peak in rows:
        print(f"{name:<34} {fps:8.1f} {cpu * 1000:13.2f} {peak:12.1f}")
    by_name = {r[0]: r for r in rows}
    ceiling = by_name.get("vpudec ! fakesink")
    software = by_name.get("vpudec ! videoscale ! videoconvert")
    sink = by_name.get("vpudec ! mfw_isink")
    if ceiling and software:
        print(f"decode ceiling / software path: {ceiling[1] / software[1]:.2f}x fps")
    if sink and ceiling and software:
        print(f"mfw_isink / decode ceiling: {sink[1] / ceiling[1]:.2f} (goal >= 0.8)")
        print(f"mfw_isink / software path: {sink[1] / software[1]:.2f} (goal >= 2)")
        print(f"mfw_isink peak / software peak: {sink[3] / software[3]:.2f} (goal <= 1)")


if __name__ == "__main__":
    main()
