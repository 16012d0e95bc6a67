#!/usr/bin/env python3
"""Reference for the canonical form of JSON numbers, written independently of
the C++ code: Python's own float parsing and %-formatting stand in for the C
library's strtod and printf in the C locale.

Writes canonical_numbers.tsv (input TAB expected form, one per line) next to
this script; with --check, exits non-zero when the committed table differs.
"""
import math
import os
import random
import re
import struct
import sys

# strtod's longest accepted prefix over the number alphabet.
PREFIX = re.compile(r'[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?')


def c_strtod(s):
    m = PREFIX.match(s)
    return float(m.group(0)) if m else 0.0


def canonical(extent):
    if not any(c in '.eE' for c in extent):
        return '0' if set(extent) <= set('-0') else extent
    v = c_strtod(extent)
    if math.isinf(v):
        return '-Infinity' if v < 0 else 'Infinity'
    sd = 17
    for p in range(1, 18):
        if c_strtod('%.*g' % (p, v)) == v:
            sd = p
            break
    sci = '%.*e' % (sd - 1, v)
    negative = sci.startswith('-')
    mantissa, exp = sci.lstrip('-').split('e')
    d = mantissa.replace('.', '')
    x = int(exp)
    while len(d) > 1 and d.endswith('0'):
        d = d[:-1]
    out = '-' if negative else ''
    if -4 <= x <= 15:
        if x < len(d) - 1 and x < 0:
            return out + '0.' + '0' * (-x - 1) + d
        if x < len(d) - 1:
            return out + d[:x + 1] + '.' + d[x + 1:]
        return out + d + '0' * (x - len(d) + 1) + '.0'
    out += d[0]
    if len(d) > 1:
        out += '.' + d[1:]
    return out + 'e%+03d' % x


BOUNDARY = [
    # the documented table
    '1.0', '1.50', '100.0', '0.001', '0.0001', '0.00001', '0.1', '12345678901234567.0',
    '1e15', '1e16', '1.5e300', '1E2', '-2.5e-3', '0.0', '-0.0', '123456789.125', '1e-999',
    # integers and odd extents
    '42', '-7', '007', '-0', '00', '-000', '+5', '-', '--', '+', '1-2', '0-0', '-0-',
    '1.2.3', '.', '-.', '+.', '.e1', 'e', 'E5', 'e+5', '-e', '5.', '-5.', '.5', '+.5', '+-5.0',
    '-+5.0', '1e', '1e+', '1e-', '1E+05', '1e+-3', '1.e3', '1.5e3.5', '1e2e3', '0e0', '-0e0',
    '0.0e-400', '1e+0', '1e-0', '-12.50e3',
    # plain/exponent notation edges
    '9999999999999998.0', '999999999999999.9', '1e-4', '9.9999e-5', '0.000099999',
    '1.2345e-4', '1.2345e-5', '1234567890123456.0', '123456789012345.6', '1e17',
    # range edges
    '1.7976931348623157e308', '1.7976931348623158e308', '1.7976931348623159e308', '1e308',
    '1e309', '-1e309', '2e308', '1e99999999999999999999', '-1e99999999999999999999',
    '2.2250738585072014e-308', '2.2250738585072011e-308', '4.9406564584124654e-324',
    '5e-324', '3e-324', '2.4703282292062328e-324', '2.4703282292062327e-324', '1e-324',
    '-1e-400', '1e-99999999999999999999', '0.' + '0' * 330 + '1', '1' + '0' * 310 + '.0',
    # precision edges
    '9007199254740993.0', '9007199254740992.0', '0.30000000000000004', '0.1e1', '1.0000000000000002',
    '0.9999999999999999', '123456789012345678901234567890.5', '3.141592653589793238462643383279',
    '2.718281828459045', '1e22', '1e23', '8.589973e9', '5e-310', '4.35e-7',
]


def random_double(rng):
    while True:
        v = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if math.isfinite(v):
            return v


def random_texts(rng):
    out = []
    for _ in range(500):  # random bit patterns, written several ways
        v = random_double(rng)
        forms = [repr(v), '%.17g' % v, '%.*e' % (rng.randint(0, 20), v), '%.17E' % v]
        text = rng.choice(forms)
        if 'e' not in text.lower() and '.' not in text:
            text += '.0'
        out.append(text)
    for _ in range(400):  # moderate magnitudes, where plain notation applies
        v = rng.uniform(-1, 1) * 10.0 ** rng.randint(-7, 18)
        out.append(rng.choice(['%.*g' % (rng.randint(1, 17), v), repr(v), '%.*f' % (rng.randint(1, 8), v)]))
    for _ in range(300):  # decimal strings near every edge of the range
        digits = ''.join(rng.choice('0123456789') for _ in range(rng.randint(1, 25)))
        point = rng.randint(0, len(digits))
        exp = rng.choice([rng.randint(-340, -300), rng.randint(290, 320), rng.randint(-20, 20)])
        text = digits[:point] + '.' + digits[point:] + 'e%d' % exp
        out.append(('-' if rng.random() < 0.3 else '') + text)
    for _ in range(200):  # the scanner's alphabet at random
        out.append(''.join(rng.choice('0123456789..eE+-') for _ in range(rng.randint(1, 8))))
    return out


def table():
    rng = random.Random(20240601)
    lines = []
    for text in BOUNDARY + random_texts(rng):
        lines.append('%s\t%s\n' % (text, canonical(text)))
    return ''.join(lines)


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'canonical_numbers.tsv')
    text = table()
    if '--check' in sys.argv[1:]:
        with open(path) as f:
            if f.read() != text:
                print('canonical_numbers.tsv is stale; rerun this script')
                return 1
        return 0
    with open(path, 'w') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
