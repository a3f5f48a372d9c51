"""pxl.batch.convert on a distributed.LocalCluster of worker processes: every output the same
as a one-process run gives; a worker without handlers reports each file."""

import logging
import os

import pytest

import pxl
from pxl import batch
from conftest import picture

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def many_files(tmp_path_factory):
    src = tmp_path_factory.mktemp("many")
    paths = []
    for k in range(300):
        p = src / f"f{k:03}.{['png', 'bmp', 'jpg', 'gif'][k % 4]}"
        pxl.from_numpy(picture(8 + k % 17, 9 + k % 13, seed=k)).save(p)
        paths.append(str(p))
    # One that no handler takes, to be reported and not to stop the job.
    bad = src / "bad.png"
    bad.write_bytes(b"not an image" * 8)
    paths.append(str(bad))
    return paths


def _cluster(**kwargs):
    return distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                    silence_logs=logging.ERROR, **kwargs)


def test_cluster_gives_what_one_process_gives(tmp_path, many_files):
    local = batch.convert(many_files, tmp_path / "local", to="png")
    with _cluster() as cluster, distributed.Client(cluster) as client:
        # The workers are other processes: each has a handler list of its own.
        pids = set(client.run(os.getpid).values())
        assert len(pids) == 3 and os.getpid() not in pids
        spread = batch.convert(many_files, tmp_path / "spread", to="png", client=client)
    assert len(spread) == len(local) == len(many_files)
    for a, b in zip(local, spread):
        assert (a.input, a.status, a.code, a.handler, a.loader, a.bytes) == \
               (b.input, b.status, b.code, b.handler, b.loader, b.bytes)
        if a.ok:
            with open(a.output, "rb") as fa, open(b.output, "rb") as fb:
                assert fa.read() == fb.read(), a.input
    assert sum(r.ok for r in spread) == len(many_files) - 1
    assert spread[-1].status == "failed" and spread[-1].code == 0xFF07


def test_a_worker_without_the_handler_reports_each_file(tmp_path, many_files):
    empty = tmp_path / "worker-profile.ini.db"
    with _cluster(env={"USER_INI": str(empty)}) as cluster, distributed.Client(cluster) as client:
        results = batch.convert(many_files[:40], tmp_path / "out", to="webp", client=client, chunk_size=7)
    assert len(results) == 40
    assert all(r.status == "failed" and r.code == 0xFF07 and "worker" in r.text for r in results)
    assert not any((tmp_path / "out").iterdir())
