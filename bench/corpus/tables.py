#!/usr/bin/env python3
"""Tables of bench/report.sh from its results.tsv (written by measure.py):

    tables.py RESULTS.tsv SVG_CHANGED.txt WALL_SECONDS JOBS

Bytes ratios are crunchwell's total over a peer's on the files both were run
on (a file a tool could not make smaller, or whose run failed or was capped,
counts at its original size); below 1 crunchwell is smaller. "best peer" is,
per file, the smallest result of any peer setting. CPU ratios are total user
+ system seconds on the same files.
"""
import sys
from collections import defaultdict

results, svg_changed, wall, jobs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
CW, CWMAX = "crunchwell", "crunchwell --effort max"
FORMATS = ["png", "jpeg", "gif", "svg", "webp", "tiff", "ico"]
CATEGORIES = ["photos", "screenshots", "icons", "illustrations", "animations", "sprites", "scans",
              "web"]

files = {}  # rel -> {"cat", "fmt", "orig", "tools": {label: (bytes, cpu, status)}}
for line in open(results).read().splitlines():
    cols = line.split("\t")
    if len(cols) != 8:
        continue
    rel, cat, fmt, label, orig, size, cpu, status = cols
    f = files.setdefault(rel, {"cat": cat, "fmt": fmt, "orig": int(orig), "tools": {}})
    f["tools"][label] = (int(size), float(cpu), status)

changed = defaultdict(set)
for line in open(svg_changed).read().splitlines():
    tool, rest = line.split("\t", 1)
    changed[tool.replace("_", " ")].add(rest.split()[1])
for f_rel, f in files.items():
    for label in (CW, CWMAX):
        if label in f["tools"] and f["tools"][label][2] == "render":
            b, c, _ = f["tools"][label]
            name = f_rel.split("/", 1)[1]
            f["tools"][label] = (b, c, "differs" if name in changed[label] else "same")

peer_order = ["oxipng -o 2", "oxipng -o 6", "zopflipng -m", "optipng -o 7", "jpegtran -optimize",
              "jpegtran -progressive", "mozjpeg jpegtran", "gifsicle -O3", "svgo", "svgo --multipass",
              "cwebp -lossless", "cwebp -lossless -z 9", "tiffcp -c lzw:2", "tiffcp -c zip:2:p9"]


def peers_in(group):
    seen = {l for f in group for l in f["tools"]} - {CW, CWMAX}
    return [p for p in peer_order if p in seen] + sorted(seen - set(peer_order))


def ratio(group, ours, peer):
    both = [f for f in group if ours in f["tools"] and peer in f["tools"]]
    if not both:
        return None
    a = sum(f["tools"][ours][0] for f in both)
    b = sum(f["tools"][peer][0] for f in both)
    ca = sum(f["tools"][ours][1] for f in both)
    cb = sum(f["tools"][peer][1] for f in both)
    capped = sum(1 for f in both if f["tools"][peer][2] in ("timeout", "failed"))
    return a / b if b else None, (ca / cb if cb > 0 else None), len(both), capped


def best_peer(f):
    sizes = [v[0] for k, v in f["tools"].items() if k not in (CW, CWMAX)]
    return min(sizes) if sizes else None


def check(group, label):
    counts = defaultdict(int)
    for f in group:
        if label in f["tools"]:
            counts[f["tools"][label][2]] += 1
    bad = counts["differs"] + counts["failed"] + counts["timeout"] + sum(
        v for k, v in counts.items() if k.startswith("error"))
    return "%d written, %d differ, %d failed" % (
        counts["same"] + counts["differs"], counts["differs"],
        bad - counts["differs"])


USUAL = {"png": "oxipng -o 2", "jpeg": "jpegtran -optimize", "gif": "gifsicle -O3", "svg": "svgo",
         "webp": "cwebp -lossless", "tiff": "tiffcp -c lzw:2"}
STRONGEST = {"png": "oxipng -o 6", "jpeg": "mozjpeg jpegtran", "gif": "gifsicle -O3",
             "svg": "svgo --multipass", "webp": "cwebp -lossless -z 9", "tiff": "tiffcp -c zip:2:p9"}


def pair(group, ours, peer_of):
    """crunchwell against, per file, the peer setting peer_of(format)."""
    both = [f for f in group if ours in f["tools"] and peer_of.get(f["fmt"]) in f["tools"]]
    if not both:
        return "–"
    a = sum(f["tools"][ours][0] for f in both)
    b = sum(f["tools"][peer_of[f["fmt"]]][0] for f in both)
    ca = sum(f["tools"][ours][1] for f in both)
    cb = sum(f["tools"][peer_of[f["fmt"]]][1] for f in both)
    return "%.4f · CPU %s" % (a / b, "%.2f" % (ca / cb) if cb > 0 else "–")


def vs_best(group, ours):
    both = [f for f in group if best_peer(f) is not None and ours in f["tools"]]
    b = sum(best_peer(f) for f in both)
    return "%.4f" % (sum(f["tools"][ours][0] for f in both) / b) if b else "–"


def pixels(group):
    def count(label):
        c = defaultdict(int)
        for f in group:
            if label in f["tools"]:
                c[f["tools"][label][2]] += 1
        failed = c["failed"] + c["timeout"] + sum(v for k, v in c.items() if k.startswith("error"))
        return c["differs"], c["same"] + c["differs"], failed, c["unchecked"]
    (d1, w1, f1, u1), (d2, w2, f2, u2) = count(CW), count(CWMAX)
    text = "%d / %d of %d / %d" % (d1, d2, w1, w2)
    text += "; %d / %d failed" % (f1, f2) if f1 or f2 else ""
    return text + ("; %d / %d unchecked" % (u1, u2) if u1 or u2 else "")


def behind_count(group):
    n = 0
    for f in group:
        bp = best_peer(f)
        if bp and CWMAX in f["tools"] and f["tools"][CWMAX][0] > 1.01 * bp:
            n += 1
    return n


def summary(title, groups):
    print("\n### %s\n" % title)
    print("| group | files | MB | crunchwell | --effort max | default vs usual peer | "
          "max vs strongest peer | default vs best peer | max vs best peer | max >1 % behind | "
          "pixels differ (default / max) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, group in groups:
        if not group:
            continue
        orig = sum(f["orig"] for f in group)
        cw = sum(f["tools"][CW][0] for f in group if CW in f["tools"])
        mx = sum(f["tools"][CWMAX][0] for f in group if CWMAX in f["tools"])
        print("| %s | %d | %.1f | %.4f | %.4f | %s | %s | %s | %s | %d | %s |" % (
            name, len(group), orig / 1e6, cw / orig, mx / orig, pair(group, CW, USUAL),
            pair(group, CWMAX, STRONGEST), vs_best(group, CW), vs_best(group, CWMAX),
            behind_count(group), pixels(group)))


def fmt_ratio(r):
    if r is None:
        return "–"
    b, c, n, capped = r
    text = "%.4f" % b if b is not None else "–"
    text += " / %.2f" % c if c is not None else " / –"
    if capped:
        text += " (%d capped)" % capped
    return text


def table(fmt, groups):
    """One format: a row per category, a column per peer setting."""
    everything = [f for _, g in groups for f in g]
    peers = peers_in(everything)
    print("\n#### %s\n" % fmt)
    if not peers:
        print("No peer. crunchwell's output over the original: default %.4f, --effort max %.4f "
              "(%s).\n" % (
                  sum(f["tools"][CW][0] for f in everything) / sum(f["orig"] for f in everything),
                  sum(f["tools"][CWMAX][0] for f in everything) / sum(f["orig"] for f in everything),
                  "pixels differ: " + pixels(everything)))
        return
    print("| category | files | " + " | ".join(peers) + " | best peer |")
    print("|---|---|" + "---|" * len(peers) + "---|")
    for name, group in [("all", everything)] + groups:
        if not group:
            continue
        cells = []
        for p in peers:
            d, m = ratio(group, CW, p), ratio(group, CWMAX, p)
            if d is None:
                cells.append("–")
                continue
            capped = " (%d capped)" % d[3] if d[3] else ""
            cpu = lambda r: "%.2f" % r[1] if r[1] is not None else "–"
            cells.append("%.4f / %.4f · CPU %s / %s%s" % (d[0], m[0], cpu(d), cpu(m), capped))
        print("| %s | %d | %s | %s / %s |" % (name, len(group), " | ".join(cells),
                                             vs_best(group, CW), vs_best(group, CWMAX)))


def behind(title, groups):
    print("\n### %s\n" % title)
    print("crunchwell --effort max over the best peer result per file; the five largest.\n")
    print("| group | file | original | max | best peer | ratio |")
    print("|---|---|---|---|---|---|")
    for name, group in groups:
        rows = []
        for rel, f in group:
            bp = best_peer(f)
            if bp and CWMAX in f["tools"]:
                rows.append((f["tools"][CWMAX][0] / bp, rel, f))
        rows.sort(key=lambda r: (-r[0], r[1]))
        for r, rel, f in rows[:5]:
            if r <= 1.0:
                break
            print("| %s | %s | %d | %d | %d | %.3f |" % (name, rel, f["orig"], f["tools"][CWMAX][0],
                                                      best_peer(f), r))


def lag(groups):
    """Groups where crunchwell at its best is more than 1 % behind the best
    single peer setting."""
    out = []
    for name, group in groups:
        peers = peers_in(group)
        best = None
        for p in peers:
            r = ratio(group, CWMAX, p)
            if r and r[0] and (best is None or r[0] > best[1]):
                best = (p, r[0])
        if best and best[1] > 1.01:
            out.append((name, best[0], best[1]))
    return out


all_files = list(files.values())
by_fmt = [(fmt, [f for f in all_files if f["fmt"] == fmt]) for fmt in FORMATS]
by_cat = [(cat, [f for f in all_files if f["cat"] == cat]) for cat in CATEGORIES]
by_fmt_cat = [("%s %s" % (fmt, cat), [f for f in all_files if f["fmt"] == fmt and f["cat"] == cat])
              for fmt in FORMATS for cat in CATEGORIES]

cpu_total = sum(v[1] for f in all_files for v in f["tools"].values())
print("%d files, %d MB; %s s wall with %s jobs, %.0f CPU s in all tools" % (
    len(all_files), sum(f["orig"] for f in all_files) / 1e6, wall, jobs, cpu_total))
print("""
Bytes ratios are crunchwell's total over the peer's on the files both ran on
(below 1: crunchwell smaller); "crunchwell" and "--effort max" are the output
over the original. CPU ratios are user + system seconds, crunchwell over the
peer. The usual peers are %s; the strongest %s. "best peer" takes per file the
smallest result of every peer setting. "max >1 %% behind" counts the files where
--effort max is more than 1 %% larger than the best peer result.""" % (
    ", ".join("%s %s" % (k, v) for k, v in USUAL.items()),
    ", ".join("%s %s" % (k, v) for k, v in STRONGEST.items())))
summary("Per format", by_fmt)
summary("Per category", by_cat)
print("\n### Per format and category, against each peer setting\n")
print("Each cell: bytes ratio default / --effort max · CPU ratio default / --effort max.")
for fmt in FORMATS:
    table(fmt, [(cat, [f for f in all_files if f["fmt"] == fmt and f["cat"] == cat]) for cat in CATEGORIES])
items = list(files.items())
behind("Furthest behind, per format", [(fmt, [(r, f) for r, f in items if f["fmt"] == fmt]) for fmt in FORMATS])
behind("Furthest behind, per category", [(c, [(r, f) for r, f in items if f["cat"] == c]) for c in CATEGORIES])
lags = lag(by_fmt_cat)
print("\n### Behind the strongest peer by more than 1 % (--effort max, per format and category)\n")
if lags:
    for name, peer, r in lags:
        print("- %s: %.4f against %s" % (name, r, peer))
else:
    print("- none")
