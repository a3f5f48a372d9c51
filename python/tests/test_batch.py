"""pxl.batch.convert on local threads: per-file results, the safety of `pxl convert`."""

import json
import os

import numpy as np
import pytest

import pxl
from pxl import batch
from conftest import picture, run_python


@pytest.fixture
def inputs(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    paths = []
    for k in range(24):
        p = src / f"img{k:02}.{['png', 'bmp', 'tif'][k % 3]}"
        pxl.from_numpy(picture(10 + k, 12, 3 + k % 2, seed=k)).save(p)
        paths.append(p)
    return paths


def test_converts_every_file_and_reports_it(tmp_path, inputs):
    out = tmp_path / "out" / "deeper"  # made with its parents
    results = batch.convert(inputs, out, to="png", workers=4)
    assert [r.input for r in results] == [str(p) for p in inputs]
    for p, r in zip(inputs, results):
        assert r.ok and r.status == "ok" and r.code is None and r.text == ""
        assert r.output == str(out / (p.stem + ".png"))
        assert r.handler == "PNG" and r.loader == pxl.open(p).handler
        assert r.bytes == os.path.getsize(r.output)
        want = pxl.open(p, mode="RGBA").to_numpy()
        assert np.array_equal(pxl.open(r.output, mode="RGBA").to_numpy(), want)
    assert sorted(os.listdir(out)) == sorted(p.stem + ".png" for p in inputs)  # no temporary files


def test_existing_outputs_are_kept_skipped_or_replaced(tmp_path, inputs):
    out = tmp_path / "out"
    out.mkdir()
    (out / "img00.bmp").write_bytes(b"keep me")
    first = batch.convert(inputs[:3], out, to="bmp")
    assert [r.status for r in first] == ["failed", "ok", "ok"]
    assert first[0].code == 80 and "force" in first[0].text
    assert (out / "img00.bmp").read_bytes() == b"keep me"
    skipped = batch.convert(inputs[:3], out, to="bmp", skip_existing=True)
    assert [r.status for r in skipped] == ["skipped"] * 3
    forced = batch.convert(inputs[:3], out, to="bmp", force=True)
    assert [r.status for r in forced] == ["ok"] * 3
    assert (out / "img00.bmp").read_bytes()[:2] == b"BM"


def test_a_bad_file_fails_alone(tmp_path, inputs):
    bad = tmp_path / "in" / "broken.png"
    bad.write_bytes(inputs[0].read_bytes()[:100])
    junk = tmp_path / "in" / "junk.png"
    junk.write_bytes(b"no picture at all" * 10)
    results = batch.convert([inputs[0], bad, junk, tmp_path / "absent.png", inputs[1]], tmp_path / "out", to="jpg")
    assert [r.status for r in results] == ["ok", "failed", "failed", "failed", "ok"]
    assert pxl.error_class(results[1].code) in (pxl.Truncated, pxl.Corrupt)
    assert results[2].code == 0xFF07 and results[2].text.startswith("unknown image format")
    assert results[3].code == 2
    assert not (tmp_path / "out" / "broken.jpg").exists()


def test_two_inputs_of_one_output(tmp_path, inputs):
    other = tmp_path / "other"
    other.mkdir()
    twin = other / inputs[0].name
    twin.write_bytes(inputs[0].read_bytes())
    results = batch.convert([inputs[0], twin], tmp_path / "out", to="gif")
    assert results[0].ok and results[1].status == "failed"
    assert "same output as" in results[1].text


def test_quality_and_options(tmp_path, inputs):
    low = batch.convert(inputs[1:2], tmp_path / "low", to="jpg", quality=5)[0]
    high = batch.convert(inputs[1:2], tmp_path / "high", to="jpg", quality=95)[0]
    assert low.ok and high.ok and low.bytes < high.bytes
    bad = batch.convert(inputs[:2], tmp_path / "bad", to="png", sparkle=1)
    assert all(r.status == "failed" and "sparkle" in r.text for r in bad)


def test_no_saver_is_reported_per_file(tmp_path, inputs):
    results = batch.convert(inputs[:4], tmp_path / "out", to="nosuch")
    assert all(r.status == "failed" and r.code == 0xFF07 and ".nosuch" in r.text for r in results)


def test_a_process_without_handlers_reports_every_file(tmp_path, inputs, empty_profile):
    out = run_python(f"""
import json
from pxl import batch
rs = batch.convert({[str(p) for p in inputs[:5]]!r}, {str(tmp_path / "out")!r}, to="png")
print(json.dumps([[r.status, r.code] for r in rs]))
""", empty_profile)
    assert json.loads(out) == [["failed", 0xFF07]] * 5
