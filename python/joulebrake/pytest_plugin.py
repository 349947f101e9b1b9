"""The pytest plugin of the joulebrake package, registered as a pytest11 entry
point: with the package installed, any test can take a simulated load by
naming the ``joulebrake_sim`` fixture.

    def test_draws_half_an_ampere(joulebrake_sim):
        with joulebrake.App(joulebrake_sim, pause_ms=0) as app:
            assert app.load_on(joulebrake.Mode.CURRENT, 500).current_ma == 500

    @pytest.mark.joulebrake_sim(battery_mah=2000, time_scale=600)
    def test_battery(joulebrake_sim): ...
"""
from typing import Iterator

import pytest

from .testing import SimulatedLoad, simulator


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        'markers', 'joulebrake_sim(**options): options of the simulator that the joulebrake_sim fixture '
        'starts (see joulebrake.testing.simulator)')


@pytest.fixture
def joulebrake_sim(request: pytest.FixtureRequest) -> Iterator[SimulatedLoad]:
    """A simulated load on a fresh pseudo-terminal, stopped after the test.

    Its value is the port path (a SimulatedLoad, usable wherever a path is);
    ``received()`` gives the bytes the load received.
    """
    marker = request.node.get_closest_marker('joulebrake_sim')
    options = dict(marker.kwargs) if marker is not None else {}
    with simulator(**options) as load:
        yield load
