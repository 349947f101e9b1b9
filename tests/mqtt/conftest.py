import pytest

from mqtt_fixture import Lab


@pytest.fixture
def lab():
    the_lab = Lab()
    yield the_lab
    the_lab.close()
