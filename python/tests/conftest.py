"""Every test runs against a profile of its own: USER_INI names a fresh file in a temporary
folder before pxl is imported (the library reads the profile when it is loaded), and the
handler libraries of the build are registered into it."""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

_PROFILE_DIR = tempfile.mkdtemp(prefix="pxl-pytest-")
os.environ["USER_INI"] = os.path.join(_PROFILE_DIR, "user.ini.db")

import pxl  # noqa: E402  (after USER_INI is set)

pxl.setup()

CORPORA = os.path.join(os.environ.get("PXL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "..", "shared", "corpora")


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_PROFILE_DIR, ignore_errors=True)


def corpus(*parts):
    """A file or folder of the shared corpora; the test is skipped when they are not there."""
    path = os.path.join(CORPORA, *parts)
    if not os.path.exists(path):
        pytest.skip(f"the corpora are not at {CORPORA}")
    return path


def picture(height, width, channels=3, dtype=np.uint8, seed=0):
    """A picture with gradients and noise, so that every channel and position differs."""
    rng = np.random.default_rng(seed)
    top = 65535 if dtype == np.uint16 else 255
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x * top) // max(width - 1, 1), (y * top) // max(height - 1, 1),
                     ((x + y) * top) // max(width + height - 2, 1), np.full_like(x, top)][:channels], axis=-1)
    noise = rng.integers(0, top // 8, size=base.shape)
    return np.clip(base - noise, 0, top).astype(dtype)


def run_python(code, profile, **env):
    """Runs ``code`` in a new interpreter whose USER_INI is ``profile``; returns its stdout."""
    child_env = dict(os.environ, USER_INI=str(profile), **env)
    done = subprocess.run([sys.executable, "-c", code], env=child_env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def empty_profile(tmp_path):
    return tmp_path / "empty.ini.db"
