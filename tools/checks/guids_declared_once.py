#!/usr/bin/env python3
"""Every GUID value is declared once.

Two declarations of one GUID drift apart: one is corrected, the other keeps the old value, and two
drivers that must agree on a protocol, a variable or a HOB stop meeting. So a GUID is declared in
one place (uefi/ for every interface, variable, HOB and event group) and used by its name.

The check reads the source tree and fails when one value is declared twice, whatever the names and
whatever the form:
  - {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, ...}} initialisers in C and C++ files;
  - the same value as 16 bytes in a byte list (a device path written out byte by byte);
  - the text form (8be4df61-93ca-...) in firmware and host code (tests compare text output
    against text, which is no declaration);
  - an image's FILE_GUID in the build files, which names that image alone.
A value declared only in tests and fuzz harnesses (a test's own vendor GUID) may repeat there;
once it is also declared in firmware or host code, the tests use that declaration.

It also fails when an image's DEPEX names a GUID that no source declares: a dependency nothing
can install holds the image back for ever.

Usage: guids_declared_once.py [ROOT]   (default: the tree this script is in)
       guids_declared_once.py --self-test
"""
import os
import re
import struct
import sys
import tempfile

SOURCE_SUFFIXES = ('.h', '.hpp', '.c', '.cc', '.cpp', '.inc')
SKIP_DIRS = {'build', '.git'}

NUM = r'(0[xX][0-9A-Fa-f]+|\d+)[uUlL]*'
SEP = r'\s*,\s*'
BRACE = re.compile(r'\{\s*' + NUM + SEP + NUM + SEP + NUM + SEP + r'\{\s*' + SEP.join([NUM] * 8) + r'\s*,?\s*\}\s*\}')
TEXT = re.compile(r'\b([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\b')
HEX_BYTE = re.compile(r'\b0[xX]([0-9A-Fa-f]{1,2})\b(?![0-9A-Fa-f])')
NAME = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[[^\]]*\])?\s*=?\s*$')
CMAKE_GUID_ARG = re.compile(r'\b(FILE_GUID|DEPEX)\b((?:\s+[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})+)')


def text_of(value):
    d1, d2, d3, *b = value
    return '%08x-%04x-%04x-%02x%02x-%s' % (d1, d2, d3, b[0], b[1], ''.join('%02x' % x for x in b[2:]))


def value_of_text(m):
    d1, d2, d3, d4, d5 = m
    tail = bytes.fromhex(d4 + d5)
    return (int(d1, 16), int(d2, 16), int(d3, 16)) + tuple(tail)


def bytes_of(value):
    return struct.pack('<IHH', value[0], value[1], value[2]) + bytes(value[3:])


def in_tests(path):
    parts = path.split(os.sep)
    return 'tests' in parts or 'fuzz' in parts


def line_of(src, offset):
    return src.count('\n', 0, offset) + 1


def strip_comments(src):
    # Blank comments out, keeping offsets and line numbers, so a GUID quoted in a comment is no
    # declaration.
    def blank(m):
        return re.sub(r'[^\n]', ' ', m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/', blank, src, flags=re.S)


def name_before(src, offset):
    # The name the statement gives the value: `kFoo =` or `kFoo{` just before it.
    head = src[max(0, src.rfind(';', 0, offset)):offset].rstrip(' \t\n({')
    m = NAME.search(head)
    return m.group(1) if m else ''


def tree_files(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith('.'))
        for f in sorted(files):
            yield os.path.relpath(os.path.join(top, f), root)


def scan(root):
    declared = {}   # value -> [(path, line, name)]
    depex = []      # (value, path, line)
    sources = []
    for rel in tree_files(root):
        path = os.path.join(root, rel)
        if rel.endswith(SOURCE_SUFFIXES):
            with open(path, encoding='utf-8', errors='replace') as f:
                src = strip_comments(f.read())
            sources.append((rel, src))
            for m in BRACE.finditer(src):
                value = tuple(int(x, 0) for x in m.groups())
                if value[0] > 0xFFFFFFFF or max(value[1:3]) > 0xFFFF or max(value[3:]) > 0xFF:
                    continue
                declared.setdefault(value, []).append((rel, line_of(src, m.start()), name_before(src, m.start())))
            if not in_tests(rel):
                for m in TEXT.finditer(src):
                    declared.setdefault(value_of_text(m.groups()), []).append((rel, line_of(src, m.start()), 'text'))
        elif os.path.basename(rel) == 'CMakeLists.txt' or rel.endswith('.cmake'):
            with open(path, encoding='utf-8', errors='replace') as f:
                src = re.sub(r'#[^\n]*', lambda m: ' ' * len(m.group(0)), f.read())
            for m in CMAKE_GUID_ARG.finditer(src):
                for g in TEXT.finditer(m.group(2)):
                    value = value_of_text(g.groups())
                    where = (rel, line_of(src, m.start(2) + g.start()))
                    if m.group(1) == 'FILE_GUID':
                        declared.setdefault(value, []).append(where + ('FILE_GUID',))
                    else:
                        depex.append((value,) + where)
    # A known value written out as 16 bytes is one more declaration of it.
    by_bytes = {bytes_of(v): v for v in declared}
    for rel, src in sources:
        found = [(m.start(), int(m.group(1), 16)) for m in HEX_BYTE.finditer(src)]
        for i in range(len(found) - 15):
            run = bytes(b for _, b in found[i:i + 16])
            value = by_bytes.get(run)
            # Only bytes that stand together in one list count: no more than a separator between.
            if value is not None and re.fullmatch(r'(?:\s*0[xX][0-9A-Fa-f]{1,2}\s*,)*\s*0[xX][0-9A-Fa-f]{1,2}',
                                                  src[found[i][0]:found[i + 15][0] + 4].rstrip(', \n')):
                declared[value].append((rel, line_of(src, found[i][0]), 'bytes'))
    return declared, depex


def problems(root):
    declared, depex = scan(root)
    out = []
    for value, places in sorted(declared.items(), key=lambda kv: kv[1][0]):
        if len(places) < 2 or all(in_tests(p[0]) for p in places):
            continue
        out.append('GUID %s is declared %d times:' % (text_of(value), len(places)))
        out.extend('  %s:%d  %s' % p for p in places)
    for value, rel, line in depex:
        if value not in declared:
            out.append('%s:%d: DEPEX names %s, which no source declares' % (rel, line, text_of(value)))
    return out


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def put(rel, text):
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), 'w') as f:
                f.write(text)
        put('uefi/a.h', 'inline constexpr EFI_GUID kOne = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};\n'
                        'inline constexpr EFI_GUID kTwo = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};\n'
                        '// {0x0EC40EC4, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}} in a comment\n')
        put('boot/b.h', 'namespace boot {\nconstexpr EFI_GUID kSameAsOne =\n    {0x8be4df61, 0x93ca, 0x11d2,\n     {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};\n}\n')
        put('boot/c.cpp', 'const UINT8 kPath[] = {4, 3, 20, 0,\n  0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,\n  0x7F, 0xFF, 4, 0};\n')
        put('host/d.cpp', 'const char *kText = "0ec40ec4-1111-2222-3333-444455556666";\n')
        put('host/tests/e_test.cpp', 'constexpr EFI_GUID kMine = {0x0EC40EC4, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};\n'
                                     'constexpr EFI_GUID kTestOnly = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};\n')
        put('lib/tests/f_test.cpp', 'constexpr EFI_GUID kTestOnlyToo = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};\n')
        put('x/CMakeLists.txt', 'add_driver(X TYPE DXE_DRIVER FILE_GUID 8C3E5B14-2F6A-4D7B-9E01-5A6C7D8E9F10\n'
                                '  SOURCES x.cpp DEPEX 11111111-2222-3333-4444-555555555555 22222222-2222-3333-4444-555555555555)\n'
                                'add_driver(Y TYPE DXE_DRIVER FILE_GUID 8c3e5b14-2f6a-4d7b-9e01-5a6c7d8e9f10 SOURCES y.cpp)\n')
        got = '\n'.join(problems(root))
        expected = [
            'GUID 8be4df61-93ca-11d2-aa0d-00e098032b8c is declared 2 times:', 'uefi/a.h:1  kOne', 'boot/b.h:3  kSameAsOne',
            'GUID 11111111-2222-3333-4444-555555555555 is declared 2 times:', 'uefi/a.h:2  kTwo', 'boot/c.cpp:2  bytes',
            'GUID 0ec40ec4-1111-2222-3333-444455556666 is declared 2 times:', 'host/d.cpp:1  text', 'host/tests/e_test.cpp:1  kMine',
            'GUID 8c3e5b14-2f6a-4d7b-9e01-5a6c7d8e9f10 is declared 2 times:', 'x/CMakeLists.txt:1  FILE_GUID', 'x/CMakeLists.txt:3  FILE_GUID',
            'x/CMakeLists.txt:2: DEPEX names 22222222-2222-3333-4444-555555555555, which no source declares',
        ]
        missing = [e for e in expected if e not in got]
        unexpected = [w for w in ('00000001-0002-0003', 'DEPEX names 11111111') if w in got]
        if missing or unexpected:
            print(got)
            print('self-test: missing %s, unexpected %s' % (missing, unexpected))
            return 1
    print('self-test: every form of a second declaration is found')
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = problems(root)
    if out:
        print('\n'.join(out))
        print('Declare each GUID once (uefi/ for interfaces, variables, HOBs and event groups) and use it by name.')
        return 1
    print('every GUID is declared once')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
