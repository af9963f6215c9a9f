import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import server_harness  # noqa: E402


@pytest.fixture(scope="session")
def paths():
    return server_harness.prepare(server_harness.work_dir("wyoming"))
