"""The SVG chart written beside the results file: the time per record against the
number of records of the synthetic data sets, drawn here so nothing needs to be
installed."""
import math
from xml.sax.saxutils import escape


# Panels of the chart: (title, [(label, measurement, program, colour, dash)]).
CHART = [
    ("Unsorted load: time per record", [
        ("zelkov -C", "load unsorted", "zelkov", "#1f5fa8", ""),
        ("zelkov -C, 64 MB cache", "load unsorted, 64 MB cache", "zelkov", "#4aa3df", "7,4"),
        ("zelkov-admin load --unsorted", "admin load unsorted", "zelkov", "#00897b", "2,3"),
        ("sqlite3", "load unsorted", "sqlite3", "#c62828", ""),
        ("tcbmgr", "load unsorted", "tcbmgr", "#2e7d32", ""),
        ("kctreemgr", "load unsorted", "kctreemgr", "#8e44ad", ""),
        ("sort (reference)", "load unsorted", "sort", "#808080", "3,3"),
    ]),
    ("Full read: time per record", [
        ("zelkov, after -C unsorted", "scan", "zelkov", "#1f5fa8", ""),
        ("zelkov, after -C sorted", "scan after sorted load", "zelkov", "#4aa3df", "7,4"),
        ("zelkov, after compact", "scan after compact", "zelkov", "#00897b", "2,3"),
        ("sqlite3", "scan", "sqlite3", "#c62828", ""),
        ("tcbmgr", "scan", "tcbmgr", "#2e7d32", ""),
        ("kctreemgr", "scan", "kctreemgr", "#8e44ad", ""),
        ("cat (reference)", "scan", "cat", "#808080", "3,3"),
    ]),
]


def size_label(n):
    if n >= 1_000_000:
        return "%gM" % (n / 1e6)
    if n >= 1000:
        return "%gk" % (n / 1e3)
    return str(n)


def number_label(v):
    return ("%.3f" % v).rstrip("0").rstrip(".") if v < 1 else "%g" % v


def chart_svg(b, datasets):
    """An SVG chart of the time per record against the number of records over the
    synthetic data sets, one panel per entry of CHART, log scales on both axes; None
    when there is nothing to draw."""
    syn = sorted((ds for ds in datasets if ds.kind == "synthetic"), key=lambda ds: ds.records)
    panels = []
    for title, series in CHART:
        drawn = []
        for label, measure, who, colour, dash in series:
            pts = [(ds.records, b.rows[(ds.name, measure, who)].median / ds.records * 1e6)
                   for ds in syn if (ds.name, measure, who) in b.rows]
            if pts:
                drawn.append((label, colour, dash, pts))
        if drawn:
            panels.append((title, drawn))
    if not panels:
        return None
    width, panel_h = 780, 330
    left, right, top, bottom = 80, 540, 40, 270  # plot area within a panel
    xs = sorted({ds.records for ds in syn})
    x_lo, x_hi = math.log10(xs[0]) - 0.25, math.log10(xs[-1]) + 0.25
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="12">' % (width, panel_h * len(panels), width, panel_h * len(panels)),
           '<rect width="100%" height="100%" fill="white"/>']
    e = out.append
    for i, (title, drawn) in enumerate(panels):
        oy = i * panel_h
        ys = [y for _, _, _, pts in drawn for _, y in pts]
        y_lo = math.floor(math.log10(min(ys)))
        y_hi = math.ceil(math.log10(max(ys)))
        if y_hi == y_lo:
            y_hi += 1

        def px(x):
            return left + (math.log10(x) - x_lo) / (x_hi - x_lo) * (right - left)

        def py(y):
            return oy + bottom - (math.log10(y) - y_lo) / (y_hi - y_lo) * (bottom - top)

        e('<text x="%d" y="%d" font-size="15" font-weight="bold">%s</text>' % (left, oy + 24, escape(title)))
        # Grid and labels of the y axis: decades, with 2 and 5 between them when few.
        marks = []
        for d in range(y_lo, y_hi + 1):
            for m in (1, 2, 5) if y_hi - y_lo <= 2 else (1,):
                v = m * 10.0 ** d
                if d == y_hi and m > 1:
                    break
                marks.append((v, m == 1))
        for v, major in marks:
            y = py(v)
            e('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>' % (
                left, y, right, y, "#c8c8c8" if major else "#ececec"))
            e('<text x="%d" y="%.1f" text-anchor="end" dominant-baseline="middle">%s</text>' % (
                left - 6, y, number_label(v)))
        for x in xs:
            e('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#e0e0e0"/>' % (px(x), oy + top, px(x), oy + bottom))
            e('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (px(x), oy + bottom + 18, size_label(x)))
        e('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#404040"/>' % (
            left, oy + top, right - left, bottom - top))
        e('<text x="%d" y="%d" text-anchor="middle">records of the synthetic data (log scale)</text>' % (
            (left + right) // 2, oy + bottom + 40))
        e('<text transform="translate(%d,%d) rotate(-90)" text-anchor="middle">µs per record (log scale)</text>' % (
            left - 48, oy + (top + bottom) // 2))
        for j, (label, colour, dash, pts) in enumerate(drawn):
            style = 'stroke="%s" stroke-width="2" fill="none"%s' % (
                colour, ' stroke-dasharray="%s"' % dash if dash else "")
            if len(pts) > 1:
                e('<polyline %s points="%s"/>' % (style, " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in pts)))
            for x, y in pts:
                e('<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s"><title>%s, %s records: %.3g µs</title></circle>'
                  % (px(x), py(y), colour, escape(label), size_label(x), y))
            ly = oy + top + 10 + j * 22
            e('<line x1="%d" y1="%d" x2="%d" y2="%d" %s/>' % (right + 20, ly, right + 50, ly, style))
            e('<circle cx="%d" cy="%d" r="3.5" fill="%s"/>' % (right + 35, ly, colour))
            e('<text x="%d" y="%d" dominant-baseline="middle">%s</text>' % (right + 58, ly, escape(label)))
    e("</svg>")
    return "\n".join(out) + "\n"
