"""Batch conversion, on this machine's cores or spread over a Dask cluster.

    from pxl import batch
    results = batch.convert(paths, "out", to="webp", quality=85)            # local threads
    from distributed import Client
    results = batch.convert(paths, "out", to="webp", client=Client("scheduler:8786"))

Each file is converted as `pxl convert` does it: loaded by detection, saved through the handler
of the target extension into a temporary file beside the output and renamed into place; an
existing output is never replaced unless ``force``. On a cluster every worker converts with the
handlers of its own profile ($USER_INI of the worker's process), and the paths must name the
same files on every worker (a shared file system). A file that fails, or a worker that has no
handler for the target format, gives a failed result for that file; the job goes on.
"""

import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Result:
    """The outcome of one file. ``status`` is "ok", "skipped" (the output existed and
    ``skip_existing`` was given) or "failed"; ``handler`` names the handler that wrote the
    output and ``loader`` the one that read the input; ``bytes`` the output's size; ``code``
    the library's or platform's code of a failure (None when the failure has none) and
    ``text`` its text, with what adds to it."""

    input: str
    output: str
    status: str
    handler: str = None
    loader: str = None
    bytes: int = 0
    code: int = None
    text: str = ""

    @property
    def ok(self):
        return self.status == "ok"


def _failed(inputs, outputs, code, text):
    return [Result(i, o, "failed", code=code, text=text) for i, o in zip(inputs, outputs)]


def convert_chunk(inputs, outputs, to, force=False, skip_existing=False, quality=None, frame=0,
                  options=None, threads=1):
    """Converts inputs[i] to outputs[i] in this process with its own handlers, on ``threads``
    threads: the task each worker runs. Returns one Result a file."""
    import pxl
    from pxl import _options, _pxl

    inputs, outputs = list(inputs), list(outputs)
    saver = pxl.saver_for(to)
    if saver is None:
        return _failed(inputs, outputs, 0xFF07, f"no registered handler saves .{to} files on this worker")
    try:
        p1, p2, _ = _options.encode(_pxl._save_options(saver.id), options or {}, quality)
    except ValueError as e:
        return _failed(inputs, outputs, None, str(e))
    for d in {os.path.dirname(o) or "." for o in outputs}:
        os.makedirs(d, exist_ok=True)
    names = {h.id: h.name for h in pxl.handlers()}
    out = []
    for i, o, (status, code, message, size, loader) in zip(
            inputs, outputs,
            _pxl._convert_files(inputs, outputs, saver.id, p1, p2, frame, force, skip_existing, threads)):
        text = _pxl._error_text(code) if code else ""
        if message:
            text = f"{text}: {message}" if text else message
        out.append(Result(i, o, status, handler=saver.name if status == "ok" else None,
                          loader=names.get(loader), bytes=size, code=code or None, text=text))
    return out


def output_path(path, out_dir, to):
    """Where convert() writes ``path``: out_dir/<its name without extension>.<to>."""
    stem = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return os.path.join(os.fspath(out_dir), f"{stem}.{to}")


def convert(paths, out_dir, to, client=None, *, force=False, skip_existing=False, quality=None,
            frame=0, workers=None, chunk_size=None, **options):
    """Converts every path into ``out_dir`` (made with its parents) as format ``to`` (an
    extension, e.g. "png"); returns one Result a path, in the order of ``paths``.

    client: a distributed.Client; None converts here on ``workers`` threads (every core by
    default). chunk_size: files a task converts (one task a file costs the scheduler more than
    a small conversion takes; by default about four tasks a worker thread, at most 64 files
    each). quality and the other options go to the saver as Image.save takes them; frame picks
    the image of multi-image inputs."""
    to = to.lstrip(".")
    inputs = [os.fspath(p) for p in paths]
    outputs = [output_path(p, out_dir, to) for p in inputs]
    os.makedirs(os.fspath(out_dir), exist_ok=True)

    # Two inputs must not write one output: the later ones fail.
    first = {}
    clash = {}
    for k, o in enumerate(outputs):
        key = os.path.normpath(o)
        if key in first:
            clash[k] = Result(inputs[k], o, "failed", text=f"same output as {inputs[first[key]]}")
        else:
            first[key] = k
    todo = [k for k in range(len(inputs)) if k not in clash]
    kwargs = dict(to=to, force=force, skip_existing=skip_existing, quality=quality, frame=frame,
                  options=options)

    if client is None:
        threads = workers or os.cpu_count() or 1
        done = convert_chunk([inputs[k] for k in todo], [outputs[k] for k in todo], threads=threads, **kwargs)
    else:
        slots = workers or sum(client.nthreads().values()) or 1
        size = chunk_size or max(1, min(64, -(-len(todo) // (4 * slots))))
        chunks = [todo[s:s + size] for s in range(0, len(todo), size)]
        futures = client.map(convert_chunk, [[inputs[k] for k in c] for c in chunks],
                             [[outputs[k] for k in c] for c in chunks], pure=False, **kwargs)
        done = [r for part in client.gather(futures) for r in part]

    results = [None] * len(inputs)
    for k, r in zip(todo, done):
        results[k] = r
    for k, r in clash.items():
        results[k] = r
    return results
