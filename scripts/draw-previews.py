#!/usr/bin/python3
"""Draws the preview pictures of the shipped preset catalogue: for every option
of static/presets.json, static/previews/<category id>/<NNN>.png, a flat
head-and-shoulders figure in the garment's colours and collar, or with the
hairstyle's shape.

Needs python3-pil (Debian).
Usage: scripts/draw-previews.py [static folder]
"""
import json
import sys
from pathlib import Path

from PIL import Image, ImageDraw

WIDTH, HEIGHT = 180, 240
SCALE = 3  # drawn larger and scaled down for smooth edges
WALL = (226, 232, 240)
SKIN = (243, 208, 182)
SKIN_SHADE = (226, 184, 156)
HAIR = (38, 30, 28)
WHITE = (250, 250, 248)
BLACK = (34, 36, 40)
NAVY = (30, 44, 78)
GREY = (118, 122, 130)
LIGHT_GREY = (176, 180, 186)
DARK_GREY = (70, 74, 82)
LIGHT_BLUE = (178, 206, 234)
WINE = (122, 28, 44)
PINK = (242, 204, 210)
BEIGE = (222, 204, 172)

# Clothing: (jacket or garment colour, inner colour, collar kind, tie colour or None).
# Collar kinds: suit (lapels over a shirt), shirt, stand, turtleneck, suit_round
# (lapels over a round-necked top), cardigan.
CLOTHING = {
    "284_clothing_male": {
        1: (BLACK, WHITE, "suit", DARK_GREY),
        2: (NAVY, LIGHT_BLUE, "suit", (40, 52, 96)),
        3: (GREY, WHITE, "suit", None),
        4: (WHITE, WHITE, "shirt", None),
        5: (LIGHT_BLUE, LIGHT_BLUE, "shirt", None),
        6: (NAVY, NAVY, "stand", None),
        7: (BLACK, BLACK, "turtleneck", None),
        8: (DARK_GREY, WHITE, "suit", WINE),
    },
    "clothing_female": {
        1: (BLACK, WHITE, "suit", None),
        2: (WHITE, WHITE, "shirt", None),
        3: (NAVY, WHITE, "suit_round", None),
        4: (PINK, PINK, "shirt", None),
        5: (LIGHT_GREY, BLACK, "suit_round", None),
        6: (BEIGE, WHITE, "cardigan", None),
        7: (BLACK, BLACK, "turtleneck", None),
        8: (WINE, BLACK, "suit_round", None),
    },
}

# Hairstyles: the shape drawn, for the men's and the women's figure.
HAIR_STYLES = {
    "294_hairstyle_male": {1: "buzz", 2: "side_part", 3: "slicked", 4: "fringe", 5: "middle_part", 6: "flat_top",
                           7: "curly_side"},
    "hair_female": {1: "bob", 2: "ponytail", 3: "long_straight", 4: "updo", 5: "bangs_long", 6: "waves",
                    7: "top_bun"},
}
MALE_HAIR = {"buzz", "side_part", "slicked", "fringe", "middle_part", "flat_top", "curly_side"}

CX = WIDTH / 2
FACE = (CX - 34, 58, CX + 34, 146)  # left, top, right, bottom


def s(*values):
    return [round(v * SCALE) for v in values]


class Figure:
    def __init__(self):
        self.image = Image.new("RGB", (WIDTH * SCALE, HEIGHT * SCALE), WALL)
        self.draw = ImageDraw.Draw(self.image)

    def ellipse(self, box, fill):
        self.draw.ellipse(s(*box), fill=fill)

    def polygon(self, points, fill):
        self.draw.polygon([tuple(s(x, y)) for x, y in points], fill=fill)

    def rect(self, box, fill, radius=0):
        self.draw.rounded_rectangle(s(*box), radius=radius * SCALE, fill=fill)

    def pieslice(self, box, start, end, fill):
        self.draw.pieslice(s(*box), start, end, fill=fill)

    def save(self, path):
        small = self.image.resize((WIDTH, HEIGHT), Image.LANCZOS)
        small = small.quantize(colors=48, method=Image.Quantize.MEDIANCUT)
        path.parent.mkdir(parents=True, exist_ok=True)
        small.save(path, optimize=True)


def body(fig, colour):
    """Shoulders and chest, cut by the lower edge."""
    fig.rect((CX - 80, 176, CX + 80, HEIGHT + 40), colour, radius=40)


def neck(fig):
    fig.rect((CX - 15, 132, CX + 15, 186), SKIN_SHADE, radius=6)


def head(fig):
    fig.ellipse((FACE[0] - 6, 92, FACE[0] + 6, 114), SKIN_SHADE)  # ears
    fig.ellipse((FACE[2] - 6, 92, FACE[2] + 6, 114), SKIN_SHADE)
    fig.ellipse(FACE, SKIN)


def clothing(fig, garment, inner, collar, tie):
    body(fig, garment)
    neck(fig)
    if collar in ("suit", "suit_round", "cardigan"):
        depth = 236 if collar == "cardigan" else 226
        fig.polygon([(CX - 22, 174), (CX + 22, 174), (CX, depth)], inner)  # the top under the jacket
        if collar == "suit":
            fig.polygon([(CX - 18, 172), (CX, 194), (CX - 6, 204), (CX - 24, 180)], WHITE if inner == WHITE else inner)
            fig.polygon([(CX + 18, 172), (CX, 194), (CX + 6, 204), (CX + 24, 180)], WHITE if inner == WHITE else inner)
            if tie:
                fig.polygon([(CX - 5, 190), (CX + 5, 190), (CX + 8, 236), (CX, HEIGHT), (CX - 8, 236)], tie)
        else:
            fig.ellipse((CX - 18, 166, CX + 18, 186), inner)  # round neckline
        shade = tuple(max(0, c - 28) for c in garment)
        fig.polygon([(CX - 24, 172), (CX - 2, depth + 6), (CX - 14, depth + 6), (CX - 40, 180)], shade)  # lapels
        fig.polygon([(CX + 24, 172), (CX + 2, depth + 6), (CX + 14, depth + 6), (CX + 40, 180)], shade)
    elif collar == "shirt":
        shade = tuple(max(0, c - 24) for c in garment)
        fig.polygon([(CX - 16, 170), (CX, 190), (CX - 8, 200), (CX - 26, 182)], shade)
        fig.polygon([(CX + 16, 170), (CX, 190), (CX + 8, 200), (CX + 26, 182)], shade)
        for y in (204, 222):
            fig.ellipse((CX - 2, y, CX + 2, y + 4), shade)  # buttons
    elif collar == "stand":
        shade = tuple(min(255, c + 30) for c in garment)
        fig.rect((CX - 20, 164, CX + 20, 180), garment, radius=4)
        fig.rect((CX - 1, 180, CX + 1, HEIGHT), shade)
        for y in (192, 214, 234):
            fig.ellipse((CX - 3, y, CX + 3, y + 6), shade)
        fig.rect((CX - 46, 204, CX - 24, 214), shade)  # pocket flaps
        fig.rect((CX + 24, 204, CX + 46, 214), shade)
    elif collar == "turtleneck":
        fig.rect((CX - 20, 150, CX + 20, 184), garment, radius=8)
        shade = tuple(min(255, c + 22) for c in garment)
        for y in (160, 168, 176):
            fig.rect((CX - 18, y, CX + 18, y + 1.5), shade)


def hair_back(fig, style):
    """Hair that lies behind the head and shoulders."""
    if style in ("long_straight", "bangs_long"):
        fig.rect((FACE[0] - 12, 60, FACE[2] + 12, 210), HAIR, radius=22)
    elif style == "waves":
        for i, y in enumerate(range(96, 204, 18)):
            offset = 4 if i % 2 else -2
            fig.ellipse((FACE[0] - 18 + offset, y, FACE[0] + 10 + offset, y + 26), HAIR)
            fig.ellipse((FACE[2] - 10 - offset, y, FACE[2] + 18 - offset, y + 26), HAIR)
    elif style == "ponytail":
        fig.rect((CX + 22, 118, CX + 38, 168), HAIR, radius=8)
    elif style == "updo":
        fig.ellipse((CX + 16, 78, CX + 50, 118), HAIR)
    elif style == "bob":
        fig.rect((FACE[0] - 10, 62, FACE[2] + 10, 142), HAIR, radius=26)


def hair_front(fig, style):
    """The hair over the top of the head."""
    top = (FACE[0] - 4, 50, FACE[2] + 4, 122)
    if style == "buzz":
        fig.pieslice((FACE[0] - 1, 55, FACE[2] + 1, 110), 180, 360, (82, 74, 70))
    elif style == "flat_top":
        fig.rect((FACE[0] - 2, 46, FACE[2] + 2, 82), HAIR, radius=6)
    elif style == "slicked":
        fig.pieslice(top, 180, 360, HAIR)
        fig.rect((FACE[0] - 4, 84, FACE[0] + 4, 100), HAIR)
        fig.rect((FACE[2] - 4, 84, FACE[2] + 4, 100), HAIR)
    elif style in ("side_part", "curly_side"):
        fig.pieslice(top, 180, 360, HAIR)
        fig.polygon([(FACE[0] - 2, 86), (CX - 12, 62), (FACE[2] + 2, 90), (FACE[2] + 2, 78)], HAIR)
        fig.rect((CX - 13, 54, CX - 11, 70), SKIN_SHADE)  # the parting
        if style == "curly_side":
            for x in range(int(FACE[0]), int(FACE[2]), 12):
                fig.ellipse((x - 2, 44, x + 14, 62), HAIR)
    elif style == "fringe":
        fig.pieslice(top, 180, 360, HAIR)
        fig.polygon([(FACE[0] - 2, 86), (FACE[2] + 2, 86), (FACE[2] - 6, 96), (CX, 92), (FACE[0] + 6, 96)], HAIR)
    elif style == "middle_part":
        fig.pieslice(top, 180, 360, HAIR)
        fig.polygon([(CX, 62), (FACE[0] - 2, 96), (FACE[0] - 2, 80)], HAIR)
        fig.polygon([(CX, 62), (FACE[2] + 2, 96), (FACE[2] + 2, 80)], HAIR)
        fig.rect((CX - 1, 52, CX + 1, 66), SKIN_SHADE)
    elif style in ("bob", "ponytail", "updo", "top_bun"):
        fig.pieslice((FACE[0] - 6, 50, FACE[2] + 6, 126), 180, 360, HAIR)
        if style == "top_bun":
            fig.ellipse((CX - 20, 22, CX + 20, 60), HAIR)
    elif style in ("long_straight", "waves"):
        fig.pieslice((FACE[0] - 8, 50, FACE[2] + 8, 130), 180, 360, HAIR)
        fig.polygon([(CX, 58), (FACE[0] - 8, 110), (FACE[0] - 8, 88)], HAIR)
        fig.polygon([(CX, 58), (FACE[2] + 8, 110), (FACE[2] + 8, 88)], HAIR)
        if style == "waves":
            fig.rect((CX - 17, 52, CX - 15, 66), SKIN_SHADE)
    elif style == "bangs_long":
        fig.pieslice((FACE[0] - 8, 50, FACE[2] + 8, 130), 180, 360, HAIR)
        fig.rect((FACE[0] - 4, 66, FACE[2] + 4, 92), HAIR, radius=4)


def features(fig):
    for x in (CX - 14, CX + 14):
        fig.ellipse((x - 4, 98, x + 4, 104), (60, 48, 44))  # eyes
    fig.rect((CX - 9, 124, CX + 9, 127), (196, 120, 112), radius=2)  # mouth


def draw_clothing(colours, woman):
    fig = Figure()
    if woman:
        hair_back(fig, "bob")
    clothing(fig, *colours)
    head(fig)
    hair_front(fig, "bob" if woman else "side_part")
    features(fig)
    return fig


def draw_hair(style):
    fig = Figure()
    hair_back(fig, style)
    clothing(fig, DARK_GREY if style in MALE_HAIR else NAVY, WHITE, "suit", None)
    head(fig)
    hair_front(fig, style)
    features(fig)
    return fig


def main():
    static = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "static"
    catalogue = json.loads((static / "presets.json").read_text(encoding="utf-8"))
    for category in catalogue["categories"]:
        cid = category["id"]
        for option in category["options"]:
            index = option["index"]
            if cid in CLOTHING:
                fig = draw_clothing(CLOTHING[cid][index], woman=cid == "clothing_female")
            else:
                fig = draw_hair(HAIR_STYLES[cid][index])
            fig.save(static / "previews" / cid / f"{index:03d}.png")


if __name__ == "__main__":
    main()
