#!/usr/bin/env python3
"""Runs crunchwell and the peers of a file's format on corpus files, one after
another, and prints one line per (file, tool):

    file  category  format  tool  original  bytes  cpu_seconds  status

`bytes` is what the tool wrote, or the original size where it wrote nothing
or something larger (a user keeps the original then). `status` is `ok`,
`kept` (nothing smaller written), `timeout`, `failed`, or for crunchwell's
results the pixel check: `same` (decoded pixels equal), `differs`, or
`render` (SVG: checked later by rendering), or `unchecked` (a decoder gave
up). Called by bench/report.sh through
xargs, a few files per call:

    measure.py TOOLS.json WORK_DIR CORPUS_DIR FILE... (paths relative to CORPUS_DIR)
"""
import hashlib
import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

tools = json.load(open(sys.argv[1]))
work, corpus = sys.argv[2], sys.argv[3]
category = {}
with open(os.path.join(corpus, "manifest.tsv")) as f:
    for line in f.read().splitlines()[1:]:
        cols = line.split("\t")
        category[cols[0]] = cols[1]


def run(args, cpu_cap, stdout=None):
    """Exit status of one run. A cap is on CPU seconds, not wall time, so that
    a busy machine does not cut a run short; past it the kernel stops the
    process (SIGXCPU). Wall time is bounded too, at ten times the cap."""
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL

    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_cap, cpu_cap + 5))

    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=limit)
    try:
        proc.wait(cpu_cap * 10)
        if proc.returncode == 0:
            status = "ok"
        elif proc.returncode in (-signal.SIGXCPU, -signal.SIGKILL):
            status = "timeout"
        else:
            status = "failed"
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        status = "timeout"
    finally:
        if stdout:
            out.close()
    # wait() has reaped the child; its usage is in the children's totals.
    return status


def cpu_now():
    t = os.times()
    return t.children_user + t.children_system


def pixels(path):
    """A digest of the decoded frames, fully transparent pixels made equal,
    16 bits a channel so that deep images compare exactly. GIF frames are
    composed onto the screen first; other formats drop a virtual canvas
    (ImageMagick's own vpAg/oFFs chunks), which is not pixels."""
    frames = ["-coalesce"] if path.lower().endswith(".gif") else ["+repage"]
    r = subprocess.run([tools["convert"], path] + frames + ["-alpha", "on", "-background",
                        "none", "-alpha", "background", "-depth", "16", "rgba:-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
    if r.returncode != 0:
        return None
    return hashlib.sha256(r.stdout).hexdigest(), len(r.stdout)


def png_colour_chunks(path):
    """Whether a PNG carries colour information (iCCP, sRGB, gAMA, cHRM),
    which crunchwell keeps."""
    with open(path, "rb") as f:
        d = f.read()
    pos = 8
    while pos + 8 <= len(d):
        n, t = struct.unpack(">I4s", d[pos:pos + 8])
        if t in (b"iCCP", b"sRGB", b"gAMA", b"cHRM"):
            return True
        if t == b"IDAT":
            return False
        pos += 12 + n
    return False


def peers(fmt, src, out):
    """(label, command, output file, time cap) for the peers of one format."""
    cap = tools["peer_timeout"]  # for the slow peers; the others get the long cap
    long_cap = tools["crunchwell_timeout"]
    o = lambda tag: os.path.join(out, tag + os.path.splitext(src)[1])
    ox = tools.get("oxipng")
    if fmt == "png":
        size = os.path.getsize(src)
        rows = []
        if ox:
            rows += [("oxipng -o 2", [ox, "-o", "2", "--strip", "safe", "-t", "1", "-q", "--out", o("ox2"), src], o("ox2"), long_cap),
                     ("oxipng -o 6", [ox, "-o", "6", "--strip", "safe", "-t", "1", "-q", "--out", o("ox6"), src], o("ox6"), long_cap)]
        if size <= tools["zopfli_max_bytes"]:
            rows.append(("zopflipng -m", ["zopflipng", "-m", "-y", "--keepchunks=iCCP,sRGB,gAMA,cHRM", src, o("zop")], o("zop"), cap))
        # optipng can strip all metadata or none: all where that loses no
        # colour information, none where it would.
        strip = [] if png_colour_chunks(src) else ["-strip", "all"]
        rows.append(("optipng -o 7", ["optipng", "-o7"] + strip + ["-quiet", "-out", o("opt"), src], o("opt"), cap))
        return rows
    if fmt == "jpeg":
        rows = [("jpegtran -optimize", ["jpegtran", "-copy", "icc", "-optimize", "-outfile", o("jo"), src], o("jo"), long_cap),
                ("jpegtran -progressive", ["jpegtran", "-copy", "icc", "-progressive", "-outfile", o("jp"), src], o("jp"), long_cap)]
        if tools.get("mozjpegtran"):
            # This jpegtran knows no -copy icc: libjpeg-turbo's keeps the
            # profile alone first (losslessly), then it copies what is left.
            script = '"$1" -copy icc -outfile "$3" "$4" && "$2" -copy all -outfile "$5" "$3"'
            rows.append(("mozjpeg jpegtran", ["sh", "-c", script, "sh", "jpegtran", tools["mozjpegtran"],
                                              o("mzicc"), src, o("mz")], o("mz"), long_cap))
        return rows
    if fmt == "gif":
        return [("gifsicle -O3", ["gifsicle", "-O3", "-o", o("g3"), src], o("g3"), long_cap)]
    if fmt == "svg" and tools.get("svgo"):
        return [("svgo", [tools["svgo"], "-q", "-i", src, "-o", o("svgo")], o("svgo"), long_cap),
                ("svgo --multipass", [tools["svgo"], "-q", "--multipass", "-i", src, "-o", o("svgom")], o("svgom"), long_cap)]
    if fmt == "tiff":
        return [("tiffcp -c lzw:2", ["tiffcp", "-c", "lzw:2", src, o("tl")], o("tl"), long_cap),
                ("tiffcp -c zip:2:p9", ["tiffcp", "-c", "zip:2:p9", src, o("tz")], o("tz"), long_cap)]
    if fmt == "webp":
        # Re-encoding is a fair peer only for lossless files; cwebp reads WebP.
        with open(src, "rb") as f:
            head = f.read(4096)
        if b"VP8L" in head and b"ANIM" not in head:
            return [("cwebp -lossless", ["cwebp", "-quiet", "-lossless", "-exact", src, "-o", o("wl")], o("wl"), long_cap),
                    ("cwebp -lossless -z 9", ["cwebp", "-quiet", "-z", "9", "-exact", src, "-o", o("wz")], o("wz"), long_cap)]
    return []


def measure(rel):
    src = os.path.join(corpus, rel)
    fmt = rel.split("/", 1)[0]
    cat = category.get(rel, "-")
    original = os.path.getsize(src)
    tmp = tempfile.mkdtemp(dir=work)
    lines = []
    try:
        inp = os.path.join(tmp, "in")
        os.makedirs(inp)
        name = os.path.basename(rel)
        local = os.path.join(inp, name)
        shutil.copyfile(src, local)
        before = None
        for label, extra in (("crunchwell", []), ("crunchwell --effort max", ["--effort", "max"])):
            outdir = os.path.join(tmp, "cw" + str(len(extra)))
            t0 = cpu_now()
            status = run([tools["crunchwell"], "--threads", "1", "-q", "--out-dir", outdir] + extra + [local],
                         tools["crunchwell_timeout"])
            cpu = cpu_now() - t0
            written = os.path.join(outdir, name)
            size = original
            if status == "ok" and os.path.exists(written) and os.path.getsize(written) < original:
                size = os.path.getsize(written)
                if fmt == "svg":
                    status = "render"
                    keep = os.path.join(work, "svg-out", label.replace(" ", "_"))
                    os.makedirs(keep, exist_ok=True)
                    shutil.copyfile(written, os.path.join(keep, name))
                else:
                    if before is None:
                        before = pixels(local)
                    after = pixels(written)
                    # A decoder that gives up (ImageMagick's resource limits on
                    # long animations) proves nothing either way.
                    if before is None or after is None:
                        status = "unchecked"
                    else:
                        status = "same" if after == before else "differs"
            elif status == "ok":
                status = "kept"
            lines.append((label, size, cpu, status))
        for label, cmd, out, cap in peers(fmt, local, tmp):
            t0 = cpu_now()
            status = run(cmd, cap)
            cpu = cpu_now() - t0
            size = original
            if status == "ok" and os.path.exists(out) and 0 < os.path.getsize(out) < original:
                size = os.path.getsize(out)
            elif status == "ok":
                status = "kept"
            lines.append((label, size, cpu, status))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return ["\t".join([rel, cat, fmt, label, str(original), str(size), "%.4f" % cpu, status])
            for label, size, cpu, status in lines]


for rel in sys.argv[4:]:
    try:
        out = measure(rel)
    except Exception as e:  # one bad file must not lose a batch
        out = ["\t".join([rel, category.get(rel, "-"), rel.split("/", 1)[0], "crunchwell", "0", "0",
                          "0", "error:" + type(e).__name__])]
    sys.stdout.write("\n".join(out) + "\n")
    sys.stdout.flush()
