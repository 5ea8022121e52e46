#!/usr/bin/python3
"""Writes the engine's two built-in ranking banks, engine/track/style_bank.json and
engine/track/tag_bank.json, and checks every property the engine relies on.

The names, keys, order and constants are the real banks'; the vectors are stand-ins drawn
from a fixed seed, so the texts are the same on every run.

    /usr/bin/python3 scripts/make_ranking_banks.py            # write both banks
    /usr/bin/python3 scripts/make_ranking_banks.py --check    # the committed banks are this
                                                              # script's output and pass the checks
Any failed check ends the script with an AssertionError.
"""

import argparse
import json
import math
import re
import sys
from pathlib import Path

import numpy as np

SEED = 0x7A3B_2019
DIMENSIONS = 768
ROOT = Path(__file__).resolve().parent.parent
BANK_FOLDER = ROOT / "engine" / "track"
STYLE_FILE = "style_bank.json"
TAG_FILE = "tag_bank.json"

# Norms of blendIndex 1 and 2 of each mood, to four decimals (3 mirrors 1; 0 and 4 are unit).
MOOD_NORMS = [
    ("deepcode", 0.9588, 0.9446),
    ("sprint", 0.9863, 0.9818),
    ("designflow", 0.8563, 0.8027),
    ("meetingprep", 0.8836, 0.8412),
    ("winddown", 0.8006, 0.7220),
]
# The first values of deepcode at blendIndex 0 and 4, as written in the bank.
DEEPCODE_FIRST = (["0.0310627", "0.0032001", "0.0078934"], ["0.0107499", "-0.0324207", "0.0118264"])
# The first values of the tag bank's first entry (genre Ambient), as written in the bank.
TAG_FIRST = ["-0.02353069558739662", "0.03812713548541069", "-0.013773299753665924"]

TAG_CATEGORIES = [
    ("genre", [
        "Ambient", "Ambient House", "Dark Ambient", "Drone music", "Psybient", "Electro Ambient",
        "Atmospheres", "Space Music", "Ambient Pop", "Lo-Fi", "Lofi Hip Hop", "Chillout", "Lounge",
        "Neo-Lounge", "Downtempo", "Trip Hop", "Hip Hop Instrumental", "Electronic", "IDM", "Glitch",
        "Experimental", "Progressive Electronic", "Synthpop", "Electropop", "Folktronica",
        "Indietronica", "Funktronica", "Breakbeat", "Electro", "Deep House",
        "Video Game Music (8-Bit Music)", "Jazz", "Smooth Jazz", "Lounge Jazz", "Lounge Jazz Piano",
        "Chillout Jazz", "Cool Jazz", "Nu Jazz", "Acid Jazz", "Bossa Nova Jazz", "Latin Jazz",
        "Gypsy Jazz", "Modern Jazz", "Electro Swing", "Bebop", "Acoustic", "Acoustic Pop",
        "New Age Acoustic", "Folk", "Americana", "Classical", "Classical Piano", "Classical Guitar",
        "Baroque", "Romantic", "21st Century", "Renaissance", "Medieval", "Neoclassical",
        "Chamber Music", "Symphony", "Concerto", "Prelude", "Dramatic", "Contemplative Music",
        "Calm Mellow Music", "Ethereal Music", "Heartwarming Music", "Magical Music",
        "Romantic Music", "Sad Music", "Whimsical Music", "Energizing Music",
        "Hollywood Orchestral Epic", "Calm Edgy", "Dramatic Solo Piano", "Science Fiction",
        "Documentary", "Time-lapse", "Fantasy", "Narrative Cue", "Video Games", "cinematic",
        "soundtrack", "New Age", "Meditation", "Nature", "Contemporary Instrumental",
        "New Age Electronic", "Solo Piano", "Spiritual", "World Fusion", "Asian", "Japanese",
        "Chinese", "Indian", "Hawaiian", "Brazilian", "Latin", "African", "Middle East",
        "British & Irish", "Tropical", "Easy listening", "Soft Pop", "Chamber Pop", "Corporate",
        "Pop",
    ]),
    ("moods", [
        "Calm", "Relaxing", "Peaceful", "Tranquil", "Dreamy", "Soothing", "Mellow", "Ethereal",
        "Spacious", "Hypnotic", "Sedate", "Comforting", "Graceful", "Light", "Heavenly", "Mystical",
        "Shimmering", "Deep", "Soft", "Thoughtful", "Thinking", "Pensive", "Sentimental",
        "Melancholic", "Moody", "Sensitive", "Touching", "Humble", "Lonely", "Lost", "Haunting",
        "Solemn", "Uplifting", "Hopeful", "Optimistic", "Inspiring", "Motivational", "Heartening",
        "Fresh", "Friendly", "Innocent", "Meaningful", "Building", "Soaring", "Dynamic",
        "Intelligent", "Easy", "Romantic", "Whimsical", "Mysterious", "Magical", "Abstract",
        "Majestic", "Serious", "Intricate", "Foreboding",
    ]),
    ("instruments", [
        "Piano", "Electric Piano", "Keyboard", "Organ", "Harpsichord", "Music Box", "Toy Piano",
        "Prepared Piano", "Celesta", "Clavinet", "Strings", "Violin", "Cello", "Harp",
        "Upright Bass", "Hammered Dulcimer", "Guitar", "Acoustic Guitar", "Electric Guitar",
        "Classical Guitar", "Bass Guitar", "Bass", "Ukulele", "Kalimba", "Sitar", "Koto",
        "mandolin", "Flute", "Pan Flute", "Native American Flute", "Recorder", "Bass Flute",
        "Clarinet", "Saxophone", "Tenor Sax", "Trumpet", "French Horn", "Brass", "Drums",
        "Percussion", "Marimba", "Glockenspiel", "Metallophone", "Bells", "Chimes", "Carillon",
        "Shaker", "Djembe", "Tabla", "Claves", "Drum Machine", "drum", "Synthesizer",
        "Electronics", "Synth Pads", "synth", "pad",
    ]),
    ("texture", [
        "Loop", "loopable", "field-recording", "ambience", "soundscape", "melody", "noise", "dark",
        "industrial", "drone", "texture", "atmosphere", "granular", "reverb", "lofi", "vinyl",
        "tape", "analog", "chords", "seamless",
    ]),
    ("nature", ["rain", "wind", "birds", "nature", "fire", "thunder"]),
]
TAG_COUNTS = {"genre": 108, "moods": 56, "instruments": 57, "texture": 20, "nature": 6}

SEVEN_DECIMALS = re.compile(r"-?(0|[1-9][0-9]*)\.[0-9]{1,7}")


# ---------------------------------------------------------------------------------------
# Number spelling


def seven_decimals(x):
    """A value rounded to seven decimals, trailing zeros dropped (at least one decimal kept)."""
    text = f"{x:.7f}".rstrip("0")
    if text.endswith("."):
        text += "0"
    return "0.0" if text == "-0.0" else text


def exact_f32(x):
    """The exact value of an F32 in the shortest text that reads back to it as a double."""
    return repr(float(np.float32(x)))


# ---------------------------------------------------------------------------------------
# Style bank


def blend_cosine(norm1, norm2):
    """The cosine c between two unit vectors v0 and v4 for which |0.75 v0 + 0.25 v4| and
    |0.5 v0 + 0.5 v4| round to norm1 and norm2: the middle of the interval that both allow."""
    half = 0.5e-4
    from2 = (2 * (norm2 - half) ** 2 - 1, 2 * (norm2 + half) ** 2 - 1)
    from1 = ((16 * (norm1 - half) ** 2 - 10) / 6, (16 * (norm1 + half) ** 2 - 10) / 6)
    low, high = max(from1[0], from2[0]), min(from1[1], from2[1])
    assert low < high, f"no angle gives the norms {norm1} and {norm2}"
    return (low + high) / 2


def unit_pair(rng, cosine, head0, head4):
    """Two unit vectors whose first values are head0 and head4 and whose dot product is cosine."""
    k = len(head0)
    assert len(head4) == k
    rest0 = rng.standard_normal(DIMENSIONS - k)
    rest0 *= math.sqrt(1 - head0 @ head0) / np.linalg.norm(rest0)
    other = rng.standard_normal(DIMENSIONS - k)
    other -= (other @ rest0) / (rest0 @ rest0) * rest0
    other /= np.linalg.norm(other)
    along = (cosine - head0 @ head4) / np.linalg.norm(rest0)
    across_squared = 1 - head4 @ head4 - along * along
    assert across_squared > 0
    rest4 = along * rest0 / np.linalg.norm(rest0) + math.sqrt(across_squared) * other
    return np.concatenate([head0, rest0]), np.concatenate([head4, rest4])


def style_bank_text(rng):
    candidates = []
    for mood, norm1, norm2 in MOOD_NORMS:
        if mood == "deepcode":
            head0 = np.array([float(t) for t in DEEPCODE_FIRST[0]])
            head4 = np.array([float(t) for t in DEEPCODE_FIRST[1]])
        else:
            head0 = head4 = np.zeros(0)
        v0, v4 = unit_pair(rng, blend_cosine(norm1, norm2), head0, head4)
        # The blends are made from the two ends as written, so they hold to the written digits.
        v0 = np.array([float(seven_decimals(x)) for x in v0])
        v4 = np.array([float(seven_decimals(x)) for x in v4])
        for i in range(5):
            blend = (1 - i / 4) * v0 + (i / 4) * v4
            values = ",".join(seven_decimals(x) for x in blend)
            candidates.append(f'{{"moodID":{json.dumps(mood)},"blendIndex":{i},"embedding":[{values}]}}')
    return '{"schema":1,"embeddingDimensions":768,"mapperSeed":0,"candidates":[' + ",".join(candidates) + "]}\n"


# ---------------------------------------------------------------------------------------
# Tag bank


def unit(v):
    return v / np.linalg.norm(v)


def tag_bank_text(rng):
    entries = []
    for category, values in TAG_CATEGORIES:
        # Unit vectors, less their category mean, made unit again.
        raw = np.array([unit(rng.standard_normal(DIMENSIONS)) for _ in values])
        centred = raw - raw.mean(axis=0)
        vectors = [unit(v) for v in centred]
        if category == "genre":
            head = np.array([float(t) for t in TAG_FIRST])
            rest = vectors[0][len(head):]
            rest = rest * math.sqrt(1 - head @ head) / np.linalg.norm(rest)
            vectors[0] = np.concatenate([head, rest])
        for value, v in zip(values, vectors):
            numbers = ",".join(exact_f32(x) for x in v.astype(np.float32))
            entries.append(f'{{"category":{json.dumps(category)},"value":{json.dumps(value)},"embedding":[{numbers}]}}')
    return ('{"schema":1,"dimensions":768,"transform":"unit-category-mean-unit","entries":['
            + ",".join(entries) + "]}\n")


# ---------------------------------------------------------------------------------------
# Checks, made on the texts as the engine reads them


def f32_sequential_norm(values):
    """The norm as the engine computes it: squares summed in F32 in index order, F32 root."""
    squares = values.astype(np.float32) * values.astype(np.float32)
    return np.sqrt(np.add.accumulate(squares, dtype=np.float32)[-1])


def record_keys(record):
    return list(record.keys())


def embedding_texts(text):
    """The number texts of every "embedding" array, in order."""
    return [m.split(",") for m in re.findall(r'"embedding":\[([^\]]*)\]', text)]


def check_one_line(text):
    assert text.endswith("}\n") and text.count("\n") == 1, "a bank is one line followed by one line feed"


def check_style_bank(text):
    check_one_line(text)
    bank = json.loads(text, object_pairs_hook=lambda pairs: dict(pairs))
    assert record_keys(bank) == ["schema", "embeddingDimensions", "mapperSeed", "candidates"]
    assert bank["schema"] == 1 and bank["embeddingDimensions"] == 768 and bank["mapperSeed"] == 0
    candidates = bank["candidates"]
    expected = [(mood, i) for mood, _, _ in MOOD_NORMS for i in range(5)]
    assert [(c["moodID"], c["blendIndex"]) for c in candidates] == expected
    for c in candidates:
        assert record_keys(c) == ["moodID", "blendIndex", "embedding"]
    texts = embedding_texts(text)
    assert len(texts) == len(candidates)
    for numbers in texts:
        assert len(numbers) == DIMENSIONS
        assert all(SEVEN_DECIMALS.fullmatch(t) for t in numbers), "style values have up to seven decimals"
    assert texts[0][:3] == DEEPCODE_FIRST[0] and texts[4][:3] == DEEPCODE_FIRST[1]

    vectors = [np.array([np.float32(x) for x in c["embedding"]]) for c in candidates]
    for m, (mood, norm1, norm2) in enumerate(MOOD_NORMS):
        five = vectors[5 * m:5 * m + 5]
        for i, v in enumerate(five):
            assert np.all(np.isfinite(v))
            if i in (0, 4):
                assert abs(np.linalg.norm(v.astype(np.float64)) - 1) <= 1e-6, f"{mood} {i} is not unit"
                assert abs(float(f32_sequential_norm(v)) - 1) <= 1e-6, f"{mood} {i} is not unit in F32"
            mix = (1 - i / 4) * five[0].astype(np.float64) + (i / 4) * five[4].astype(np.float64)
            assert np.max(np.abs(v.astype(np.float64) - mix)) <= 1e-7, f"{mood} {i} is not the blend of 0 and 4"
        table = [1.0, norm1, norm2, norm1, 1.0]
        for i, v in enumerate(five):
            norm = float(f32_sequential_norm(v))
            assert round(norm, 4) == table[i] and abs(norm - table[i]) < 0.5e-4, f"{mood} {i}: norm {norm}"


def check_tag_bank(text):
    check_one_line(text)
    bank = json.loads(text, object_pairs_hook=lambda pairs: dict(pairs))
    assert record_keys(bank) == ["schema", "dimensions", "transform", "entries"]
    assert bank["schema"] == 1 and bank["dimensions"] == 768 and bank["transform"] == "unit-category-mean-unit"
    entries = bank["entries"]
    expected = [(category, value) for category, values in TAG_CATEGORIES for value in values]
    assert [(e["category"], e["value"]) for e in entries] == expected
    assert {c: sum(1 for e in entries if e["category"] == c) for c in TAG_COUNTS} == TAG_COUNTS
    assert len(entries) == 247
    for e in entries:
        assert record_keys(e) == ["category", "value", "embedding"]
    texts = embedding_texts(text)
    assert len(texts) == len(entries)
    assert texts[0][:3] == TAG_FIRST
    for numbers in texts:
        assert len(numbers) == DIMENSIONS
        for t in numbers:
            value = float(t)
            assert float(np.float32(value)) == value, f"{t} is not an exact F32 value"
            digits = re.sub(r"e.*$", "", t.lstrip("-")).replace(".", "").lstrip("0")
            assert len(digits) <= 17, f"{t} has more than 17 significant digits"
    for e in entries:
        v = np.array(e["embedding"], dtype=np.float64)
        assert np.all(np.isfinite(v))
        assert abs(np.linalg.norm(v) - 1) <= 1e-7, f"{e['value']} is not unit"


def build():
    rng = np.random.default_rng(SEED)
    style = style_bank_text(rng)
    tags = tag_bank_text(rng)
    check_style_bank(style)
    check_tag_bank(tags)
    return style, tags


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed banks instead of writing")
    parser.add_argument("--folder", type=Path, default=BANK_FOLDER, help="where the banks are (default engine/track)")
    args = parser.parse_args()
    style, tags = build()
    if args.check:
        for name, text in ((STYLE_FILE, style), (TAG_FILE, tags)):
            committed = (args.folder / name).read_bytes()
            assert committed == text.encode("utf-8"), f"{name} differs from this script's output"
        check_style_bank((args.folder / STYLE_FILE).read_text(encoding="utf-8"))
        check_tag_bank((args.folder / TAG_FILE).read_text(encoding="utf-8"))
        print("ranking banks match and pass their checks")
        return
    args.folder.mkdir(parents=True, exist_ok=True)
    for name, text in ((STYLE_FILE, style), (TAG_FILE, tags)):
        (args.folder / name).write_bytes(text.encode("utf-8"))
        print(f"{args.folder / name}: {len(text.encode('utf-8'))} bytes")


if __name__ == "__main__":
    sys.exit(main())
