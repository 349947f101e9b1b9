"""The check that the ctypes mirrors match the C headers.

The layout probe built with the library (python/native/layout.c) prints, for
every mirrored record, its size and each field's offset and size; the build
stores that output in _native/layout.json, and the package checks it at
import. A record whose size, field order, offset or field size differs is a
LayoutError naming the record and the field.
"""
import ctypes
from typing import Any, Dict, List, Mapping, Type

from . import _structs

# {"jb_report": {"size": 8, "fields": {"current_ma": [0, 2], ...}}, ...}
Layout = Mapping[str, Any]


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
    """What differs between the probe's layout and the mirrors; [] when nothing."""
    problems = []
    for name in sorted(set(_structs.RECORDS) - set(layout)):
        problems.append('{}: mirrored in Python, unknown to the C layout'.format(name))
    for name, c_layout in sorted(layout.items()):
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


def check(layout: Layout) -> None:
    """Raises LayoutError when the mirrors do not match the layout."""
    problems = differences(layout)
    if problems:
        raise LayoutError('the joulebrake package does not match its C library: ' + '; '.join(problems))
