"""Fixtures of the package's tests. The joulebrake_sim fixture is not defined
here: it comes from the installed package's pytest plugin, as it would in a
user's project."""
import pytest

from support import SAFE_PAIR


@pytest.fixture
def ends_safe(joulebrake_sim):
    """The simulated load, and after the test the check that the last bytes
    it received were the safe pair."""
    yield joulebrake_sim
    assert joulebrake_sim.wait_for_received(SAFE_PAIR), joulebrake_sim.received().hex(' ')
    assert joulebrake_sim.received().endswith(SAFE_PAIR), joulebrake_sim.received().hex(' ')
