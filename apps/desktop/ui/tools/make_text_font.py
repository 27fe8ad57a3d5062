#!/usr/bin/env python3
# Builds "Quillet Text": the Latin glyphs of Noto Sans CJK JP (the face a Latin
# UI was drawn in), so that a Latin UI keeps its look without mapping the
# 20 MB CJK collection. Keeps Latin, general punctuation, arrows and every
# other character below the CJK blocks that the markup and the Latin
# catalogues use; outlines, hinting, metrics and layout tables as they are.
#
#   make_text_font.py <collection.ttc> <out.otf> <text files>...
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

FAMILY = 'Quillet Text'


def main():
    collection, out, texts = sys.argv[1], sys.argv[2], sys.argv[3:]
    face = next(f for f in TTCollection(collection).fonts if f['name'].getDebugName(1).startswith('Noto Sans CJK JP'))
    cmap = face.getBestCmap()
    wanted = set(range(0x20, 0x250)) | set(range(0x2000, 0x2070)) | set(range(0x2190, 0x2200)) | {0x20AC, 0x2122, 0x2212}
    for path in texts:
        with open(path, encoding='utf-8') as f:
            wanted |= {ord(c) for c in f.read() if ord(c) < 0x2E80}
    unicodes = sorted(c for c in wanted if c in cmap)

    options = subset.Options()
    options.layout_features = ['*']
    options.name_IDs = ['*']
    options.name_languages = ['*']
    options.hinting = True
    options.notdef_outline = True
    options.glyph_names = False
    sub = subset.Subsetter(options)
    sub.populate(unicodes=unicodes)
    sub.subset(face)

    style = face['name'].getDebugName(2) or 'Regular'
    names = face['name']
    names.names = [n for n in names.names if n.nameID not in (1, 2, 3, 4, 6, 16, 17, 18, 21, 22, 25)]
    for nid, value in ((1, FAMILY), (2, style), (3, FAMILY + ' ' + style), (4, FAMILY + ' ' + style),
                       (6, (FAMILY + '-' + style).replace(' ', ''))):
        names.setName(value, nid, 3, 1, 0x409)
        names.setName(value, nid, 1, 0, 0)
    if 'CFF ' in face:
        cff = face['CFF '].cff
        cff.fontNames = [(FAMILY + '-' + style).replace(' ', '')]
        top = cff.topDictIndex[0]
        for key in ('FullName', 'FamilyName'):
            if hasattr(top, key):
                setattr(top, key, FAMILY + (' ' + style if key == 'FullName' else ''))
    face.save(out)


if __name__ == '__main__':
    main()
