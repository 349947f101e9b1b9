"""The check that the ctypes mirrors, the enums and the limits match the C headers.

The layout probe built with the library (python/native/layout.c) prints, for
every mirrored record, its size and each field's offset and size, and the
value of every mirrored enumeration member and limit; the build stores that
output in _native/layout.json, and the package checks it at import. A record
whose size, field order, offset or field size differs is a LayoutError naming
the record and the field; an enum member or a limit that differs, or that
one side has and the other lacks, is one naming the constant.
"""
import ctypes
import enum
from typing import Any, Callable, Dict, List, Mapping, Tuple, Type

from . import _structs

# {"records": {"jb_report": {"size": 8, "fields": {"current_ma": [0, 2], ...}}, ...},
#  "constants": {"jb_mode": {"JB_MODE_CURRENT": 0, ...}, ..., "limits": {"JB_ERROR_TEXT_SIZE": 256, ...}}}
Layout = Mapping[str, Any]

# Each group of the probe's constants and the Python enum that mirrors it:
# (group, the C names' prefix, module, class). A member is the C name less
# the prefix; Status's READY (no bit set) has no C name.
ENUMS: List[Tuple[str, str, str, str]] = [
    ('jb_error_kind', 'JB_ERR_', 'errors', 'ErrorKind'),
    ('jb_mode', 'JB_MODE_', 'records', 'Mode'),
    ('status', 'JB_STATUS_', 'records', 'Status'),
    ('jb_connection_state', 'JB_CONN_', 'records', 'ConnectionState'),
    ('jb_command_kind', 'JB_CMD_', 'records', 'CommandKind'),
    ('jb_command_status', 'JB_COMMAND_', 'records', 'CommandStatus'),
    ('jb_procedure_kind', 'JB_PROC_', 'procedures', 'ProcedureKind'),
    ('jb_end_reason', 'JB_END_', 'procedures', 'EndReason'),
    ('jb_step_kind', 'JB_STEP_', 'procedures', 'StepKind'),
    ('jb_step_end', 'JB_STEP_END_', 'procedures', 'StepEnd'),
]
PYTHON_ONLY_MEMBERS = {('Status', 'READY')}

# Each limit and where the package keeps it: (C name, module, attribute).
LIMITS: List[Tuple[str, str, str]] = [
    ('JB_ERROR_TEXT_SIZE', '_native', 'ERROR_TEXT_SIZE'),
    ('JB_STATUS_TEXT_SIZE', '_native', 'STATUS_TEXT_SIZE'),
    ('JB_DCIR_MAX_REPEATS', 'procedures', 'DCIR_MAX_REPEATS'),
    ('JB_PROFILE_MAX_STEPS', 'procedures', 'PROFILE_MAX_STEPS'),
    ('JB_PROFILE_MAX_DEPTH', 'procedures', 'PROFILE_MAX_DEPTH'),
    ('JB_SWEEP_MAX_POINTS', 'procedures', 'SWEEP_MAX_POINTS'),
    ('JB_PROFILE_MAX_STEP_RUNS', 'procedures', 'PROFILE_MAX_STEP_RUNS'),
]


class LayoutError(ImportError):
    """The package's view of a C record differs from the compiled header."""


def describe(record: Type[ctypes.Structure]) -> Dict[str, Any]:
    """The layout of one ctypes structure, in the probe's form."""
    fields: Dict[str, List[int]] = {}
    for field in record._fields_:
        name, ctype = field[0], field[1]
        fields[name] = [getattr(record, name).offset, ctypes.sizeof(ctype)]
    return {'size': ctypes.sizeof(record), 'fields': fields}


def differences(layout: Layout) -> List[str]:
    """What differs between the probe's records and the mirrors; [] when nothing."""
    problems = []
    records = layout['records']
    for name in sorted(set(_structs.RECORDS) - set(records)):
        problems.append('{}: mirrored in Python, unknown to the C layout'.format(name))
    for name, c_layout in sorted(records.items()):
        record = _structs.RECORDS.get(name)
        if record is None:
            problems.append('{}: in the C layout, not mirrored in Python'.format(name))
            continue
        mine = describe(record)
        if mine['size'] != c_layout['size']:
            problems.append('{}: size {} in Python, {} in C'.format(name, mine['size'], c_layout['size']))
        c_fields = dict(c_layout['fields'])
        py_fields: Dict[str, List[int]] = mine['fields']
        if list(c_fields) != list(py_fields):
            problems.append('{}: fields {} in Python, {} in C'.format(
                name, ', '.join(py_fields), ', '.join(c_fields)))
        for field, where in py_fields.items():
            if field in c_fields and list(c_fields[field]) != where:
                problems.append('{}.{}: offset and size {} in Python, {} in C'.format(
                    name, field, where, list(c_fields[field])))
    return problems


def constant_differences(layout: Layout, module: Callable[[str], Any]) -> List[str]:
    """What differs between the probe's constants and the package's enums and
    limits; [] when nothing. module('records') is the package's module of that name."""
    problems = []
    constants = layout['constants']
    for group, prefix, module_name, class_name in ENUMS:
        c_members = {name[len(prefix):]: value for name, value in constants.get(group, {}).items()}
        if not c_members:
            problems.append('{}: mirrored by {}, unknown to the C layout'.format(group, class_name))
            continue
        mirror: Type[enum.Enum] = getattr(module(module_name), class_name)
        py_members = {member.name: member.value for member in mirror
                      if (class_name, member.name) not in PYTHON_ONLY_MEMBERS}
        for name in sorted(set(c_members) | set(py_members)):
            if name not in py_members:
                problems.append('{}{} = {}: not in {}'.format(prefix, name, c_members[name], class_name))
            elif name not in c_members:
                problems.append('{}.{} = {}: unknown to C ({}*)'.format(class_name, name, py_members[name], prefix))
            elif c_members[name] != py_members[name]:
                problems.append('{}.{}: {} in Python, {}{} = {} in C'.format(
                    class_name, name, py_members[name], prefix, name, c_members[name]))
    c_limits = constants.get('limits', {})
    for c_name, module_name, attribute in LIMITS:
        value = getattr(module(module_name), attribute)
        if c_name not in c_limits:
            problems.append('{}: mirrored as {}, unknown to the C layout'.format(c_name, attribute))
        elif value != c_limits[c_name]:
            problems.append('{}: {} in Python, {} = {} in C'.format(attribute, value, c_name, c_limits[c_name]))
    return problems


def _raise(problems: List[str]) -> None:
    if problems:
        raise LayoutError('the joulebrake package does not match its C library: ' + '; '.join(problems))


def check(layout: Layout) -> None:
    """Raises LayoutError when the record mirrors do not match the layout."""
    _raise(differences(layout))


def check_constants(layout: Layout, module: Callable[[str], Any]) -> None:
    """Raises LayoutError when the enums or limits do not match the layout."""
    _raise(constant_differences(layout, module))
