"""Helpers the package's tests share."""
import pathlib
import threading
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]

# What a load that is left safe receives last: load off (current 0), then remote off.
SAFE_PAIR = b'\xc0\x00\x00\xbd\x00'


def wait_for(predicate, timeout=5.0):
    """Polls predicate until it holds; False when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def run_threads(count, target):
    """Runs target(index) in count threads; the exceptions they raised, by index."""
    errors = {}

    def body(index):
        try:
            target(index)
        except BaseException as error:  # reported to the test below
            errors[index] = error

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
        assert not thread.is_alive(), 'a thread did not finish'
    return errors
