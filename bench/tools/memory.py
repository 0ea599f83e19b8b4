"""Memory: the server's resident memory per open connection, as the slope
between 100 and 1000 open connections (each probed for a short while).
Must reach <= 1 MB, aim <= 0.5 MB."""

from benchlib import start_benchmark
from load_runs import load_run

LOW, HIGH = 100, 1000
DURATION = 10


def main():
    start_benchmark()
    runs = {}
    for n in (LOW, HIGH):
        print(f"== {n} connections, {DURATION} s", flush=True)
        runs[n] = load_run(n, DURATION)
    for key, label in (("server_rss_open_kib", "all open"), ("server_rss_peak_kib", "peak while probing")):
        # Per connection that really opened: a loaded server may refuse some.
        opened = runs[HIGH]["open"] - runs[LOW]["open"]
        slope_mb = (runs[HIGH][key] - runs[LOW][key]) * 1024 / 1e6 / opened
        print(f"RSS {label}: {runs[LOW][key] / 1024:.1f} MiB with {runs[LOW]['open']} open, "
              f"{runs[HIGH][key] / 1024:.1f} MiB with {runs[HIGH]['open']} open: "
              f"{slope_mb:.3f} MB per connection ({slope_mb:.2f}x the 1 MB limit, {slope_mb / 0.5:.2f}x the 0.5 MB aim)")
    print(f"RSS before the first connection: {runs[LOW]['server_rss_before_kib'] / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
