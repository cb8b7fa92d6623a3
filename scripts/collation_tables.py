#!/usr/bin/env python3
"""Writes engine/format/collation_tables.inc: the weight tables of the Paradox
sort orders (language drivers) that compare Alpha values in a dictionary
order, as Firebird's copies of Borland's language-driver tables order them.

    python3 scripts/collation_tables.py            rewrite the tables
    python3 scripts/collation_tables.py --check [NAME...]
        ask Firebird again (for the sort orders named, default: a few) and
        fail when its answers differ from the committed tables

The answers come from the collation oracle (ORACLE, default
../shared/tools/collation/oracle.py beside the repository), which runs
Firebird 3 embedded (Debian: firebird3.0-server-core firebird3.0-utils).

How the tables are read off Firebird's answers (every answer is an order of
byte strings):
  * each byte b is ranked as the string 01 b 01 (a lone blank would be the
    empty string under Firebird's PAD SPACE); bytes of one primary class
    (equal letters without case or accent) take one primary weight, and
    inside the class a secondary weight 8, 16, 24, ... in their order;
  * a byte whose primary class is that of a pair of letters is an
    expansion (a-umlaut as "ae"): its first position takes the first
    letter's primary, its second the second letter's; its secondary
    weights are placed among the pairs of the two letters' classes, in a
    gap of the 8-step numbering where the order puts it;
  * a pair of letters that sorts after every other string of its first
    letter is a contraction (Spanish "ch"): it gets a primary class of its
    own in the place the order gives it, its case variants secondaries as
    any class;
  * the case fold is Firebird's UPPER() under the collation.
"""
import importlib.util
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
OUT = os.path.join(REPO, "engine", "format", "collation_tables.inc")
ORACLE = os.environ.get("ORACLE", os.path.join(REPO, "..", "shared", "tools", "collation",
                                               "oracle.py"))

# Paradox sort order (name, byte 0x29) -> Firebird collation; "intl850" has
# none of its own and is PXW_INTL850 applied to the Windows-1252 form of each
# cp850 character.
DRIVERS = [
    ("intl", 0xB7, 437, "PDOX_INTL"),
    ("intl850", 0x54, 850, "PXW_INTL850"),
    ("swedfin", 0xF0, 437, "PDOX_SWEDFIN"),
    ("nordan40", 0xE6, 865, "PDOX_NORDAN4"),
    ("czech", 0x0D, 852, "PDOX_CSY"),
    ("polish", 0x8F, 852, "PDOX_PLK"),
    ("hun852dc", 0xB1, 852, "PDOX_HUN"),
    ("slovene", 0xFC, 852, "PDOX_SLO"),
    ("iceland", 0xD0, 861, "PDOX_ISL"),
    ("cyrr", 0xC0, 866, "PDOX_CYRL"),
    ("ANSIINTL", 0x62, 1252, "PXW_INTL"),
    ("ANSII850", 0x11, 1252, "PXW_INTL850"),
    ("ANSINOR4", 0x4E, 1252, "PXW_NORDAN4"),
    ("ANSISPAN", 0x5D, 1252, "PXW_SPAN"),
    ("ANSISWFN", 0x69, 1252, "PXW_SWEDFIN"),
    ("anczech", 0xDC, 1250, "PXW_CSY"),
    ("anhundc", 0xE1, 1250, "PXW_HUNDC"),
    ("anpolish", 0x5E, 1250, "PXW_PLK"),
    ("ansislov", 0x6F, 1250, "PXW_SLOV"),
    ("ancyrr", 0x8F, 1251, "PXW_CYRL"),
    ("angreek1", 0x0E, 1253, "PXW_GREEK"),
    ("ANTURK", 0xD5, 1254, "PXW_TURK"),
]
CHECKED_BY_DEFAULT = ["ANSIINTL", "intl850", "ANSISPAN"]

LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]


def load_oracle():
    spec = importlib.util.spec_from_file_location("oracle", ORACLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def firebird_version(fb):
    out = subprocess.run([fb.isql, "-z", "-q"], input="", stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True).stdout
    for line in out.splitlines():
        if "Version" in line:
            return line.split(":", 1)[1].strip()
    return "unknown"


def frame(s):
    return b"\x01" + s + b"\x01"


class Table:
    def __init__(self):
        self.primary = [0] * 256
        self.secondary = [0] * 256
        self.expansion = {}  # byte -> (primary 2, secondary 2)
        self.contractions = []  # (first byte, second byte, primary, secondary)
        self.upper = list(range(256))


def build(fb, collation):
    """The weight tables of a Firebird collation over its own code page."""
    singles = [bytes([b]) for b in range(1, 256)]
    pairs = [(x + y).encode() for x in LETTERS for y in LETTERS]
    full, primary = fb.order(collation, [frame(s) for s in singles] + [frame(p) for p in pairs])
    n = len(singles)
    pair_class = {}
    for p, cls in zip(pairs, primary[n:]):
        pair_class.setdefault(cls, p)
    expanded = {}
    for s, cls in zip(singles, primary[:n]):
        if cls in pair_class:
            expanded[s[0]] = pair_class[cls]

    # Contractions: lower-case pairs that sort after their first letter
    # followed by a sign that sorts after every letter.
    probe = b"~~"
    tr = fb.ranks(collation, [b"~", b"z", b"Z", b"a~", b"az"])
    if not (tr[0] > tr[1] and tr[0] > tr[2] and tr[3] > tr[4]):
        probe = b"zz"
    probes = [x.encode() + probe for x in LETTERS]
    r = fb.ranks(collation, pairs + probes)
    contracted = [p for i, p in enumerate(pairs)
                  if r[i] > r[len(pairs) + LETTERS.index(chr(p[0]))]]
    # Each mix of case is tested on its own: "ll" and "LL" may be one letter
    # where "lL" is two.
    variants = []
    for p in contracted:
        a, b = chr(p[0]), chr(p[1])
        variants += [(x + y).encode() for x in (a, a.upper()) for y in (b, b.upper())]
    if variants:
        r = fb.ranks(collation, variants + probes)
        variants = [v for i, v in enumerate(variants)
                    if r[i] > r[len(variants) + LETTERS.index(chr(v[0]).lower())]]

    plain = [s for s in singles if s[0] not in expanded]
    strings = [frame(s) for s in plain] + [frame(v) for v in variants]
    full, primary = fb.order(collation, strings)
    items = sorted(range(len(strings)), key=lambda i: full[i])
    t = Table()
    weight, last_class, member = 0, None, 0
    for i in items:
        if primary[i] != last_class:
            weight += 1
            last_class, member = primary[i], 0
        member += 1
        if weight > 255 or member > 31:
            raise RuntimeError("%s: weights do not fit a byte" % collation)
        if i < len(plain):
            t.primary[plain[i][0]] = weight
            t.secondary[plain[i][0]] = 8 * member
        else:
            v = variants[i - len(plain)]
            t.contractions.append((v[0], v[1], weight, 8 * member))

    # Expansions: placed among the pairs of their two letters' classes.
    def members(letter):
        w = t.primary[letter]
        return sorted([b for b in range(1, 256) if t.primary[b] == w and b not in expanded],
                      key=lambda b: t.secondary[b])

    groups = {}
    for x, p in expanded.items():
        groups.setdefault(p, []).append(x)
    for p, xs in groups.items():
        ys, zs = members(p[0]), members(p[1])
        grid = [bytes([y, z]) for y in ys for z in zs]
        strings = [frame(g) for g in grid] + [frame(bytes([x])) for x in xs]
        ranks = fb.ranks(collation, strings)
        order = sorted(range(len(strings)), key=lambda i: ranks[i])
        pending = []  # expansions since the last pair

        def place(prev, nxt):
            for k, x in enumerate(pending, start=1):
                if k > 7:
                    raise RuntimeError("%s: too many expansions in one gap" % collation)
                if prev is not None and nxt is not None and prev[0] == nxt[0]:
                    s1, s2 = t.secondary[prev[0]], t.secondary[prev[1]] + k
                elif prev is not None:
                    s1, s2 = t.secondary[prev[0]] + k, t.secondary[p[1]]
                else:
                    s1, s2 = k, t.secondary[p[1]]
                t.primary[x] = t.primary[p[0]]
                t.secondary[x] = s1
                t.expansion[x] = (t.primary[p[1]], s2)
            pending.clear()

        prev = None
        for i in order:
            if i < len(grid):
                if pending:
                    place(prev, grid[i])
                prev = grid[i]
            else:
                pending.append(xs[i - len(grid)])
        if pending:
            place(prev, None)

    ups = fb.upper(collation, singles)
    for s, u in zip(singles, ups):
        if len(u) == 1:
            t.upper[s[0]] = u[0]
    return t


def through_cp1252(t, code_page):
    """The table of PXW_INTL850 moved onto the bytes of `code_page`: each byte
    weighs what its character weighs in Windows-1252; a byte whose
    character Windows-1252 lacks sorts after all others, in byte order."""
    out = Table()
    conv, back = {}, {}
    for b in range(1, 256):
        try:
            c = bytes([b]).decode("cp%d" % code_page).encode("cp1252")[0]
            conv[b] = c
            back[c] = b
        except UnicodeError:
            pass
    top = max(t.primary)
    for b in range(1, 256):
        if b in conv:
            c = conv[b]
            out.primary[b], out.secondary[b] = t.primary[c], t.secondary[c]
            if c in t.expansion:
                out.expansion[b] = t.expansion[c]
            out.upper[b] = back.get(t.upper[c], b)
        else:
            top += 1
            if top > 255:
                raise RuntimeError("cp%d: weights do not fit a byte" % code_page)
            out.primary[b], out.secondary[b] = top, 8
    out.contractions = [(back[a], back[b], p, s) for a, b, p, s in t.contractions]
    return out


def tables_for(fb, names=None):
    made, cache = {}, {}
    for name, byte, cp, coll in DRIVERS:
        if names is not None and name not in names:
            continue
        if coll not in cache:
            cache[coll] = build(fb, coll)
        t = cache[coll]
        if name == "intl850":
            t = through_cp1252(t, 850)
        made[name] = t
    return made


def render(version, tables):
    lines = [
        "// Generated by scripts/collation_tables.py from the answers of Firebird",
        "// " + version + " (its collations built from Borland's language-driver",
        "// tables); do not edit. See engine/format/collation.h for what the weights",
        "// mean.",
        "// clang-format off",
    ]

    def row(values):
        return "\n".join("    " + ", ".join("%d" % v for v in values[i:i + 16]) + ","
                         for i in range(0, 256, 16))

    for name, byte, cp, coll in DRIVERS:
        t = tables[name]
        ident = "k" + "".join(ch for ch in name.title() if ch.isalnum())
        lines.append("// %s (byte 0x%02X, code page %d): %s%s" %
                     (name, byte, cp, coll, ", on the Windows-1252 form of each character"
                      if name == "intl850" else ""))
        lines.append("constexpr CollationWeights %s = {" % ident)
        lines.append("  {\n" + row(t.primary) + "\n  },")
        lines.append("  {\n" + row(t.secondary) + "\n  },")
        lines.append("  {\n" + row(t.upper) + "\n  },")
        exp = ", ".join("{%d, %d, %d}" % (b, p, s) for b, (p, s) in sorted(t.expansion.items()))
        lines.append("  {%s}," % exp)
        con = ", ".join("{%d, %d, %d, %d}" % c for c in t.contractions)
        lines.append("  {%s}," % con)
        lines.append("};")
    lines.append("constexpr SortOrderEntry kSortOrders[] = {")
    for name, byte, cp, coll in DRIVERS:
        ident = "k" + "".join(ch for ch in name.title() if ch.isalnum())
        lines.append('    {"%s", 0x%02X, %d, &%s},' % (name, byte, cp, ident))
    lines.append("};")
    lines.append("// clang-format on")
    return "\n".join(lines) + "\n"


def main(argv):
    oracle = load_oracle()
    with oracle.Firebird() as fb:
        version = firebird_version(fb)
        if len(argv) > 1 and argv[1] == "--check":
            names = argv[2:] or CHECKED_BY_DEFAULT
            fresh = tables_for(fb, set(names))
            committed = open(OUT, encoding="ascii").read()
            wanted = render("X", dict(parse_committed(committed), **fresh))
            have = render("X", parse_committed(committed))
            if wanted != have:
                sys.stderr.write("collation tables differ from Firebird's answers for %s\n"
                                 % ", ".join(names))
                return 1
            print("collation tables agree with Firebird %s for %s" % (version, ", ".join(names)))
            return 0
        text = render(version, tables_for(fb))
    with open(OUT, "w", encoding="ascii") as f:
        f.write(text)
    print("wrote", OUT)
    return 0


def parse_committed(text):
    """The tables of a committed file, read back."""
    tables = {}
    blocks = text.split("constexpr CollationWeights ")[1:]
    for (name, _, _, _), block in zip(DRIVERS, blocks):
        body = block.split("= {", 1)[1]
        arrays = []
        for part in body.split("  {\n")[1:4]:
            arrays.append([int(v) for v in part.split("\n  },")[0].replace("\n", "").split(",")
                           if v.strip()])
        rest = body.split("\n  },")[3]
        t = Table()
        t.primary, t.secondary, t.upper = arrays
        exp_line, con_line = [l.strip() for l in rest.strip().splitlines()[:2]]
        for item in exp_line.strip("{},").split("}, {"):
            if item.strip("{} "):
                b, p, s = (int(v) for v in item.strip("{} ").split(","))
                t.expansion[b] = (p, s)
        for item in con_line.strip("{},").split("}, {"):
            if item.strip("{} "):
                t.contractions.append(tuple(int(v) for v in item.strip("{} ").split(",")))
        tables[name] = t
    return tables


if __name__ == "__main__":
    sys.exit(main(sys.argv))
