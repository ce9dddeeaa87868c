#!/usr/bin/env python3
"""Writes SVG documents of about 2.3 MB, each stretching one dimension of the
simplifier (attributes on one element, style declarations, class names and
rules, namespace declarations, ids and references, siblings, nesting, one long
path).  Usage: hostile_shapes.py DIR"""
import os
import sys

SIZE = 2_300_000
HEAD = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">'


def fill(make, limit=SIZE):
    """Repeats make(i) until the text reaches the size."""
    parts, total, i = [], 0, 0
    while total < limit:
        p = make(i)
        parts.append(p)
        total += len(p)
        i += 1
    return parts


def shapes():
    yield 'attributes', HEAD + '<rect width="5" height="5" ' + ' '.join(
        fill(lambda i: f'data-a{i}="{i}"')) + '/></svg>'
    yield 'presentation-attributes', HEAD + '<g fill="#000" stroke="none"><rect ' + ' '.join(
        fill(lambda i: f'data-a{i}="0"', SIZE - 200)) + ' x="0" y="0" width="5" height="5" fill="#000"/></g></svg>'
    yield 'style-declarations', HEAD + '<rect width="5" height="5" style="' + ';'.join(
        fill(lambda i: f'fill:#{i % 4096:03x}')) + '"/></svg>'
    half = SIZE // 2
    yield 'classes-and-rules', HEAD + '<style>' + ''.join(
        fill(lambda i: f'.c{i}{{fill:#{i % 4096:03x}}}', half)) + '</style><rect width="5" height="5" class="' + ' '.join(
        fill(lambda i: f'c{i}', half)) + '"/></svg>'
    yield 'class-elements', HEAD + '<style>' + ''.join(
        fill(lambda i: f'.a{{fill:#{i % 4096:03x}}}', half)) + '</style>' + ''.join(
        fill(lambda i: '<rect class="a" width="5" height="5"/>', half)) + '</svg>'
    yield 'namespace-declarations', '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" ' + ' '.join(
        fill(lambda i: f'xmlns:p{i}="urn:x:{i}"', half)) + '>' + ''.join(
        fill(lambda i: f'<rect p{i % 1000}:a="1" width="5" height="5"/>', half)) + '</svg>'
    yield 'ids-and-references', HEAD + '<defs>' + ''.join(
        fill(lambda i: f'<linearGradient id="g{i}"><stop offset="0"/></linearGradient>', half)) + '</defs>' + ''.join(
        fill(lambda i: f'<rect fill="url(#g{i})" width="5" height="5"/>', half)) + '</svg>'
    yield 'siblings', HEAD + ''.join(fill(lambda i: '<g><rect width="5" height="5"/></g>')) + '</svg>'
    yield 'nesting', HEAD + ''.join(fill(lambda i: '<g opacity=".5">' * 250 + '<rect width="1" height="1"/>' + '</g>' * 250)) + '</svg>'
    yield 'path', HEAD + '<path d="M0 0' + ''.join(fill(lambda i: f' L{i % 997}.125 {i % 991}.5')) + 'z"/></svg>'


if __name__ == '__main__':
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, text in shapes():
        with open(os.path.join(out, name + '.svg'), 'w') as f:
            f.write(text)
