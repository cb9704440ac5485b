"""Test stand-in for the BirdNET 2.4 analyzer package ``birdnet_analyzer``.

This is NOT the real analyzer. It offers the names that
``tarnvale_core.bn24`` touches (``config``, ``cli.analyzer_parser``,
``utils.collect_audio_files``, ``analyze.utils.get_result_file_names``,
``analyze.cli.main``), shaped and called like the real 2.4 analyzer's,
analyses nothing, and writes small deterministic result files so that
end-to-end tests can watch what the runner hands over. See
tests/engines/README.md.
"""

# As in the real package, the attribute `analyze` of the package is the
# analysis function, which hides the subpackage of that name:
# `import birdnet_analyzer.analyze.utils as x` fails, import_module works.
from birdnet_analyzer.analyze import analyze

__all__ = ["analyze"]
