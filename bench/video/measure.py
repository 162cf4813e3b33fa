#!/usr/bin/env python3
"""Runs gst-launch-1.0 pipelines one after another and prints, for each, frames per
second, CPU milliseconds per frame and peak resident memory, with the ratios the video
path is held to. Each pipeline runs over a long clip and over a short one made the same
way; the rates come from the difference, so that what every run spends before its
first frame (start-up, plugin loading, preroll) does not count as streaming time.
Usage: measure.py FRAMES LONG_CLIP SHORT_FRAMES SHORT_CLIP RUNS NAME=PIPELINE...
where each PIPELINE names its clip as @CLIP@."""
import os
import statistics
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
    frames, long_clip = int(sys.argv[1]), sys.argv[2]
    short_frames, short_clip = int(sys.argv[3]), sys.argv[4]
    runs = int(sys.argv[5])
    streamed = frames - short_frames
    rows = []
    for arg in sys.argv[6:]:
        name, pipeline = arg.split("=", 1)
        # Long and short runs alternate, so that a busy moment of the machine
        # falls on both alike.
        longs, shorts = [], []
        for _ in range(runs):
            longs.append(run_once(pipeline.replace("@CLIP@", long_clip)))
            shorts.append(run_once(pipeline.replace("@CLIP@", short_clip)))
        wall = statistics.median(s[0] for s in longs) - statistics.median(s[0] for s in shorts)
        cpu = statistics.median(s[1] for s in longs) - statistics.median(s[1] for s in shorts)
        peak = max(s[2] for s in longs)
        rows.append((name, streamed / wall, cpu / streamed, peak))
    print(f"{'pipeline':<34} {'fps':>8} {'CPU ms/frame':>13} {'peak RSS MB':>12}")
    for name, fps, cpu, peak in rows:
        print(f"{name:<34} {fps:8.1f} {cpu * 1000:13.2f} {peak:12.1f}")
    by_name = {r[0]: r for r in rows}
    ceiling = by_name.get("vpudec ! fakevideosink")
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
