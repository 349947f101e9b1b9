"""The build backend of the joulebrake Python package (PEP 517 and PEP 660).

Pure Python, standard library only, so that `pip install --no-build-isolation
./python` works with any CPython 3.9 or later and nothing else installed: it
configures python/CMakeLists.txt with CMake (Ninja when present), builds the
shared library, joulebrake-sim and the layout probe, records the C layout of
the mirrored structures, and packs the wheel with zipfile.

The build directory is build/python/ in the source tree, kept between builds
so a reinstall only relinks what changed; a lock file serialises builds that
run at the same time. --config-settings build-dir=PATH puts it elsewhere.
"""
import base64
import contextlib
import csv
import fcntl
import gzip
import hashlib
import importlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import types
import zipfile

NAME = 'joulebrake'
SUMMARY = 'Drive a Joulebrake programmable DC electronic load from Python'
REQUIRES_PYTHON = '>=3.9'

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.join(PYTHON_DIR, NAME)
# The library's tree: python/'s parent, or in an unpacked sdist the copy of
# it that build_sdist put in source/.
SDIST_SOURCE = 'source'
SOURCE_DIR = (os.path.join(PYTHON_DIR, SDIST_SOURCE) if os.path.isdir(os.path.join(PYTHON_DIR, SDIST_SOURCE))
              else os.path.dirname(PYTHON_DIR))
# What of that tree the package's build reads (the tools, tests and install
# rules stay out of a subproject's build), and what of python/.
SDIST_SOURCE_PARTS = ('CMakeLists.txt', 'cmake', 'include', 'src', 'sim', 'demo', 'host/CMakeLists.txt',
                      'server/CMakeLists.txt', 'tools/CMakeLists.txt',
                      'packaging/CMakeLists.txt')
SDIST_PYTHON_PARTS = ('pyproject.toml', 'README.md', 'CMakeLists.txt', 'build_backend', 'native', NAME)

# What the native build leaves in the package's _native/ directory: the
# built file, relative to the build directory, and its name in the package.
NATIVE_FILES = (
    ('joulebrake/libjoulebrake.so', 'libjoulebrake.so'),
    ('joulebrake/joulebrake-sim', 'joulebrake-sim'),
)
LAYOUT_PROBE = 'joulebrake-layout'
LAYOUT_FILE = 'layout.json'

ENTRY_POINTS = '[pytest11]\njoulebrake = joulebrake.pytest_plugin\n'


def _version():
    # The library's version is written once, in its common header.
    with open(os.path.join(SOURCE_DIR, 'include', 'joulebrake', 'common.h'), encoding='utf-8') as f:
        header = f.read()
    parts = []
    for part in ('MAJOR', 'MINOR', 'PATCH'):
        match = re.search(r'#define JB_VERSION_{} ([0-9]+)'.format(part), header)
        if match is None:
            raise RuntimeError('no JB_VERSION_{} in include/joulebrake/common.h'.format(part))
        parts.append(match.group(1))
    return '.'.join(parts)


def _tag():
    # ctypes, no extension module: any CPython 3 on this platform.
    platform = sysconfig.get_platform().replace('-', '_').replace('.', '_')
    return 'py3-none-' + platform


def _dist_info():
    return '{}-{}.dist-info'.format(NAME, _version())


def _metadata():
    readme = os.path.join(PYTHON_DIR, 'README.md')
    lines = [
        'Metadata-Version: 2.1',
        'Name: ' + NAME,
        'Version: ' + _version(),
        'Summary: ' + SUMMARY,
        'Requires-Python: ' + REQUIRES_PYTHON,
        'Provides-Extra: pymeasure',
        'Requires-Dist: pymeasure; extra == "pymeasure"',
    ]
    text = '\n'.join(lines) + '\n'
    if os.path.exists(readme):
        with open(readme, encoding='utf-8') as f:
            text += 'Description-Content-Type: text/markdown\n\n' + f.read()
    return text


def _wheel_file(tag):
    return ('Wheel-Version: 1.0\nGenerator: joulebrake_build {}\nRoot-Is-Purelib: false\nTag: {}\n'
            .format(_version(), tag))


def _dist_info_files(tag):
    """The dist-info's files but RECORD, as (name, text)."""
    return [('METADATA', _metadata()), ('WHEEL', _wheel_file(tag)), ('entry_points.txt', ENTRY_POINTS)]


def _log(text):
    print('joulebrake_build: ' + text, file=sys.stderr, flush=True)


def _run(command, **kwargs):
    _log('$ ' + ' '.join(command))
    subprocess.run(command, check=True, stdout=sys.stderr, **kwargs)


def _build_dir(config_settings):
    chosen = (config_settings or {}).get('build-dir')
    if chosen:
        return os.path.abspath(chosen)
    return os.path.join(SOURCE_DIR, 'build', 'python')


@contextlib.contextmanager
def _locked(build_dir):
    os.makedirs(build_dir, exist_ok=True)
    with open(os.path.join(build_dir, '.joulebrake_build.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _build_native(config_settings):
    """Builds the native files; returns {name in _native/: bytes}."""
    for tool in ('cmake',):
        if shutil.which(tool) is None:
            raise RuntimeError('building joulebrake needs {} and a C++20 compiler on PATH'.format(tool))
    build_dir = _build_dir(config_settings)
    with _locked(build_dir):
        if not os.path.exists(os.path.join(build_dir, 'CMakeCache.txt')):
            configure = ['cmake', '-S', PYTHON_DIR, '-B', build_dir, '-DCMAKE_BUILD_TYPE=Release',
                         '-DJB_SOURCE_DIR=' + SOURCE_DIR]
            if 'CMAKE_GENERATOR' not in os.environ and shutil.which('ninja'):
                configure += ['-G', 'Ninja']
            _run(configure)
        _run(['cmake', '--build', build_dir, '--parallel', str(os.cpu_count() or 2), '--target',
              'joulebrake', 'joulebrake-sim', LAYOUT_PROBE])
        files = {}
        for built, name in NATIVE_FILES:
            with open(os.path.realpath(os.path.join(build_dir, built)), 'rb') as f:
                files[name] = f.read()
        layout = subprocess.run([os.path.join(build_dir, LAYOUT_PROBE)], check=True,
                                stdout=subprocess.PIPE).stdout
    _check_layout(json.loads(layout))
    files[LAYOUT_FILE] = layout
    return files


def _check_layout(layout):
    """Fails the build when the package's structures do not match the C headers."""
    # The checker is imported as joulebrake._layout without running the
    # package's __init__, which loads the library this build has just made.
    package = types.ModuleType(NAME)
    package.__path__ = [PACKAGE_DIR]
    saved = {name: module for name, module in sys.modules.items() if name.split('.')[0] == NAME}
    for name in saved:
        del sys.modules[name]
    sys.modules[NAME] = package
    try:
        importlib.import_module(NAME + '._layout').check(layout)
    finally:
        for name in [name for name in sys.modules if name.split('.')[0] == NAME]:
            del sys.modules[name]
        sys.modules.update(saved)


def _package_sources():
    """The package's Python files and markers, as (path in the wheel, bytes)."""
    for root, dirs, names in os.walk(PACKAGE_DIR):
        dirs[:] = sorted(d for d in dirs if d not in ('__pycache__', '_native'))
        for name in sorted(names):
            if name.endswith('.py') or name == 'py.typed':
                path = os.path.join(root, name)
                with open(path, 'rb') as f:
                    yield os.path.relpath(path, PYTHON_DIR), f.read()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()
    return [path, 'sha256=' + digest, str(len(data))]


def _write_wheel(wheel_directory, entries):
    """entries: (path in the wheel, bytes, executable). Returns the file name."""
    tag = _tag()
    dist_info = _dist_info()
    entries = list(entries) + [(dist_info + '/' + name, text.encode(), False)
                               for name, text in _dist_info_files(tag)]
    record = io.StringIO()
    writer = csv.writer(record, lineterminator='\n')
    for path, data, _ in entries:
        writer.writerow(_record_line(path, data))
    writer.writerow([dist_info + '/RECORD', '', ''])
    entries.append((dist_info + '/RECORD', record.getvalue().encode(), False))

    filename = '{}-{}-{}.whl'.format(NAME, _version(), tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), 'w', zipfile.ZIP_DEFLATED) as wheel:
        for path, data, executable in entries:
            info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return filename


def _native_entries(files):
    for name, data in sorted(files.items()):
        yield '{}/_native/{}'.format(NAME, name), data, name != LAYOUT_FILE


# ---- PEP 517 ----

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(dist_info, exist_ok=True)
    for name, text in _dist_info_files(_tag()):
        with open(os.path.join(dist_info, name), 'w', encoding='utf-8') as f:
            f.write(text)
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    native = _build_native(config_settings)
    sources = ((path, data, False) for path, data in _package_sources())
    return _write_wheel(wheel_directory, list(sources) + list(_native_entries(native)))


def _sdist_files():
    """(path in the sdist below its top directory, file on disk), in order."""
    def walk(top, parts, prefix):
        for part in parts:
            path = os.path.join(top, part)
            if os.path.isfile(path):
                yield prefix + part, path
                continue
            for root, dirs, names in os.walk(path):
                dirs[:] = sorted(d for d in dirs if d not in ('__pycache__', '_native'))
                for name in sorted(names):
                    if not name.endswith(('.pyc', '.lock')):
                        full = os.path.join(root, name)
                        yield prefix + os.path.relpath(full, top).replace(os.sep, '/'), full
    yield from walk(PYTHON_DIR, SDIST_PYTHON_PARTS, '')
    yield from walk(SOURCE_DIR, SDIST_SOURCE_PARTS, SDIST_SOURCE + '/')


def build_sdist(sdist_directory, config_settings=None):
    """python/ with the part of the library's tree the build reads, in source/:
    unpacked, it builds the same wheel, offline, with the same backend."""
    top = '{}-{}'.format(NAME, _version())
    filename = top + '.tar.gz'

    def add(tar, name, data, mode):
        info = tarfile.TarInfo(top + '/' + name)
        info.size, info.mode, info.mtime = len(data), mode, 1577836800  # 2020-01-01, as the wheel's entries
        tar.addfile(info, io.BytesIO(data))

    # gzip's own header carries a time too: fixed, so the same tree gives the same bytes.
    with open(os.path.join(sdist_directory, filename), 'wb') as raw, \
            gzip.GzipFile(fileobj=raw, mode='wb', mtime=0, filename='') as compressed, \
            tarfile.open(fileobj=compressed, mode='w', format=tarfile.PAX_FORMAT) as tar:
        add(tar, 'PKG-INFO', _metadata().encode(), 0o644)
        for name, path in _sdist_files():
            with open(path, 'rb') as f:
                data = f.read()
            add(tar, name, data, 0o755 if os.access(path, os.X_OK) else 0o644)
    return filename


# ---- PEP 660: an editable install runs the package from python/joulebrake/ ----

get_requires_for_build_editable = get_requires_for_build_wheel
prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """The native files go into python/joulebrake/_native/, a .pth file puts
    python/ on sys.path. Run pip install -e again after changing the C code."""
    native = _build_native(config_settings)
    target = os.path.join(PACKAGE_DIR, '_native')
    os.makedirs(target, exist_ok=True)
    for name, data in native.items():
        # Replaced, not rewritten: a running process keeps its mapped copy.
        with tempfile.NamedTemporaryFile(dir=target, delete=False) as f:
            f.write(data)
        os.chmod(f.name, 0o644 if name == LAYOUT_FILE else 0o755)
        os.replace(f.name, os.path.join(target, name))
    pth = (PYTHON_DIR + '\n').encode()
    return _write_wheel(wheel_directory, [('_joulebrake_editable.pth', pth, False)])
