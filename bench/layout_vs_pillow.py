"""Pillow doing the same print-sheet work as bench/layout_cli: a photo laid out
12-up at one-inch size (295 x 413 px, turned) on the 152 x 102 mm sheet at 300
dpi with full guides, saved as PNG (zlib level 6) and converted to the JPEG
layout file (quality 95, optimised, 4:2:0, 300 dpi).
    layout_vs_pillow.py <photo> <out.png> <out.jpg> <runs>
Prints "png <best ms> <bytes>" and "jpeg <best ms> <bytes>"."""
import io
import sys
import time

from PIL import Image, ImageDraw

DPI = 300
SHEET = (1795, 1205)
MARGIN = 24
PHOTO = (295, 413)


def clear_line(draw, size, x1, y1, x2, y2, rects, half):
    vertical = x1 == x2
    fixed = x1 if vertical else y1
    if not 0 <= fixed < (size[0] if vertical else size[1]):
        return
    extent = size[1] if vertical else size[0]
    start = max(0, min(y1, y2) if vertical else min(x1, x2))
    end = min(extent - 1, max(y1, y2) if vertical else max(x1, x2))
    inset = 1 if half == 0 else 0
    hidden = []
    for left, top, right, bottom in rects:
        lo, hi = (left, right) if vertical else (top, bottom)
        a, b = (top, bottom) if vertical else (left, right)
        if lo - half < fixed < hi + half - inset:
            hidden.append((a - half + 1, b + half - inset - 1))
    cursor = start
    segments = []
    for lo, hi in sorted(hidden):
        if cursor > end:
            break
        if lo > cursor:
            segments.append((cursor, min(lo - 1, end)))
        cursor = max(cursor, hi + 1)
    if cursor <= end:
        segments.append((cursor, end))
    for a, b in segments:
        draw.line([(fixed, a), (fixed, b)] if vertical else [(a, fixed), (b, fixed)], fill=(209, 213, 219), width=1)


def sheet_png(path):
    photo = Image.open(path).convert("RGBA").resize(PHOTO, Image.LANCZOS)
    turned = photo.transpose(Image.ROTATE_90)
    flat = Image.new("RGB", turned.size, (255, 255, 255))
    flat.paste(turned, mask=turned.split()[3])
    sheet = Image.new("RGB", SHEET, (255, 255, 255))
    w, h = flat.size
    rows, cols = 3, 4
    ox = MARGIN + (SHEET[0] - 2 * MARGIN - cols * w) // 2
    oy = MARGIN + (SHEET[1] - 2 * MARGIN - rows * h) // 2
    rects = []
    for r in range(rows):
        for c in range(cols):
            x, y = ox + c * w, oy + r * h
            sheet.paste(flat, (x, y))
            rects.append((x, y, x + w, y + h))
    draw = ImageDraw.Draw(sheet)
    for x in sorted({v for r in rects for v in (r[0], r[2])}):
        clear_line(draw, SHEET, x, 0, x, SHEET[1] - 1, rects, 0)
    for y in sorted({v for r in rects for v in (r[1], r[3])}):
        clear_line(draw, SHEET, 0, y, SHEET[0] - 1, y, rects, 0)
    out = io.BytesIO()
    sheet.save(out, format="PNG", dpi=(DPI, DPI))
    return out.getvalue()


def layout_jpeg(path):
    image = Image.open(io.BytesIO(sheet_png(path)))
    image.load()
    rgba = image.convert("RGBA")
    canvas = Image.new("RGB", rgba.size, (255, 255, 255))
    canvas.paste(rgba, mask=rgba.split()[3])
    out = io.BytesIO()
    canvas.save(out, format="JPEG", quality=95, optimize=True, dpi=(DPI, DPI))
    return out.getvalue()


def best_ms(runs, work):
    best, result = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        best = min(best, (time.perf_counter() - start) * 1000)
    return best, result


def main():
    photo, png_path, jpg_path, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    png_ms, png = best_ms(runs, lambda: sheet_png(photo))
    jpeg_ms, jpeg = best_ms(runs, lambda: layout_jpeg(photo))
    open(png_path, "wb").write(png)
    open(jpg_path, "wb").write(jpeg)
    print(f"png {png_ms:.1f} {len(png)}")
    print(f"jpeg {jpeg_ms:.1f} {len(jpeg)}")


if __name__ == "__main__":
    main()
