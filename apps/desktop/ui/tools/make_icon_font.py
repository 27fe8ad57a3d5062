#!/usr/bin/python3
"""Builds "Quillet Icons": the glyphs the UI draws, copied from Material Icons
and placed at the Windows icon-font code points the markup uses.

usage: make_icon_font.py MATERIAL_TTF MATERIAL_SCSS OUT_TTF QML_FILE...

Fails when a QML file uses a private-use code point that the table below does
not map, so a new icon cannot ship as an empty box.
"""
import os
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

# Windows code point -> Material Icons glyph, mapped by meaning.
GLYPHS = {
    0xE700: "menu",                # navigation (three lines)
    0xE701: "wifi",
    0xE70A: "tablet_mac",          # tablet / iPhone-iPad
    0xE70D: "expand_more",         # chevron down
    0xE70E: "expand_less",         # chevron up
    0xE710: "add",
    0xE711: "close",               # cancel cross
    0xE713: "settings",
    0xE714: "videocam",            # video
    0xE71A: "stop",
    0xE71B: "link",
    0xE71D: "apps",                # all apps
    0xE722: "photo_camera",
    0xE72A: "arrow_forward",
    0xE72B: "arrow_back",
    0xE72C: "refresh",
    0xE72E: "lock",
    0xE73E: "check",
    0xE73F: "fullscreen_exit",     # back to window
    0xE740: "fullscreen",
    0xE74A: "arrow_upward",        # up one folder
    0xE74D: "delete",
    0xE74F: "volume_off",          # mute
    0xE765: "keyboard",
    0xE767: "volume_up",           # volume
    0xE768: "play_arrow",
    0xE76B: "chevron_left",
    0xE76C: "chevron_right",
    0xE777: "restart_alt",         # update / restore
    0xE790: "palette",             # colour
    0xE7A8: "crop",
    0xE7AD: "screen_rotation",     # rotate
    0xE7B8: "inventory_2",         # package
    0xE7BA: "warning",
    0xE7C3: "insert_drive_file",   # page
    0xE7E8: "power_settings_new",  # power button
    0xE7F4: "tv",                  # screen
    0xE80F: "home",
    0xE82D: "menu_book",           # dictionary / guide
    0xE83D: "verified_user",       # standard driver
    0xE88E: "usb",
    0xE896: "file_download",
    0xE898: "file_upload",
    0xE8A0: "call_merge",          # merge back into the window
    0xE8A5: "description",         # document
    0xE8A7: "open_in_new",         # open in new window
    0xE8A9: "view_carousel",       # recent apps
    0xE8AB: "swap_horiz",          # switch
    0xE8B7: "folder",
    0xE8BB: "close",               # caption close
    0xE8D6: "music_note",          # audio
    0xE8D7: "vpn_key",             # permissions
    0xE8EA: "smartphone",          # cell phone
    0xE8F4: "create_new_folder",
    0xE90F: "build",               # repair
    0xE921: "remove",              # caption minimise
    0xE922: "crop_square",         # caption maximise
    0xE923: "filter_none",         # caption restore
    0xE92E: "keyboard_command_key",  # keyboard shortcuts
    0xE945: "bolt",                # lightning bolt
    0xE946: "info",
    0xE993: "volume_down",
    0xE995: "volume_up",
    0xE9D9: "query_stats",         # diagnostic
    0xE9E9: "tune",                # quick settings / control center
    0xEA8F: "notifications",
    0xEB9F: "image",               # photo
    0xED14: "qr_code",
    0xEDA2: "sd_storage",          # storage
    0xF012: "folder_zip",          # zip folder
}

FAMILY = "Quillet Icons"
PUA = re.compile(r"\\u([0-9A-Fa-f]{4})")


def material_codepoints(scss_path):
    points = {}
    with open(scss_path, encoding="utf-8") as f:
        for m in re.finditer(r'"([a-z0-9_]+)":\s*([0-9a-f]{4,5})', f.read()):
            points.setdefault(m.group(1), int(m.group(2), 16))
    return points


def used_codepoints(qml_files):
    used = {}
    for path in qml_files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        points = {int(m.group(1), 16) for m in PUA.finditer(text)}
        points |= {ord(ch) for ch in text if 0xE000 <= ord(ch) <= 0xF8FF}
        for cp in points:
            if 0xE000 <= cp <= 0xF8FF:
                used.setdefault(cp, path)
    return used


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    material_ttf, scss, out_path, qml_files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

    missing = {cp: path for cp, path in used_codepoints(qml_files).items() if cp not in GLYPHS}
    if missing:
        for cp, path in sorted(missing.items()):
            print(f"{path}: U+{cp:04X} has no glyph in {FAMILY}; add it to {__file__}", file=sys.stderr)
        sys.exit(1)

    names = material_codepoints(scss)
    font = TTFont(material_ttf)
    cmap = font.getBestCmap()
    mapping = {}
    for cp, name in GLYPHS.items():
        if name not in names or names[name] not in cmap:
            sys.exit(f"Material Icons has no glyph '{name}' (for U+{cp:04X})")
        mapping[cp] = cmap[names[name]]

    options = subset.Options()
    options.layout_features = []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.recalc_timestamp = False
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=sorted(set(mapping.values())))
    subsetter.subset(font)
    for tag in ("GSUB", "GPOS", "GDEF"):
        if tag in font:
            del font[tag]

    table = CmapSubtable.newSubtable(4)
    table.platformID, table.platEncID, table.language = 3, 1, 0
    table.cmap = dict(mapping)
    unicode_table = CmapSubtable.newSubtable(4)
    unicode_table.platformID, unicode_table.platEncID, unicode_table.language = 0, 3, 0
    unicode_table.cmap = dict(mapping)
    font["cmap"] = newTable("cmap")
    font["cmap"].tableVersion = 0
    font["cmap"].tables = [unicode_table, table]

    name = font["name"]
    for record in list(name.names):
        if record.nameID in (1, 3, 4, 6, 16, 17):
            name.removeNames(nameID=record.nameID)
    for nid, value in ((1, FAMILY), (2, "Regular"), (3, "QuilletIcons-Regular"), (4, FAMILY),
                       (6, "QuilletIcons-Regular"),
                       (10, "Modified from Material Icons (Apache License 2.0): glyphs copied "
                            "to other code points and renamed.")):
        name.setName(value, nid, 3, 1, 0x409)
        name.setName(value, nid, 1, 0, 0)
    os2 = font["OS/2"]
    os2.ulUnicodeRange1 = os2.ulUnicodeRange2 = os2.ulUnicodeRange3 = os2.ulUnicodeRange4 = 0
    os2.usFirstCharIndex = min(mapping)
    os2.usLastCharIndex = max(mapping)

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "1700000000"))
    mac_epoch = epoch + 2082844800  # seconds since 1904
    font["head"].created = font["head"].modified = mac_epoch
    font.recalcTimestamp = False

    tmp = out_path + ".tmp"
    font.save(tmp)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
