"""Test stand-in for the BirdNET 2.4 analyzer package ``birdnet_analyzer``.

This is NOT the real analyzer. It offers only the few names that
``tarnvale_core.bn24`` touches (``config``, ``utils.collect_audio_files``,
``analyze.utils.get_result_file_names``, ``analyze.cli.main``), analyses
nothing, and writes small deterministic result files so that end-to-end
tests can watch what the runner hands over. See tests/engines/README.md.
"""
