"""Analysis front end of the stand-in analyzer."""

from birdnet_analyzer.analyze.core import analyze

__all__ = ["analyze"]
