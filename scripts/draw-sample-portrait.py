#!/usr/bin/python3
"""Draws assets/demo/sample_portrait.jpg, the portrait the offline demo offers:
a flat head-and-shoulders figure on a light grey wall with a soft fall-off of
light, like a photo taken against a room's wall.

Needs python3-pil (Debian).
Usage: scripts/draw-sample-portrait.py [output.jpg]
"""
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

WIDTH, HEIGHT = 600, 800
SCALE = 2


def s(*values):
    return [round(v * SCALE) for v in values]


def wall(width, height):
    """Light grey, a little brighter at the upper centre."""
    image = Image.new("RGB", (width, height))
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            dx, dy = (x - width / 2) / width, (y - height * 0.3) / height
            shade = round(14 * (dx * dx + dy * dy))
            pixels[x, y] = (214 - shade, 214 - shade, 212 - shade)
    return image


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else (
        Path(__file__).resolve().parent.parent / "assets" / "demo" / "sample_portrait.jpg")
    image = wall(WIDTH * SCALE, HEIGHT * SCALE)
    draw = ImageDraw.Draw(image)
    cx = WIDTH / 2
    skin, shade, hair = (236, 198, 170), (214, 170, 142), (44, 34, 30)
    shoulders = s(cx - 230, 600, cx + 230, HEIGHT + 120)
    draw.rounded_rectangle(shoulders, radius=150 * SCALE, fill=(52, 76, 120))
    draw.polygon([tuple(s(cx - 60, 598)), tuple(s(cx + 60, 598)), tuple(s(cx, 700))], fill=(236, 236, 232))  # collar
    draw.rounded_rectangle(s(cx - 52, 470, cx + 52, 620), radius=20 * SCALE, fill=shade)  # neck
    draw.ellipse(s(cx - 140, 320, cx - 100, 400), fill=shade)  # ears
    draw.ellipse(s(cx + 100, 320, cx + 140, 400), fill=shade)
    draw.ellipse(s(cx - 120, 180, cx + 120, 520), fill=skin)  # face
    draw.pieslice(s(cx - 132, 150, cx + 132, 400), 180, 360, fill=hair)  # hair
    for x in (cx - 50, cx + 50):
        draw.ellipse(s(x - 14, 330, x + 14, 350), fill=(58, 44, 40))  # eyes
    draw.rounded_rectangle(s(cx - 32, 444, cx + 32, 454), radius=5 * SCALE, fill=(190, 110, 100))  # mouth
    image = image.filter(ImageFilter.GaussianBlur(SCALE * 0.6)).resize((WIDTH, HEIGHT), Image.LANCZOS)
    output.parent.mkdir(parents=True, exist_ok=True)
    image.save(output, quality=88)


if __name__ == "__main__":
    main()
