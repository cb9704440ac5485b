"""The stand-in's fixed class list and the tone frequency that calls up each class."""

from __future__ import annotations

import os

# (scientific name, common name, tone centre in Hz), in model order.  A
# recording whose 3-second window holds a pure tone is labelled with the class
# whose centre is nearest to the tone (on a log-frequency scale).
CLASSES = (
    ("Bubo bubo", "Eurasian Eagle-Owl", 300.0),
    ("Pelophylax ridibundus", "Marsh Frog", 450.0),
    ("Cuculus canorus", "Common Cuckoo", 650.0),
    ("Strix aluco", "Tawny Owl", 900.0),
    ("Turdus merula", "Eurasian Blackbird", 1300.0),
    ("Emberiza citrinella", "Yellowhammer, Yellow Bunting", 1800.0),
    ("Fringilla coelebs", "Common Chaffinch", 2200.0),
    ("Erithacus rubecula", "European Robin", 2700.0),
    ("Luscinia megarhynchos", "Rossignol philomèle", 3300.0),
    ("Parus major", "Great Tit", 4000.0),
    ("Phylloscopus collybita", "Common Chiffchaff", 4800.0),
    ("Cyanistes caeruleus", "Mésange bleue", 5800.0),
    ("Regulus regulus", "Goldcrest", 7000.0),
    ("Tettigonia viridissima", "Great Green Bush-Cricket", 8500.0),
)

ACOUSTIC_LABELS = tuple(f"{sci}_{common}" for sci, common, _ in CLASSES)
TONE_CENTRES = tuple(hz for _, _, hz in CLASSES)

# The geographic model knows the birds only, except the Yellowhammer, plus two
# birds the acoustic model lacks.
GEO_LABELS = tuple(
    label
    for label in ACOUSTIC_LABELS
    if not label.startswith(("Pelophylax ", "Tettigonia ", "Emberiza "))
) + ("Corvus corax_Common Raven", "Sturnus vulgaris_European Starling")

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
# The raw labels file (labels_raw-*.csv) lies two folders above this path.
ACOUSTIC_MODEL_PATH = os.path.join(PACKAGE_DIR, "models", "acoustic", "model.onnx")


def label_for_frequency(hz):
    """Index of the class whose tone centre is nearest to ``hz`` (log scale)."""
    import math

    if hz <= 0:
        return 0
    target = math.log(hz)
    return min(range(len(TONE_CENTRES)), key=lambda i: abs(math.log(TONE_CENTRES[i]) - target))
