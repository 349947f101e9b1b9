"""The ctypes mirrors, the enums and the limits against the C headers: the
layout probe compiled here with the system's C compiler, the field and
enumeration names read from the headers, and headers edited so that a field
moves or a value changes, which the check must catch."""
import importlib
import json
import pathlib
import re
import shutil
import subprocess

import pytest

import joulebrake
from joulebrake import _layout, _structs

from support import SOURCE_DIR

INCLUDE = SOURCE_DIR / 'include' / 'joulebrake'
PROBE = SOURCE_DIR / 'python' / 'native' / 'layout.c'


def probe_layout(include_root, tmp_path):
    """The probe's output, compiled against the headers under include_root."""
    compiler = shutil.which('cc') or shutil.which('gcc') or shutil.which('clang')
    if compiler is None:
        pytest.fail('no C compiler on PATH')
    program = tmp_path / 'layout-probe'
    subprocess.run([compiler, '-std=c11', '-I', str(include_root), '-o', str(program), str(PROBE)],
                   check=True, timeout=60)
    return json.loads(subprocess.run([str(program)], check=True, stdout=subprocess.PIPE, timeout=10).stdout)


def package_module(name):
    return importlib.import_module('joulebrake.' + name)


def header_fields():
    """{record: [field names in order]} for every typedef'd struct of the public headers."""
    records = {}
    for header in sorted(INCLUDE.glob('*.h')):
        source = re.sub(r'/\*.*?\*/', '', header.read_text(), flags=re.S)
        for name, body, alias in re.findall(r'typedef struct (\w+) \{(.*?)\} (\w+);', source, flags=re.S):
            assert name == alias
            records[name] = re.findall(r'(\w+)\s*(?:\[[^\]]*\])?\s*[;,]', body)
    return records


def header_enum_members():
    """Every member of every enumeration of the public headers."""
    members = set()
    for header in sorted(INCLUDE.glob('*.h')):
        source = re.sub(r'/\*.*?\*/', '', header.read_text(), flags=re.S)
        for body in re.findall(r'\benum\s*\w*\s*\{(.*?)\}', source, flags=re.S):
            members.update(re.findall(r'\b(JB_\w+)\s*=', body))
    return members


def copy_headers(tmp_path):
    root = tmp_path / 'include'
    shutil.copytree(SOURCE_DIR / 'include', root)
    return root


def test_mirrors_match_the_compiled_headers(tmp_path):
    layout = probe_layout(SOURCE_DIR / 'include', tmp_path)
    assert _layout.differences(layout) == []
    assert _layout.constant_differences(layout, package_module) == []


def test_installed_layout_is_that_of_these_headers(tmp_path):
    installed = json.loads((pathlib.Path(joulebrake.__file__).parent / '_native' / 'layout.json').read_text())
    assert installed == probe_layout(SOURCE_DIR / 'include', tmp_path)


def test_every_header_field_is_mirrored_and_probed(tmp_path):
    fields = header_fields()
    probed = probe_layout(SOURCE_DIR / 'include', tmp_path)
    for name, record in _structs.RECORDS.items():
        assert [f for f, _ in record._fields_] == fields[name], name
        assert list(probed['records'][name]['fields']) == fields[name], name


def test_every_header_enum_member_is_probed_and_mirrored(tmp_path):
    probed = probe_layout(SOURCE_DIR / 'include', tmp_path)['constants']
    enums = {group for group, _, _, _ in _layout.ENUMS}
    assert set(probed) == enums | {'limits'}
    assert {name for group in enums for name in probed[group]} == header_enum_members()
    assert [name for name, _, _ in _layout.LIMITS] == list(probed['limits'])


# Each edit of a header copy, and what the check must then name.
MOVES = [
    pytest.param('link.h', 'uint16_t current_ma;\n    uint16_t voltage_mv;',
                 'uint16_t voltage_mv;\n    uint16_t current_ma;', 'jb_report.current_ma', id='swapped'),
    pytest.param('controller.h', 'uint16_t series_resistance;    /* get_series_resistance */',
                 'uint32_t series_resistance;', 'jb_command_outcome', id='widened'),
    pytest.param('controller.h', '    bool running;\n', '    bool running;\n    bool paused;\n',
                 'jb_controller_snapshot', id='inserted'),
    pytest.param('link.h', 'char info_line_1[32];', 'char info_line_1[40];', 'jb_capabilities',
                 id='longer-text'),
    pytest.param('procedures.h', 'uint32_t cutoff_hold_ms;', 'uint64_t cutoff_hold_ms;',
                 'jb_discharge_description', id='procedure-widened'),
    pytest.param('procedures.h', 'uint32_t low_current_ma, low_voltage_mv;',
                 'uint32_t low_voltage_mv, low_current_ma;', 'jb_dcir_reading.low_current_ma',
                 id='procedure-swapped'),
]


@pytest.mark.parametrize('header, old, new, named', MOVES)
def test_check_fails_when_a_field_moves(tmp_path, header, old, new, named):
    root = copy_headers(tmp_path)
    path = root / 'joulebrake' / header
    source = path.read_text()
    assert old in source, 'the header changed: update this case'
    path.write_text(source.replace(old, new, 1))
    with pytest.raises(_layout.LayoutError, match=re.escape(named)):
        _layout.check(probe_layout(root, tmp_path))


# Each edit of a header copy that changes a value, and what the check must then name.
VALUES = [
    pytest.param('values.h', 'JB_MODE_POWER = 2,', 'JB_MODE_POWER = 5,', 'Mode.POWER', id='mode'),
    pytest.param('values.h', 'JB_STATUS_OVERHEAT = 0x08', 'JB_STATUS_OVERHEAT = 0x10', 'Status.OVERHEAT',
                 id='status-bit'),
    pytest.param('common.h', 'JB_ERR_RESOURCE = 13', 'JB_ERR_RESOURCE = 14', 'ErrorKind.RESOURCE',
                 id='error-kind'),
    pytest.param('controller.h', 'JB_CMD_GET_REPORT = 10', 'JB_CMD_GET_REPORT = 11', 'CommandKind.GET_REPORT',
                 id='command-kind'),
    pytest.param('procedures.h', 'JB_STEP_END_ENERGY = 5', 'JB_STEP_END_ENERGY = 6', 'StepEnd.ENERGY',
                 id='step-end'),
    pytest.param('common.h', '#define JB_ERROR_TEXT_SIZE 256', '#define JB_ERROR_TEXT_SIZE 512',
                 'ERROR_TEXT_SIZE: 256 in Python, JB_ERROR_TEXT_SIZE = 512', id='text-size'),
    pytest.param('procedures.h', '#define JB_SWEEP_MAX_POINTS 1000', '#define JB_SWEEP_MAX_POINTS 2000',
                 'SWEEP_MAX_POINTS', id='limit'),
]


@pytest.mark.parametrize('header, old, new, named', VALUES)
def test_check_fails_when_a_value_changes(tmp_path, header, old, new, named):
    root = copy_headers(tmp_path)
    path = root / 'joulebrake' / header
    source = path.read_text()
    assert old in source, 'the header changed: update this case'
    path.write_text(source.replace(old, new, 1))
    with pytest.raises(_layout.LayoutError, match=re.escape(named)):
        _layout.check_constants(probe_layout(root, tmp_path), package_module)


def test_check_names_a_member_that_only_one_side_has(tmp_path):
    layout = probe_layout(SOURCE_DIR / 'include', tmp_path)
    layout['constants']['jb_command_kind']['JB_CMD_PAUSE'] = 11
    del layout['constants']['jb_end_reason']['JB_END_FAILED']
    with pytest.raises(_layout.LayoutError) as raised:
        _layout.check_constants(layout, package_module)
    assert 'JB_CMD_PAUSE = 11: not in CommandKind' in str(raised.value)
    assert 'EndReason.FAILED = 13: unknown to C (JB_END_*)' in str(raised.value)
