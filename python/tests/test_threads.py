"""Threads: every call into the library runs without the GIL, and loads on many threads give
what one thread gives."""

import sys
import threading
import time

import numpy as np
import pytest

import pxl
from conftest import picture


@pytest.fixture(scope="module")
def big_png(tmp_path_factory):
    # Large enough that one decode takes many milliseconds.
    path = tmp_path_factory.mktemp("big") / "big.png"
    pxl.from_numpy(picture(1500, 1500, 4, seed=11)).save(path)
    return path


def _ran_during(call):
    """Whether another Python thread ran while ``call`` (made again and again) was inside the
    library. The switch interval is set far beyond the calls' length, so the other thread can
    run meanwhile only when a call lets go of the GIL."""
    inside = threading.Event()
    seen = []
    stop = threading.Event()

    def watcher():
        while not stop.is_set():
            if inside.is_set():
                seen.append(True)
            time.sleep(0.0002)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    t = threading.Thread(target=watcher)
    t.start()
    try:
        time.sleep(0.01)  # the watcher is asleep in time.sleep, waiting to take the GIL
        inside.set()
        # Calls for a while, so that a watcher slow to wake still finds one in progress;
        # nothing between the calls lets go of the GIL.
        deadline = time.perf_counter() + 0.3
        while time.perf_counter() < deadline:
            call()
        inside.clear()
    finally:
        stop.set()
        sys.setswitchinterval(old)
        t.join()
    return bool(seen)


def test_the_gil_is_released_around_library_calls(big_png, tmp_path):
    # The probe itself: a builtin that keeps the GIL lets no other thread run.
    assert not _ran_during(lambda: sum(range(2_000_000)))
    img = pxl.open(big_png)
    data = big_png.read_bytes()
    arr = picture(1500, 1500, 4)  # made before, so that only the copy into a bitmap is timed
    calls = {
        "open path": lambda: pxl.open(big_png),
        "open bytes": lambda: pxl.open(data),
        "to_numpy copy": lambda: img.to_numpy(copy=True),
        "save": lambda: img.save(tmp_path / "out.png"),
        "convert": lambda: img.convert("RGB16"),
        "from_numpy": lambda: pxl.from_numpy(arr),
    }
    for name, call in calls.items():
        assert _ran_during(call), name


def test_eight_threads_load_what_one_loads(tmp_path):
    paths = []
    for k, ext in enumerate(["png", "jpg", "bmp", "gif", "tif", "webp"] * 4):
        p = tmp_path / f"f{k}.{ext}"
        pxl.from_numpy(picture(60 + k, 70, seed=k)).save(p)
        paths.append(p)
    expect = [pxl.open(p).to_numpy(copy=True) for p in paths]
    results = [None] * 8
    errors = []

    def worker(slot):
        try:
            results[slot] = [pxl.open(p).to_numpy(copy=True) for p in paths]
        except Exception as e:  # reported below with the thread's slot
            errors.append((slot, e))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for got in results:
        assert all(np.array_equal(a, b) for a, b in zip(got, expect))


def test_install_waits_for_image_calls(empty_profile, big_png):
    # Registry changes rebuild the handler list: they must wait for the loads in flight, and
    # loads started after them see the new list.
    from conftest import run_python

    out = run_python(f"""
import os, threading, pxl
pxl.setup()
libs = [l.path for l in pxl.libraries()]
errors = []
def load():
    for _ in range(20):
        try:
            pxl.open({str(big_png)!r}).to_numpy(copy=True)
        except pxl.Error as e:
            errors.append(e)
threads = [threading.Thread(target=load) for _ in range(4)]
for t in threads: t.start()
for _ in range(5):
    pxl.remove([l for l in pxl.libraries() if "PXLJPEG" in l.path.upper()][0].number)
    pxl.install(os.path.join(pxl.handler_dir(), "pxljpeg.dll"))
for t in threads: t.join()
print(len(errors))
""", empty_profile)
    assert out.strip() == "0"


def test_first_arrays_made_on_many_threads_at_once(empty_profile, big_png):
    # The first arrays of a process, made on several threads while nothing has imported numpy
    # yet, must not wait for each other.
    from conftest import run_python

    out = run_python(f"""
import sys, threading, pxl
pxl.setup()
imgs = [pxl.open({str(big_png)!r}) for _ in range(8)]
shapes = []
threads = [threading.Thread(target=lambda i=i: shapes.append(i.to_numpy(copy=True).shape)) for i in imgs]
for t in threads: t.start()
for t in threads: t.join()
print(len(shapes), shapes[0])
""", empty_profile)
    assert out.split() == ["8", "(1500,", "1500,", "4)"]
