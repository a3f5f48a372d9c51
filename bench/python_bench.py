"""The Python package against its baselines (bench/compare runs it; see bench/README.md).

    python_bench.py --pictures DIR --pxl-tool PXL --work DIR [--rounds N] [--workers N] [--files N]

Decoding: per picture of bench/compare, the median wall-clock ms of
  numpy  pxl.open(p).to_numpy()                  (a view of the pels where the layout allows)
  copy   pxl.open(p).to_numpy(copy=True)         (always a new array)
  c+1    PxlLoadImage through ctypes and one copy of the pels into a numpy array, the bitmap
         freed: the library call the package makes, plus the copy the issue allows
  pil    numpy.asarray(PIL.Image.open(p))
each round giving every contender one turn in an order drawn for the round; ratios are medians
over rounds of the same round's times. Threads: 8 threads loading 8 files each against one
thread loading all 64. Batch: converting N small files to BMP with W workers: `pxl convert
--jobs W` (one process), pxl.batch.convert on W local threads, and on a distributed.LocalCluster
of W single-threaded worker processes (started before the clock), ms per file.
Prints a Markdown report; USER_INI must name a profile with the handlers registered."""

import argparse
import ctypes
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

import numpy as np
from PIL import Image as PILImage

import pxl
from pxl import batch

KINDS = [("PNG", ".png"), ("JPEG q90 4:2:0", ".jpg"), ("JPEG q90 4:2:0 progressive", "-progressive.jpg"),
         ("GIF", ".gif"), ("TIFF uncompressed", ".tif"), ("TIFF LZW", "-lzw.tif"), ("WebP q80", ".webp"),
         ("BMP 24-bit", ".bmp")]
SIZES = [("big", "4000×3000"), ("small", "256×256")]


class Direct:
    """PxlLoadImage and the engine's calls through ctypes, in the libraries the package loaded."""

    def __init__(self):
        libdir = os.path.dirname(os.path.dirname(pxl.handler_dir()))
        main = ctypes.CDLL(os.path.join(libdir, "libpxlmain.so.1"))
        util = ctypes.CDLL(os.path.join(libdir, "libpxlutil.so.1"))
        gpi = ctypes.CDLL(os.path.join(libdir, "libpxlos2.so.1"))
        u32, u16 = ctypes.c_uint32, ctypes.c_uint16
        self.open = util.GsiOpenFile
        self.open.argtypes = [ctypes.c_char_p, u32, ctypes.POINTER(u32)]
        self.close = util.GsiClose
        self.close.argtypes = [u32]
        self.load = main.PxlLoadImage
        self.load.argtypes = [u32, ctypes.POINTER(u16), ctypes.POINTER(u32), ctypes.POINTER(u16),
                              ctypes.POINTER(u16)]
        self.pointer = gpi.GpiQueryBitmapPointer
        self.pointer.argtypes = [u32, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(u32)]
        self.delete = gpi.GpiDeleteBitmap
        self.delete.argtypes = [u32]

    def load_and_copy(self, path):
        u32, u16 = ctypes.c_uint32, ctypes.c_uint16
        stream, bitmap = u32(), u32()
        p1, hid, p2 = u16(0), u16(0), u16(0)
        assert self.open(path.encode(), 0, ctypes.byref(stream)) == 0
        rc = self.load(stream, ctypes.byref(p1), ctypes.byref(bitmap), ctypes.byref(hid), ctypes.byref(p2))
        self.close(stream)
        assert rc == 0, hex(rc)
        data, size = ctypes.c_void_p(), u32()
        assert self.pointer(bitmap, ctypes.byref(data), ctypes.byref(size))
        out = np.empty(size.value, np.uint8)
        ctypes.memmove(out.ctypes.data, data, size.value)
        self.delete(bitmap)
        return out


def timed(fn):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) * 1000


def rounds_of(contenders, rounds):
    """{name: [ms per round]}: each round runs every contender once untimed, then once timed,
    in an order drawn for the round."""
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        order = list(contenders.items())
        random.shuffle(order)
        for name, fn in order:
            fn()
            times[name].append(timed(fn))
    return times


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def fmt(ms):
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


def decode_table(pictures, rounds, direct):
    lines = ["#### Python: decode into a numpy array", "",
             "Median wall-clock ms. numpy = `pxl.open(p).to_numpy()` (a read-only view where the layout "
             "allows: RGB and 8-bit palettes); copy = `to_numpy(copy=True)`; c+1 = PxlLoadImage through "
             "ctypes plus one copy of the pels; pil = `numpy.asarray(PIL.Image.open(p))`. Ratios are medians "
             "over rounds.", "",
             "| Picture | pxl mode | numpy | copy | c+1 | pil | numpy ÷ c+1 | copy ÷ c+1 | numpy ÷ pil | targets |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for size, size_label in SIZES:
        for label, suffix in KINDS:
            path = os.path.join(pictures, size + suffix)
            if not os.path.exists(path):
                continue
            n = rounds if size == "small" else max(3, rounds // 3)
            times = rounds_of({
                "numpy": lambda: pxl.open(path).to_numpy(),
                "copy": lambda: pxl.open(path).to_numpy(copy=True),
                "c+1": lambda: direct.load_and_copy(path),
                "pil": lambda: np.asarray(PILImage.open(path)),
            }, n * (10 if size == "small" else 1))
            med = {k: statistics.median(v) for k, v in times.items()}
            r_view, r_copy, r_pil = ratio(times, "numpy", "c+1"), ratio(times, "copy", "c+1"), ratio(times, "numpy", "pil")
            target = ""
            if size == "big":
                target = (f"÷c+1 ≤ 1.05 {'ok' if r_view <= 1.05 else 'MISSED'}, "
                          f"÷pil < 1 {'ok' if r_pil < 1 else 'MISSED'}")
            lines.append(f"| {label} {size_label} | {pxl.open(path).mode} | {fmt(med['numpy'])} | {fmt(med['copy'])} | "
                         f"{fmt(med['c+1'])} | {fmt(med['pil'])} | {r_view:.2f} | {r_copy:.2f} | {r_pil:.2f} | {target} |")
    return lines


def threads_table(pictures, rounds):
    path = os.path.join(pictures, "small.png")
    files = [path] * 64

    def one():
        for p in files:
            pxl.open(p).to_numpy(copy=True)

    def eight():
        chunks = [files[k::8] for k in range(8)]
        ts = [threading.Thread(target=lambda c=c: [pxl.open(p).to_numpy(copy=True) for p in c]) for c in chunks]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    times = rounds_of({"one": one, "eight": eight}, rounds)
    return ["#### Python: threads", "",
            "64 loads of the small PNG (with a copy into an array): one thread, or 8 threads of 8 each; "
            "median wall-clock ms.", "",
            "| one thread | 8 threads | 8 ÷ 1 |", "|---:|---:|---:|",
            f"| {fmt(statistics.median(times['one']))} | {fmt(statistics.median(times['eight']))} | "
            f"{ratio(times, 'eight', 'one'):.2f} |"]


def batch_table(pictures, work, tool, workers, count, rounds):
    import distributed

    src = os.path.join(work, "batch-in")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    small = os.path.join(pictures, "small.png")
    paths = []
    for k in range(count):
        p = os.path.join(src, f"f{k:04}.png")
        shutil.copyfile(small, p)
        paths.append(p)
    out = os.path.join(work, "batch-out")

    def run_tool():
        subprocess.run([tool, "convert", *paths, "--to", "bmp", "--out-dir", out, "--force", "--jobs", str(workers)],
                       check=True, stdout=subprocess.DEVNULL)

    def run_threads():
        assert all(r.ok for r in batch.convert(paths, out, to="bmp", force=True, workers=workers))

    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    client = distributed.Client(cluster)
    try:
        def run_dask():
            assert all(r.ok for r in batch.convert(paths, out, to="bmp", force=True, client=client))

        times = rounds_of({"tool": run_tool, "threads": run_threads, "dask": run_dask}, rounds)
    finally:
        client.close()
        cluster.close()
    per = {k: statistics.median(v) / count for k, v in times.items()}
    r_threads, r_dask = ratio(times, "threads", "tool"), ratio(times, "dask", "tool")
    return ["#### Python: batch conversion", "",
            f"{count} copies of the small PNG to BMP with {workers} workers: `pxl convert --jobs {workers}` "
            f"(one process, its start included), `pxl.batch.convert` on {workers} local threads, and on a "
            f"LocalCluster of {workers} single-threaded worker processes (started beforehand); median ms per file.",
            "", "| pxl convert | batch, threads | batch, Dask | threads ÷ tool | Dask ÷ tool | target |",
            "|---:|---:|---:|---:|---:|---|",
            f"| {per['tool']:.3f} | {per['threads']:.3f} | {per['dask']:.3f} | {r_threads:.2f} | {r_dask:.2f} | "
            f"Dask ÷ tool ≤ 1.2 {'ok' if r_dask <= 1.2 else 'MISSED'} |"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pictures", required=True)
    ap.add_argument("--pxl-tool", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--files", type=int, default=500)
    args = ap.parse_args()
    if not pxl.handlers():
        sys.exit("python_bench: no handlers registered in $USER_INI")
    os.makedirs(args.work, exist_ok=True)
    direct = Direct()
    lines = decode_table(args.pictures, args.rounds, direct) + [""]
    lines += threads_table(args.pictures, args.rounds) + [""]
    lines += batch_table(args.pictures, args.work, args.pxl_tool, args.workers, args.files, max(3, args.rounds // 3))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
