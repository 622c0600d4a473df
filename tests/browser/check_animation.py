#!/usr/bin/env python3
"""render --animate in a real browser.

Headless Chromium plays the animated SVG of a document (examples/walk.dae) and takes a screenshot
at two times of the loop. Each screenshot must show the frame that is due at its time: its joint
dots (each drawn in a colour of its own by a page style, so they can be told apart and found in
the picture) must lie where the static render of that frame puts them, up to one scale and
offset, and not where the other frame puts them; and the two screenshots as the SVG draws them
must differ where the legs are.

The SVG itself holds no script. To look at a given time, the page that shows it pauses its
animations and sets their clock (SVGSVGElement.pauseAnimations and setCurrentTime), so the
screenshots do not depend on how fast the browser happens to run. The picture is also opened on
its own, as a person would, and must draw a figure.

Exit status: 0 passed, 1 failed, 77 skipped (Chromium is not installed or cannot start).
"""

import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

SVG_NS = "http://www.w3.org/2000/svg"
SKIP = 77

# A distinct colour for each joint's dot (the figure's own colours are navy, slate and orange).
DOT_COLOURS = [(255, 0, 0), (0, 190, 0), (0, 0, 255), (255, 0, 255), (0, 200, 200), (255, 150, 0),
               (140, 0, 255), (150, 90, 0), (255, 120, 180), (0, 120, 120)]
# A pixel belongs to a dot when each channel is this close to the dot's colour; the anti-aliased
# rim, a blend with the background, is left out, which keeps the centroid where the centre is.
COLOUR_SLACK = 3
# Pixels of its colour for a dot to count as seen (a dot of radius 3.5 has about 38).
MIN_DOT_PIXELS = 10
# Largest distance (page pixels) between a dot in a screenshot and the static render's dot,
# mapped by the fitted scale and offset.
MAX_RESIDUAL = 1.0
# The other frame's dots must be at least this far off somewhere.
MIN_OTHER_RESIDUAL = 5.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---- Running things ----------------------------------------------------------------------------

def run(args, timeout):
    """Runs a command in a process group of its own, so that a browser that hangs is ended
    whole. Gives (exit status, standard error)."""
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None, "no answer within %d s" % timeout
    return process.returncode, err.decode("utf-8", "replace")


def document_frame_rate(tool, document):
    output = subprocess.run([tool, "inspect", "--json", document], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    check(output.returncode == 0, "kepmo-collada inspect failed: %s" % output.stderr.decode("utf-8", "replace"))
    fps = json.loads(output.stdout)["documents"][0]["frame_rate"]
    check(isinstance(fps, (int, float)) and fps > 0, "%s gives no frame rate" % document)
    return float(fps)


def render(tool, args, out):
    status, err = run([tool, "render"] + args + ["-o", out], 120)
    check(status == 0, "kepmo-collada render %s failed (%s): %s" % (" ".join(args), status, err))


class Browser:
    def __init__(self, chromium, work):
        self.chromium = chromium
        self.profile = os.path.join(work, "profile")

    def screenshot(self, page, png, width, height):
        """Opens file `page` in a window of width x height and writes what it shows to `png`.
        Gives the browser's error text when it wrote nothing."""
        if os.path.exists(png):
            os.remove(png)
        args = [self.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--mute-audio", "--force-device-scale-factor=1", "--user-data-dir=" + self.profile,
                "--window-size=%d,%d" % (width, height), "--virtual-time-budget=2000",
                "--screenshot=" + png, "file://" + os.path.abspath(page)]
        status, err = run(args, 90)
        if status == 0 and os.path.exists(png) and os.path.getsize(png) > 0:
            return None
        tail = "\n".join(line for line in err.splitlines() if "dbus" not in line.lower())[-1500:]
        return "exit status %s\n%s" % (status, tail)


# ---- PNG -------------------------------------------------------------------------------------

def read_png(path):
    """The pixels of an 8-bit RGB or RGBA PNG (as Chromium writes them): (width, height, rows of
    (r, g, b) tuples)."""
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0,
          "%s: unexpected PNG format (depth %d, colour type %d)" % (path, depth, colour))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + (left + prev[i]) // 2) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def dot_centroids(rows, joints):
    """Per joint index, (x, y, pixels) of the pixels of its dot colour (pixel centres)."""
    wanted = {DOT_COLOURS[j]: j for j in range(joints)}
    sums = {}
    for y, row in enumerate(rows):
        for x, pixel in enumerate(row):
            for colour, j in wanted.items():
                if all(abs(pixel[k] - colour[k]) <= COLOUR_SLACK for k in range(3)):
                    s = sums.setdefault(j, [0.0, 0.0, 0])
                    s[0] += x + 0.5
                    s[1] += y + 0.5
                    s[2] += 1
                    break
    return {j: (s[0] / s[2], s[1] / s[2], s[2]) for j, s in sums.items()}


# ---- The pictures ----------------------------------------------------------------------------

def svg_size(path):
    root = ET.parse(path).getroot()
    return float(root.get("width")), float(root.get("height"))


def static_dots(path):
    """The joint dots of a one-frame render: joint index -> page (x, y), the panel's offset
    added."""
    root = ET.parse(path).getroot()
    panels = [g for g in root.iter("{%s}g" % SVG_NS) if g.get("class") == "panel"]
    check(len(panels) == 1, "%s: expected one panel, found %d" % (path, len(panels)))
    match = re.fullmatch(r"translate\(([-0-9.]+) ([-0-9.]+)\)", panels[0].get("transform", ""))
    check(match, "%s: the panel has no translate()" % path)
    dx, dy = float(match.group(1)), float(match.group(2))
    dots = {}
    for c in panels[0].iter("{%s}circle" % SVG_NS):
        if c.get("class") == "joint":
            dots[int(c.get("data-joint"))] = (float(c.get("cx")) + dx, float(c.get("cy")) + dy)
    return dots


def check_self_contained(text):
    """No script, and nothing that a browser would fetch."""
    check("<script" not in text, "the animated SVG holds a script")
    check("<animate" in text, "the animated SVG holds no SMIL animation")
    for href in re.findall(r'href="([^"]*)"', text):
        check(href.startswith("#"), "the animated SVG refers to %s" % href)
    check("url(" not in text.replace("url(#", ""), "the animated SVG refers to an outside url()")
    check("@import" not in text, "the animated SVG imports a style sheet")


def page_at(svg_text, seconds, style, path):
    """An XHTML page that shows the SVG (its markup unchanged) with its animations paused at
    `seconds`."""
    markup = re.sub(r"^<\?xml[^>]*\?>\s*", "", svg_text)
    page = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<html xmlns="http://www.w3.org/1999/xhtml"><head>'
            '<style>html, body { margin: 0; padding: 0; overflow: hidden; }\n%s</style>'
            '<script>window.addEventListener("load", function () {'
            ' var svg = document.getElementsByTagNameNS("%s", "svg")[0];'
            ' svg.pauseAnimations(); svg.setCurrentTime(%r); });</script>'
            '</head><body>%s</body></html>\n') % (style, SVG_NS, seconds, markup)
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)


def dot_style(joints):
    rules = []
    for j in range(joints):
        r, g, b = DOT_COLOURS[j]
        rules.append('circle.joint[data-joint="%d"] { fill: rgb(%d, %d, %d) !important; stroke: none !important; }'
                     % (j, r, g, b))
    return "\n".join(rules)


def fit(static, shot, joints):
    """Least-squares scale s and offset (tx, ty) with shot ~ s * static + t, over `joints`;
    gives (s, tx, ty, largest residual, joint of it)."""
    n = len(joints)
    sx = sum(static[j][0] for j in joints) / n
    sy = sum(static[j][1] for j in joints) / n
    qx = sum(shot[j][0] for j in joints) / n
    qy = sum(shot[j][1] for j in joints) / n
    num = sum((static[j][0] - sx) * (shot[j][0] - qx) + (static[j][1] - sy) * (shot[j][1] - qy) for j in joints)
    den = sum((static[j][0] - sx) ** 2 + (static[j][1] - sy) ** 2 for j in joints)
    s = num / den if den > 0 else 1.0
    tx, ty = qx - s * sx, qy - s * sy
    worst, worst_joint = -1.0, None
    for j in joints:
        d = ((s * static[j][0] + tx - shot[j][0]) ** 2 + (s * static[j][1] + ty - shot[j][1]) ** 2) ** 0.5
        if d > worst:
            worst, worst_joint = d, j
    return s, tx, ty, worst, worst_joint


def hidden_joints(static):
    """Joints whose dot a later joint's dot covers (the thighs meet at the hip in a side view):
    the later one is drawn over it."""
    hidden = set()
    for j in static:
        for k in static:
            if k > j and abs(static[j][0] - static[k][0]) < 1 and abs(static[j][1] - static[k][1]) < 1:
                hidden.add(j)
    return hidden


def leg_box(static, legs, margin):
    xs = [static[j][0] for j in legs]
    ys = [static[j][1] for j in legs]
    return min(xs) - margin, min(ys) - margin, max(xs) + margin, max(ys) + margin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--chromium", default="")
    parser.add_argument("--document", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--frames", default="1,4", help="the two frames to look at")
    parser.add_argument("--legs", default="3,4,5,6", help="joint indices of the legs")
    options = parser.parse_args()
    frames = [int(f) for f in options.frames.split(",")]
    legs = [int(j) for j in options.legs.split(",")]

    chromium = options.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium or not os.path.exists(chromium):
        print("skipped: Chromium is not installed (scripts/setup installs Debian's chromium)")
        return SKIP

    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    browser = Browser(chromium, work)

    probe = os.path.join(work, "probe.svg")
    with open(probe, "w") as f:
        f.write('<svg xmlns="%s" width="64" height="64"><rect width="64" height="64" fill="#f00"/></svg>\n' % SVG_NS)
    error = browser.screenshot(probe, os.path.join(work, "probe.png"), 400, 400)
    if error:
        print("skipped: Chromium (%s) cannot start or take a screenshot:\n%s" % (chromium, error))
        return SKIP

    animated = os.path.join(work, "animated.svg")
    render(options.tool, ["--animate", "--view", "side", options.document], animated)
    text = open(animated, encoding="utf-8").read()
    check_self_contained(text)
    width, height = svg_size(animated)
    # A window larger than the picture: the page may lose some of the window's height.
    window = (int(width) + 100, int(height) + 200)
    # The times come from the document's frame rate as the import reports it, not from the
    # picture, so that a picture playing at the wrong rate shows the wrong frames.
    fps = document_frame_rate(options.tool, options.document)
    count = len(re.findall(r'<g class="frame" data-frame="(\d+)"', text))
    check(count > max(frames), "the animated SVG has %d frames" % count)

    static = {}
    for k in frames:
        path = os.path.join(work, "static-%d.svg" % k)
        render(options.tool, ["--view", "side", "--frame", str(k), options.document], path)
        static[k] = static_dots(path)
    joints = len(static[frames[0]])
    check(0 < joints <= len(DOT_COLOURS), "%d joints: not enough dot colours" % joints)

    # The picture on its own draws the figure (its first frame, or whichever is due).
    own = os.path.join(work, "own.png")
    error = browser.screenshot(animated, own, *window)
    check(error is None, "Chromium did not show the animated SVG: %s" % error)
    _, _, rows = read_png(own)
    navy = sum(1 for row in rows for p in row if p == (0x1c, 0x33, 0x56))
    check(navy >= MIN_DOT_PIXELS, "the animated SVG opened on its own shows no joint dots")

    shots, plain = {}, {}
    for k in frames:
        seconds = (k + 0.5) / fps  # the middle of frame k's time
        for name, style, into in (("dots", dot_style(joints), shots), ("plain", "", plain)):
            page = os.path.join(work, "%s-%d.xhtml" % (name, k))
            png = os.path.join(work, "%s-%d.png" % (name, k))
            page_at(text, seconds, style, page)
            error = browser.screenshot(page, png, *window)
            check(error is None, "Chromium did not take the screenshot at %.4f s: %s" % (seconds, error))
            into[k] = read_png(png)[2]

    for k in frames:
        found = dot_centroids(shots[k], joints)
        expected_hidden = hidden_joints(static[k])
        seen = [j for j in range(joints) if j in found and found[j][2] >= MIN_DOT_PIXELS]
        missing = [j for j in range(joints) if j not in seen and j not in expected_hidden]
        check(not missing, "frame %d: the dots of joints %s are not in the screenshot" % (k, missing))
        check(len(seen) >= 3, "frame %d: only %d dots seen" % (k, len(seen)))
        s, tx, ty, worst, joint = fit(static[k], found, seen)
        print("frame %d at %.4f s: %d dots, scale %.4f, largest residual %.3f px (joint %d)"
              % (k, (k + 0.5) / fps, len(seen), s, worst, joint))
        check(s > 0, "frame %d: the figure is flipped or empty" % k)
        check(worst <= MAX_RESIDUAL,
              "frame %d: joint %d is %.2f px from where the static render puts it" % (k, joint, worst))
        for other in frames:
            if other == k:
                continue
            _, _, _, off, off_joint = fit(static[other], found, seen)
            check(off >= MIN_OTHER_RESIDUAL,
                  "the screenshot at frame %d's time fits frame %d as well (largest residual %.2f px)"
                  % (k, other, off))
            print("  against frame %d instead: largest residual %.1f px (joint %d)" % (other, off, off_joint))

    # The two screenshots as the SVG draws them differ where the legs are.
    a, b = frames[0], frames[1]
    found = dot_centroids(shots[a], joints)
    s, tx, ty, _, _ = fit(static[a], found, [j for j in found if found[j][2] >= MIN_DOT_PIXELS])
    mapped = {j: (s * p[0] + tx, s * p[1] + ty) for j, p in static[a].items()}
    found_b = dot_centroids(shots[b], joints)
    s_b, tx_b, ty_b, _, _ = fit(static[b], found_b, [j for j in found_b if found_b[j][2] >= MIN_DOT_PIXELS])
    mapped.update({100 + j: (s_b * p[0] + tx_b, s_b * p[1] + ty_b) for j, p in static[b].items()})
    x0, y0, x1, y1 = leg_box(mapped, [j for j in legs] + [100 + j for j in legs], 6)
    differing = 0
    for y in range(max(0, int(y0)), min(len(plain[a]), int(y1) + 1)):
        for x in range(max(0, int(x0)), min(len(plain[a][y]), int(x1) + 1)):
            differing += plain[a][y][x] != plain[b][y][x]
    print("frames %d and %d: %d pixels differ where the legs are" % (a, b, differing))
    check(differing >= 200, "the screenshots of frames %d and %d do not differ where the legs are" % (a, b))
    print("passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
