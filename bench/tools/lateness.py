"""How late this machine wakes a thread that nothing else in it may delay:
on every CPU, a real-time thread sleeping 1 ms at a time, with nothing else
running and idle CPUs polling, as in every other benchmark. No program here
can answer with a tail shorter than this; a p99 goal of a few milliseconds
is only as good as the share of seconds in which the machine stayed under it.

    bench/run-lateness.sh [SECONDS]"""

import sys

from benchlib import result_of, start_benchmark, tool

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30


def main():
    start_benchmark()
    record = result_of([tool("wake-lateness"), "--seconds", str(SECONDS)], timeout=SECONDS + 60)
    print()
    print("| CPU | seconds | seconds late by 1 ms or more | by 2 ms or more | by 5 ms or more | worst ms |")
    print("|---|---|---|---|---|---|")
    for c in record["cpus"]:
        print(f"| {c['cpu']} | {c['seconds']} | {c['reached_1ms']} | {c['reached_2ms']} | {c['reached_5ms']} "
              f"| {c['worst_ms']:.2f} |")


if __name__ == "__main__":
    main()
