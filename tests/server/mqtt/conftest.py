import pytest

from mqtt_fixture import Lab


@pytest.fixture
def lab():
    the_lab = Lab()
    yield the_lab
    the_lab.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test shows what its broker and servers said (the scratch
    directory is gone by the time anyone reads the report)."""
    outcome = yield
    report = outcome.get_result()
    the_lab = getattr(item, "funcargs", {}).get("lab")
    if isinstance(the_lab, dict):  # a module's lab, with what it started
        the_lab = the_lab.get("lab")
    if report.failed and the_lab is not None:
        report.sections.append(("the lab's logs", the_lab.logs()))
