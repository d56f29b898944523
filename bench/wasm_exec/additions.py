# 3,000,000 pure-Python additions. Run as a program outside the sandbox it
# prints the least processor time of a few rounds (the rounds as its
# argument), the measure python_timer.mjs takes of pyodide; the sandbox's
# own clock never moves, so there it only defines the work.
import sys
import time


def _qm_add(n=3000000):
    s = 0
    for i in range(n):
        s += i
    return s


def _qm_least_seconds(rounds):
    least = None
    for _ in range(rounds):
        started = time.process_time()
        _qm_add()
        spent = time.process_time() - started
        least = spent if least is None else min(least, spent)
    return least


if __name__ == "__main__" and sys.platform != "emscripten":
    print(_qm_least_seconds(int(sys.argv[1]) if len(sys.argv) > 1 else 5))
